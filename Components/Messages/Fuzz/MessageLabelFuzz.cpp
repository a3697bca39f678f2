// MessageLabelFuzz.cpp - fuzz target of the datagram label reader: a label read writes back and
// reads again to the same label and octets.

#include "Messages/Fuzz/MessageReaderFuzz.h"
#include "Messages/MessageLabel.h"

namespace {

struct LabelCodec {
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 MessageLabel& label ) {
        return in >> label;
    }

    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            MessageLabel const& label ) {
        return out << label;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    ReadAndRoundTrip<MessageLabel, LabelCodec>(
        SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>( data, data + size ) ) );
    return 0;
}
