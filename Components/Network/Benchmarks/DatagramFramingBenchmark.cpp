// DatagramFramingBenchmark.cpp - the frame writer and reader against a hand-written length
// splitter and memcpy, on frames fed in 5,000-byte pieces.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "Network/DatagramFraming.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"

namespace {

constexpr std::size_t PIECE = 5000;
constexpr std::size_t FRAMES = 64;

// Counts what it is handed, touching the bytes so that nothing is optimised away.
class Sink : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> data ) override {
        total += data.size();
        benchmark::DoNotOptimize( data.begin()[0] );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::size_t total = 0;
};

class Counter : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        total += data.size();
        benchmark::DoNotOptimize( data.begin()[0] );
        return 0;
    }

    std::size_t total = 0;
};

std::vector<std::uint8_t> Stream( std::size_t frameSize ) {
    std::vector<std::uint8_t> stream;
    for ( std::size_t f = 0; f < FRAMES; ++f ) {
        stream.push_back( static_cast<std::uint8_t>( frameSize >> 8 ) );
        stream.push_back( static_cast<std::uint8_t>( frameSize ) );
        stream.insert( stream.end(), frameSize, static_cast<std::uint8_t>( f ) );
    }
    return stream;
}

void Reader( benchmark::State& state ) {
    std::size_t const frameSize = static_cast<std::size_t>( state.range( 0 ) );
    std::vector<std::uint8_t> const stream = Stream( frameSize );
    Posix::ThreadModel threadModel;
    SimulatedClock clock;
    auto counter = std::make_shared<Counter>();
    auto reader = std::make_unique<StreamToDatagramAdapter>( clock, threadModel, counter, nullptr );
    Sink sink;
    for ( auto _ : state ) {
        for ( std::size_t at = 0; at < stream.size(); at += PIECE ) {
            std::size_t const end = std::min( stream.size(), at + PIECE );
            reader->Receive( Range<std::uint8_t const*>( stream.data() + at, stream.data() + end ),
                             sink, nullptr );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * stream.size() ) );
}

// The baseline: the least a reassembler must do, a length split and a copy into a buffer.
void ReaderBaseline( benchmark::State& state ) {
    std::size_t const frameSize = static_cast<std::size_t>( state.range( 0 ) );
    std::vector<std::uint8_t> const stream = Stream( frameSize );
    std::vector<std::uint8_t> buffer( MAX_DATAGRAM_ON_STREAM_SIZE );
    Counter counter;
    Sink sink;
    for ( auto _ : state ) {
        std::size_t length = 0, held = 0, header = 0;
        std::uint8_t first = 0;
        for ( std::size_t at = 0; at < stream.size(); at += PIECE ) {
            std::uint8_t const* p = stream.data() + at;
            std::uint8_t const* const end = stream.data() + std::min( stream.size(), at + PIECE );
            while ( p != end ) {
                if ( header < 2 ) {
                    if ( header++ == 0 ) {
                        first = *p++;
                    } else {
                        length = ( std::size_t( first ) << 8 ) | *p++;
                        held = 0;
                    }
                    continue;
                }
                std::size_t const take = std::min<std::size_t>( length - held, end - p );
                std::memcpy( buffer.data() + held, p, take );
                held += take;
                p += take;
                if ( held == length ) {
                    counter.Receive(
                        Range<std::uint8_t const*>( buffer.data(), buffer.data() + length ), sink,
                        nullptr );
                    header = 0;
                }
            }
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * stream.size() ) );
}

void Writer( benchmark::State& state ) {
    std::size_t const frameSize = static_cast<std::size_t>( state.range( 0 ) );
    std::vector<std::uint8_t> const payload( frameSize, 9 );
    StopEvent stop;
    Sink sink;
    for ( auto _ : state ) {
        for ( std::size_t f = 0; f < FRAMES; ++f ) {
            DatagramToStreamAdapter writer( PIECE );
            writer.Send(
                sink, Range<std::uint8_t const*>( payload.data(), payload.data() + payload.size() ),
                stop );
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * FRAMES * frameSize ) );
}

// The baseline: a header and the first piece copied into a buffer, the rest handed on in pieces.
void WriterBaseline( benchmark::State& state ) {
    std::size_t const frameSize = static_cast<std::size_t>( state.range( 0 ) );
    std::vector<std::uint8_t> const payload( frameSize, 9 );
    std::vector<std::uint8_t> buffer( 2 + MAX_DATAGRAM_ON_STREAM_SIZE );
    Sink sink;
    for ( auto _ : state ) {
        for ( std::size_t f = 0; f < FRAMES; ++f ) {
            buffer[0] = static_cast<std::uint8_t>( frameSize >> 8 );
            buffer[1] = static_cast<std::uint8_t>( frameSize );
            std::size_t const first = std::min( frameSize, PIECE );
            std::memcpy( buffer.data() + 2, payload.data(), first );
            sink.Send( Range<std::uint8_t const*>( buffer.data(), buffer.data() + 2 + first ) );
            for ( std::size_t sent = first; sent < frameSize; sent += PIECE ) {
                std::size_t const n = std::min( frameSize - sent, PIECE );
                sink.Send( Range<std::uint8_t const*>( payload.data() + sent,
                                                       payload.data() + sent + n ) );
            }
        }
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * FRAMES * frameSize ) );
}

}  // namespace

BENCHMARK( Reader )->Arg( 100 )->Arg( 14000 );
BENCHMARK( ReaderBaseline )->Arg( 100 )->Arg( 14000 );
BENCHMARK( Writer )->Arg( 100 )->Arg( 14000 );
BENCHMARK( WriterBaseline )->Arg( 100 )->Arg( 14000 );
