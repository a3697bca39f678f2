// SOAPRequestXMLFuzz.cpp - a request body from outside parsed into the request tree: the parse
// ends with an outcome or a parsing refusal, the bounds hold, and the request element, the
// options and the tree's XML can be read from whatever was built.

#include <cstdint>
#include <string>

#include "Foundation/Base64.h"
#include "FuzzReplay/FuzzCheck.h"
#include "SOAP/Requests/SOAPOptions.h"
#include "SOAP/Requests/SOAPRequestData.h"
#include "SOAP/Requests/SOAPResultOptions.h"
#include "XML/XMLWriter.h"

namespace {

std::size_t Depth( KorvelSOAPTagData const& element ) {
    std::size_t deepest = 0;
    for ( KorvelSOAPTagData const* child : element.GetChildren() ) {
        std::size_t const depth = Depth( *child );
        deepest = depth > deepest ? depth : deepest;
    }
    return deepest + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( std::uint8_t const* data, std::size_t size ) {
    std::string const body( reinterpret_cast<char const*>( data ), size );
    // A small element bound so that inputs reach it.
    SOAPRequestData request( body, 2000 );
    try {
        std::pair<int, int> const outcome = ParseXML( request );
        FUZZ_CHECK( request.IsParsed() );
        FUZZ_CHECK( ( outcome.first == 1 ) == ( outcome.second == 0 ) );
        FUZZ_CHECK( outcome.first == 1 || !request.GetErrorString().empty() );
    } catch ( SOAPParsingException const& ) {
        FUZZ_CHECK( !request.IsParsed() );
    }
    FUZZ_CHECK( Depth( request.GetDocumentElement() ) <= SOAPRequestData::kMaxElementDepth );
    try {
        KorvelSOAPTagData const& element = *request.GetRequestTag();
        element.GetElementTextUnescaped( "command", true );
        if ( element.HasTag( "options" ) ) {
            SOAPResultOptions const options( element.GetElementTag( "options" ) );
            options.GetSortOrder();
            options.GetAgeRanges();
        }
        element.GetElementTextUnescapedCheckingForBase64( "session", true );
    } catch ( SOAPParsingException const& ) {
    } catch ( InvalidBase64 const& ) {
    }
    // Names the parser took are names the writer takes; an empty tree has none to write. The
    // writer refuses some characters expat accepts in text (DEL among them): that failure passes
    // to the caller.
    if ( !request.GetDocumentElement().GetName().empty() ) {
        try {
            FUZZ_CHECK( !request.GetDocumentElement().GetXML().empty() );
        } catch ( InvalidXMLText const& ) {
        }
    }
    return 0;
}
