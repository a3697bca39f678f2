// HostAndPortFuzz.cpp - fuzz target of the host-and-port text reader.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Network/HostAndPort.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::string const text( reinterpret_cast<char const*>( data ), size );
    try {
        HostAndPort const parsed = ParseHostAndPort( text, 65535 );
        // A port read from the text is never the value that stands for none.
        if ( text.find( ':' ) != std::string::npos && parsed.Port() == 65535 &&
             !( text[0] == '[' && text.back() == ']' ) ) {
            std::abort();
        }
        (void)parsed.ToString();
    } catch ( InvalidHostAndPort const& ) {
    }
    return 0;
}
