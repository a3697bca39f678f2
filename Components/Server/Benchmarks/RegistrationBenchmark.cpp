// RegistrationBenchmark.cpp - a periodic registration with nothing new for the agent (its window
// of 20 peers and the end message) answered in process, against decoding the same request and
// copying the same reply octets.

#include <benchmark/benchmark.h>

#include <cstring>
#include <mutex>
#include <vector>

#include "Config/MockAppConfig.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/ReportMessages.h"
#include "Messages/TimeCodecs.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Counts what is sent; keeps a copy only when asked.
class CountingEndpoint : public MessageEndpoint {
public:
    explicit CountingEndpoint( ClientAddress const& peer ) : MessageEndpoint( peer, peer ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        sent += data.size();
        if ( keep ) {
            kept.insert( kept.end(), data.begin(), data.end() );
        }
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::size_t sent = 0;
    bool keep = false;
    Bytes kept;
};

SocketAddress Agent( unsigned i ) {
    return Posix::MakeIP4SocketAddress( 10, 0, static_cast<unsigned char>( i / 250 ),
                                        static_cast<unsigned char>( 1 + i % 250 ), 17472 );
}

// A server whose ring holds 1,000 agents, and the datagram one of them registers with.
struct Fixture {
    Fixture()
        // A fresh database with the server's schema: the string store reads it when made.
        : env( FreshPostgresStrings( ServerSchema() ) ),
          diagnostics( env.clock, env.threads, appConfig, 0 ),
          facade( env.clock, env.threads, appConfig, env.network, env.networkConfig, "/nonexistent",
                  *env.key, *env.key, env.pool, env.stop, 1, 2, diagnostics, env.sensorStats,
                  env.factory ),
          endpoint( ClientAddress( Agent( 500 ), Agent( 500 ) ) ) {
        // A server's usual verbosity: failures only, no line per registration step.
        SetDynamicLogThreshold( 0 );
        env.networkConfig.ClearPendingAddresses();
        for ( unsigned i = 0; i < 1000; ++i ) {
            env.networkConfig.AddPendingAddressPair( { ClientAddress( Agent( i ), Agent( i ) ), 0 },
                                                     i, AbsoluteTime( 0 ) );
        }
        env.networkConfig.EndAddingPendingAddresses();
        env.networkConfig.SwapPendingAddresses();
        facade.SetRegistrationAddressCountForTesting( 20 );
        ActivityCounters counters;
        RequestNetConfigMessage const request( Agent( 500 ), MakeUTF8Text( "agent500" ),
                                               TheMinClientVersion(), counters, true, 7, 8, 9, 10,
                                               SensorHashSet(), 0, 0, 0, 0 );
        datagram.resize( MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> out =
            SplitRange<std::uint8_t*>( AllAsArray( datagram ) )
            << MessageLabel( SimpleMessageLabel( 1, NameOf<RequestNetConfigMessage>(),
                                                 IntendedForClientControl() ) );
        out = FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Write(
            out, HypothesisProtocol_1(), request );
        datagram.resize( out.Fore().size() );
        // The reply once, for the baseline to copy.
        endpoint.keep = true;
        Register();
        endpoint.keep = false;
        reply = endpoint.kept;
    }

    RequestNetConfigMessage Decode() const {
        SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
        MessageLabel label;
        in = in >> label;
        RequestNetConfigMessage request;
        FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Read(
            in, HypothesisProtocol_1(), request );
        return request;
    }

    void Register() {
        SQLNetConfig& service = facade;
        service.RequestNetConfigHandler( Decode(), endpoint, nullptr );
    }

    IntakeBenchmarkEnvironment env;
    MockAppConfig appConfig;
    ServerDiagnostics diagnostics;
    SQLDatabaseInterface facade;
    CountingEndpoint endpoint;
    Bytes datagram;
    Bytes reply;
};

Fixture& Registration() {
    static Fixture fixture;
    return fixture;
}

void BM_BaselineDecodeAndCopyReply( benchmark::State& state ) {
    Fixture& fixture = Registration();
    Bytes out( fixture.reply.size() );
    for ( auto _ : state ) {
        RequestNetConfigMessage const request = fixture.Decode();
        benchmark::DoNotOptimize( request.version );
        std::memcpy( out.data(), fixture.reply.data(), fixture.reply.size() );
        benchmark::ClobberMemory();
    }
    state.counters["replyBytes"] = static_cast<double>( fixture.reply.size() );
    state.counters["rate"] = benchmark::Counter( static_cast<double>( state.iterations() ),
                                                 benchmark::Counter::kIsRate );
}
BENCHMARK( BM_BaselineDecodeAndCopyReply );

// What the network model alone costs a registration: the agent's window and its node count.
void BM_NetworkModelWindow( benchmark::State& state ) {
    Fixture& fixture = Registration();
    ClientAddress const agent( Agent( 500 ), Agent( 500 ) );
    for ( auto _ : state ) {
        AddressVector const window = fixture.env.networkConfig.GetCopyOfAddressVector( agent, 20 );
        benchmark::DoNotOptimize( window.size() );
        benchmark::DoNotOptimize( fixture.env.networkConfig.GetNodeCount( agent ) );
    }
}
BENCHMARK( BM_NetworkModelWindow );

void BM_RegistrationWithNothingNew( benchmark::State& state ) {
    Fixture& fixture = Registration();
    for ( auto _ : state ) {
        fixture.Register();
    }
    state.counters["rate"] = benchmark::Counter( static_cast<double>( state.iterations() ),
                                                 benchmark::Counter::kIsRate );
}
BENCHMARK( BM_RegistrationWithNothingNew );

}  // namespace
