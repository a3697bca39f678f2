// StreamToDatagramFuzz.cpp - fuzz target of the frame reader. The first octet cuts the rest of
// the input into pieces of that many bytes (0: one byte each). The datagrams, acknowledgements and
// outcome must not depend on the cut, and the datagrams read, framed again by the writer, must
// read back unchanged.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "Foundation/Assertions.h"
#include "Network/DatagramFraming.h"
#include "Network/Tests/NullEndpoint.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopInterface.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Keeps every datagram handed on, each of which must be non-empty and within the limit.
class CollectingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        if ( data.empty() || data.size() > MAX_DATAGRAM_ON_STREAM_SIZE ) {
            __builtin_trap();
        }
        datagrams.emplace_back( data.begin(), data.end() );
        return 0;
    }

    std::vector<Bytes> datagrams;
};

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

// How reading ended: all input taken, a refused frame, or the reader ending the connection (which
// here only its check for a TLS client's first bytes does, and that check looks at one call).
enum class End { Taken, TooBig, Invalid, Ended };

struct Outcome {
    std::vector<Bytes> datagrams;
    Bytes acknowledgements;
    End end = End::Taken;
};

Outcome Read( std::uint8_t const* data, std::size_t size, std::size_t piece ) {
    static Posix::ThreadModel threadModel;
    static SimulatedClock clock;
    auto collected = std::make_shared<CollectingStream>();
    // About 64 KiB: not on the stack.
    auto reader =
        std::make_unique<StreamToDatagramAdapter>( clock, threadModel, collected, nullptr );
    CollectingEndpoint endpoint;
    Outcome outcome;
    try {
        for ( std::size_t at = 0; at < size; at += piece ) {
            std::size_t const end = at + piece < size ? at + piece : size;
            if ( reader->Receive( Range<std::uint8_t const*>( data + at, data + end ), endpoint,
                                  nullptr ) != 0 ) {
                outcome.end = End::Ended;
                break;
            }
        }
    } catch ( StreamDatagramTooBig const& ) {
        outcome.end = End::TooBig;
    } catch ( StreamDatagramInvalidData const& ) {
        outcome.end = End::Invalid;
    }
    outcome.datagrams = std::move( collected->datagrams );
    outcome.acknowledgements = std::move( endpoint.bytes );
    return outcome;
}

bool IsPrefix( std::vector<Bytes> const& shorter, std::vector<Bytes> const& longer ) {
    return shorter.size() <= longer.size() &&
           std::equal( shorter.begin(), shorter.end(), longer.begin() );
}

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

// The datagrams framed one by one and all at once (the consolidated form: native-order length,
// payload), each under a per-send limit, must read back as they were.
void CheckWrittenReadsBack( std::vector<Bytes> const& datagrams, unsigned maxBytesPerSend ) {
    if ( datagrams.empty() ) {
        return;
    }
    NeverStopped never;
    auto writer = std::make_unique<DatagramToStreamAdapter>( maxBytesPerSend );
    CollectingEndpoint single;
    Bytes consolidated;
    for ( Bytes const& datagram : datagrams ) {
        Range<std::uint8_t const*> const bytes( datagram.data(),
                                                datagram.data() + datagram.size() );
        writer->Send( single, bytes, never );
        std::uint16_t const length = static_cast<std::uint16_t>( datagram.size() );
        std::uint8_t native[2];
        std::memcpy( native, &length, 2 );
        consolidated.insert( consolidated.end(), native, native + 2 );
        consolidated.insert( consolidated.end(), datagram.begin(), datagram.end() );
    }
    CollectingEndpoint packed;
    writer->SendMultiple( packed,
                          Range<std::uint8_t const*>( consolidated.data(),
                                                      consolidated.data() + consolidated.size() ),
                          never );
    for ( CollectingEndpoint const* written : { &single, &packed } ) {
        Outcome const back =
            Read( written->bytes.data(), written->bytes.size(), written->bytes.size() );
        Require( back.end == End::Taken );
        Require( back.datagrams == datagrams );
        Require( back.acknowledgements.empty() );
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size < 2 ) {
        return 0;
    }
    std::size_t const piece = data[0] == 0 ? 1 : data[0];
    Outcome const whole = Read( data + 1, size - 1, size - 1 );
    Outcome const cut = Read( data + 1, size - 1, piece );
    if ( whole.end == End::Ended || cut.end == End::Ended ) {
        // The TLS check saw a different call: whichever ended stopped early or at the same place.
        Require( IsPrefix( whole.datagrams, cut.datagrams ) ||
                 IsPrefix( cut.datagrams, whole.datagrams ) );
    } else {
        Require( whole.end == cut.end );
        Require( whole.datagrams == cut.datagrams );
        Require( whole.acknowledgements == cut.acknowledgements );
    }
    CheckWrittenReadsBack( whole.datagrams, 1 + data[0] * 64u );
    return 0;
}
