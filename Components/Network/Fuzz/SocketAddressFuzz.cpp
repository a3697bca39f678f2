// SocketAddressFuzz.cpp - fuzz target of the self-describing socket address reader.

#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "Network/SocketAddress.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data, data + size ) );
    try {
        while ( !in.Aft().empty() ) {
            SocketAddress const address = ReadSocketAddress( in );
            (void)address.ToString();
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
