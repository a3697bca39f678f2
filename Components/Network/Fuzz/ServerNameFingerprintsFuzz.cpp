// ServerNameFingerprintsFuzz.cpp - fuzz target of the reader of root-key fingerprints in a
// client's server name.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "Network/RootCertificateSSLSelector.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    // The engine hands the name over as a C string.
    std::string const name( reinterpret_cast<char const*>( data ), size );
    char const* const text = name.c_str();
    std::vector<std::string> const parts = RootCertificateSSLSelector::ParseKeyFingerprints( text );
    std::size_t const length = std::strlen( text );
    if ( std::strncmp( text, "1.", 2 ) != 0 ) {
        FUZZ_CHECK( parts.empty() );
    }
    std::size_t total = 0;
    for ( std::size_t i = 0; i < parts.size(); ++i ) {
        FUZZ_CHECK( parts[i].find( '.' ) == std::string::npos );
        // Only a leading dot leaves an empty part, and only the first.
        FUZZ_CHECK( !parts[i].empty() || ( i == 0 && text[2] == '.' ) );
        FUZZ_CHECK( std::strstr( text, parts[i].c_str() ) != nullptr );
        total += parts[i].size();
    }
    FUZZ_CHECK( total <= length );
    return 0;
}
