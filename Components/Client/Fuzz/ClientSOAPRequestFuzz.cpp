// ClientSOAPRequestFuzz.cpp - local API request bodies: any bytes get one complete HTTP answer
// whose Content-Length counts its body, and nothing escapes as an exception.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Client/SOAP/ClientSOAPRequest.h"

namespace {

// Reads the request element the way the download commands do, without a server.
std::string Probe( ClientSOAPSessionData&, KorvelClientSOAPTagData& request, bool ) {
    std::string out = request.GetXML();
    out += request.GetElementText( "session" );
    for ( auto const& [name, children] : request.children ) {
        for ( KorvelClientSOAPTagData const& child : children ) {
            out += child.GetElementTextUnescaped( "url" );
        }
    }
    return out + request.GetElementTag( "object_list" ).GetXML();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    AddToCommandToFunctionMap( "FuzzProbe", Probe );
    std::string const body( reinterpret_cast<char const*>( data ), size );
    std::string const answer = ProcessClientSOAPRequest( nullptr, "token", body );
    std::string const head =
        "HTTP/1.0 200 OK\nContent-Type: text/xml; charset=utf-8\nContent-Length: ";
    std::size_t const blank = answer.find( "\n\n" );
    if ( answer.compare( 0, head.size(), head ) != 0 || blank == std::string::npos ||
         answer.substr( head.size(), blank - head.size() ) !=
             std::to_string( answer.size() - blank - 2 ) ) {
        std::abort();
    }
    return 0;
}
