// StreamToDatagramFuzz.cpp - fuzz target of the frame reader: the first octet cuts the input
// into pieces of that many bytes, which are fed one call each.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/Assertions.h"
#include "Network/DatagramFraming.h"
#include "Network/Tests/NullEndpoint.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"

namespace {

// Every datagram handed on must be non-empty and within the limit.
class CheckingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        if ( data.empty() || data.size() > MAX_DATAGRAM_ON_STREAM_SIZE ) {
            __builtin_trap();
        }
        return 0;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    static Posix::ThreadModel threadModel;
    static SimulatedClock clock;
    NullEndpoint endpoint;
    auto reader = std::make_unique<StreamToDatagramAdapter>(
        clock, threadModel, std::make_shared<CheckingStream>(), nullptr );
    std::size_t const piece = data[0] == 0 ? size : data[0];
    try {
        for ( std::size_t at = 1; at < size; at += piece ) {
            std::size_t const end = at + piece < size ? at + piece : size;
            if ( reader->Receive( Range<std::uint8_t const*>( data + at, data + end ), endpoint,
                                  nullptr ) != 0 ) {
                break;
            }
        }
    } catch ( StreamDatagramTooBig const& ) {
    } catch ( StreamDatagramInvalidData const& ) {
    }
    return 0;
}
