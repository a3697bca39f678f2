// SOAPPathFuzz.cpp - a request target as the API reads it: a target that passes the path-element
// check decodes to elements without separators, the URL map's answer keeps its bounds, and the
// log redaction of the received bytes ends.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "HTTP/HTTPRequest.h"
#include "SOAP/Server/SOAPHandler.h"
#include "SOAP/Server/SOAPURLMap.h"

extern "C" int LLVMFuzzerTestOneInput( std::uint8_t const* data, std::size_t size ) {
    std::string const input( reinterpret_cast<char const*>( data ), size );
    static SOAPURLMap const map = MakeSOAPURLMap();
    HTTPRequest request;
    try {
        request.SetRequestURL( input );
    } catch ( ... ) {
        return 0;
    }
    std::string const url = request.GetURL();
    std::vector<std::string> const elements = request.GetURLParts();
    if ( !HasUnsafePathElement( url ) ) {
        // Only the path counts: an escaped NUL in the query names no file.
        FUZZ_CHECK( url.substr( 0, url.find_first_of( "?#" ) ).find( "%00" ) == std::string::npos );
        for ( std::string const& element : elements ) {
            FUZZ_CHECK( element.find( '/' ) == std::string::npos );
            FUZZ_CHECK( element.find( '\\' ) == std::string::npos );
        }
    }
    SOAPPathRoute const route = RouteSOAPPath( map, elements );
    if ( route.kind == SOAPPathRoute::Mapped ) {
        FUZZ_CHECK( elements.size() >= route.info.m_minElements );
        FUZZ_CHECK( elements.size() <= route.info.m_maxElements );
    }
    SOAPHandler::RedactForLog( input.substr( 0, 4096 ) );
    return 0;
}
