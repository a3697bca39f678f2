// XPathProcessorFuzz.cpp - paths from outside over a small tree (or a document from the input):
// a path ends where its last step, taken from where the rest of it ends, ends; "./" in front
// changes nothing; a refusal is one of the system's own exceptions.

#include <cstdint>
#include <string>

#include "FuzzReplay/FuzzCheck.h"
#include "XML/XMLElement.h"
#include "XML/XMLReader.h"
#include "XML/XPathProcessor.h"

namespace {

char const kDocument[] =
    "<r a=\"1\"><a b=\"2\"><b>t</b><B c=\"3\"/></a><p:c>u</p:c><a d=\"4\">v<e/></a></r>";

// What the path reaches: an element, or an attribute value or text; null when refused.
void const* Resolve( XMLElement const& start, std::string const& path ) {
    std::string const last = path.substr( path.rfind( '/' ) + 1 );
    bool const value = ( !last.empty() && last[0] == '@' ) || last == "text()";
    void const* reached = nullptr;
    Accepts( [&] {
        reached = value ? static_cast<void const*>( &XPathProcessor::GetValue( start, path ) )
                        : &XPathProcessor::GetElement( start, path );
    } );
    return reached;
}

void Check( XMLElement const& root, std::string const& path ) {
    void const* const reached = Resolve( root, path );
    FUZZ_CHECK( Resolve( root, "./" + path ) == reached );
    std::size_t const slash = path.rfind( '/' );
    if ( slash == std::string::npos ) {
        return;
    }
    XMLElement const* middle = nullptr;
    Accepts( [&] { middle = &XPathProcessor::GetElement( root, path.substr( 0, slash ) ); } );
    FUZZ_CHECK( ( middle == nullptr ? nullptr : Resolve( *middle, path.substr( slash + 1 ) ) ) ==
                reached );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    FuzzInput in( data, size );
    bool const ownDocument = in.Choice( 2 ) == 1;
    std::string const path = in.Piece( 128 );
    std::string const document = ownDocument ? in.Rest() : kDocument;
    XMLReader reader( XMLReader::DontUseNamespaces );
    XMLElement const* root = nullptr;
    if ( !Accepts( [&] { root = &reader.Parse( document ); } ) ) {
        return 0;
    }
    Check( *root, path );
    return 0;
}
