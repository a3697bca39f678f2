// ReflectorBenchmark.cpp - a reflector pass over a quarter of a million agents' slots, idle and
// sending to every one, against a bare scan of as many slots with a shared lock each and
// against writing as many framed keep-alive-sized datagrams.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Messages/LabeledBlock.h"
#include "Messages/SensorHashSet.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Benchmarks/ResidentMemory.h"
#include "Server/Tests/ReflectorTestSupport.h"

namespace {

constexpr unsigned kSlots = 250000;
// The size of a keep-alive datagram with its frame length.
constexpr std::size_t kKeepAliveBytes = 170;

class NoServerHash : public GetServerHashMessageInterface {
public:
    bool Get( std::pair<ServerHashMessageClear, ServerHashMessageSigned>&,
              AuthenticatedBlock& ) override {
        return false;
    }
};

// A reflector whose slots hold kSlots agents from distinct addresses, and what its bookkeeping
// allocated for them.
struct Fixture : ReflectorParts<NoServerHash> {
    Fixture() {
        for ( unsigned i = 0; i < kSlots; ++i ) {
            reflector.AcceptReflectionEndpoint(
                std::make_shared<ReflectedAgentEndpoint>(
                    Posix::MakeIP4SocketAddress( 0x0A000000u + i, 4000 ), false ),
                nullptr, ClientAddress() );
        }
        std::size_t const before = ResidentMemoryBytes();
        Pass( 3600 );
        if ( reflector.GetSlotCount() != kSlots ) {
            std::abort();
        }
        bytesPerSlot = double( ResidentMemoryBytes() - before ) / kSlots;
    }

    void Pass( double interval ) { KeepAlivePass( interval, 0, 0 ); }

    double bytesPerSlot = 0;
};

Fixture& Reflector() {
    static Fixture fixture;
    return fixture;
}

void Report( benchmark::State& state ) {
    state.SetItemsProcessed( std::int64_t( state.iterations() ) * kSlots );
    state.counters["ns_per_slot"] = benchmark::Counter(
        double( state.iterations() ) * kSlots,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert );
}

// Baseline: a shared lock and two atomic loads per slot over slots of the reflector's size.
void BM_BaselineLockedSlotScan( benchmark::State& state ) {
    struct Slot {
        void* mutex;
        std::uint8_t address[61];
        std::atomic<void*> connection{ nullptr };
        std::atomic<std::uint32_t> times[4];
    };
    std::vector<Slot> slots( kSlots );
    for ( Slot& slot : slots ) {
        slot.connection.store( &slot );
    }
    Posix::ThreadModel threads;
    Owned<ReadWriteLock*, DisposeByDeleting> const lock( threads.NewReadWriteLock() );
    for ( auto _ : state ) {
        std::uint32_t due = 0;
        for ( Slot const& slot : slots ) {
            ReadLock const held = LockForReading( *lock.Get() );
            due += slot.connection.load() != nullptr && slot.times[1].load() > 100 ? 1 : 0;
        }
        benchmark::DoNotOptimize( due );
    }
    Report( state );
}
BENCHMARK( BM_BaselineLockedSlotScan )->Unit( benchmark::kMillisecond );

// Every slot visited, none due.
void BM_ReflectorIdlePass( benchmark::State& state ) {
    Fixture& fixture = Reflector();
    for ( auto _ : state ) {
        fixture.Pass( 3600 );
    }
    Report( state );
    state.counters["bytes_per_slot"] = fixture.bytesPerSlot;
}
BENCHMARK( BM_ReflectorIdlePass )->Unit( benchmark::kMillisecond );

// Baseline: one framed datagram of a keep-alive's size built and handed to each endpoint.
void BM_BaselineFramedWrites( benchmark::State& state ) {
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> endpoints;
    for ( unsigned i = 0; i < kSlots; ++i ) {
        endpoints.push_back( std::make_shared<ReflectedAgentEndpoint>(
            Posix::MakeIP4SocketAddress( 0x0A000000u + i, 4000 ), false ) );
    }
    std::uint8_t message[kKeepAliveBytes];
    std::memset( message, 7, sizeof message );
    for ( auto _ : state ) {
        for ( auto const& endpoint : endpoints ) {
            std::uint8_t frame[kKeepAliveBytes];
            std::memcpy( frame, message, sizeof frame );
            MessageEndpoint& sink = *endpoint;
            sink.Send( Range<std::uint8_t const*>( frame, frame + sizeof frame ) );
        }
    }
    Report( state );
}
BENCHMARK( BM_BaselineFramedWrites )->Unit( benchmark::kMillisecond );

// Every slot due: a keep-alive built, framed and sent on each.
void BM_ReflectorSendingPass( benchmark::State& state ) {
    Fixture& fixture = Reflector();
    for ( auto _ : state ) {
        fixture.Pass( 0 );
    }
    Report( state );
}
BENCHMARK( BM_ReflectorSendingPass )->Unit( benchmark::kMillisecond );

}  // namespace
