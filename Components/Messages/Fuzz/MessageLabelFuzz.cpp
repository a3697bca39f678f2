// MessageLabelFuzz.cpp - fuzz target of the datagram label reader.

#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "Messages/MessageLabel.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    try {
        MessageLabel label;
        SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>( data, data + size ) ) >> label;
    } catch ( BasicException const& ) {
    }
    return 0;
}
