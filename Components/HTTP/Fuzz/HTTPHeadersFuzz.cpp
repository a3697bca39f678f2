// HTTPHeadersFuzz.cpp - a header block loaded, rendered and loaded again gives the same fields.

#include <cstdint>
#include <string>

#include "FuzzReplay/FuzzCheck.h"
#include "HTTP/HTTPHeaders.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string const text( reinterpret_cast<char const*>( data ), size );
    HTTPHeaders headers;
    bool loaded = false;
    if ( !Accepts( [&] { loaded = headers.Load( text ); } ) ) {
        FUZZ_CHECK( headers.Empty() );  // a refused block adds nothing
        return 0;
    }
    if ( !loaded ) {
        FUZZ_CHECK( headers.Empty() );
        return 0;
    }
    std::string const rendered = GetHeaderString( headers );
    HTTPHeaders again;
    FUZZ_CHECK( again.Load( rendered.empty() ? std::string( "\r\n\r\n" ) : rendered + "\r\n" ) );
    FUZZ_CHECK( GetHeaderString( again ) == rendered );
    for ( auto const& field : headers.Fields() ) {
        FUZZ_CHECK( headers.HasHeader( field.name ) );
    }
    return 0;
}
