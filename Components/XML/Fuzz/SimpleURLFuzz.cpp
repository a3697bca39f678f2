// SimpleURLFuzz.cpp - URLs, paths and form bodies from requests and settings cut into parts.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Foundation/Hex.h"
#include "Foundation/PercentEncoding.h"
#include "XML/SimpleURL.h"

namespace {

void Check( bool condition ) {
    if ( !condition ) {
        std::abort();
    }
}

}  // namespace

// The first byte picks the option; the rest is the text.
extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    if ( size == 0 ) {
        return 0;
    }
    auto const option = static_cast<SimpleURL::Option>( data[0] % 3 );
    std::string const text( reinterpret_cast<char const*>( data + 1 ), size - 1 );
    try {
        SimpleURL const url( text, option );
        // The parts are cut from the text and keep their markers.
        Check( url.text == text && !url.path.empty() );
        Check( url.scheme.empty() ||
               ( url.scheme.ends_with( "://" ) && text.starts_with( url.scheme ) ) );
        Check( url.query.empty() || url.query[0] == '?' );
        Check( url.fragment.empty() ||
               ( url.fragment[0] == '#' && text.ends_with( url.fragment ) ) );
        Check( url.host.find_first_of( "/?#:" ) == std::string::npos ||
               option != SimpleURL::kAbsolute );
        // A host matches itself, as a domain and as a pattern (unless it reads as a wildcard).
        Check( url.IsSubdomainOf( url.host ) );
        Check( url.host.starts_with( "*." ) || url.MatchesWildcard( url.host ) );
        url.MatchesWildcard( "*." + url.path );
        for ( auto const& [name, value] : url.GetQueryParameters() ) {
            try {
                value.DecodeString();
            } catch ( PercentDecodeFailed const& ) {
                // a "%" without two characters after it
            } catch ( NotAHexDigit const& ) {
                // a "%" followed by something other than two hexadecimal digits
            }
        }
    } catch ( SimpleURL::InvalidURL const& ) {
    }
    return 0;
}
