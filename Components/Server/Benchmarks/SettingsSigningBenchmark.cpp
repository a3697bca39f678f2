// SettingsSigningBenchmark.cpp - signing one client-setting block as the settings loader does,
// against a bare OpenSSL signature over the same octets with the same key; and how many
// signatures a settings load makes after one setting changed, after nothing changed, and what a
// steady-state registration costs in signatures.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <memory>
#include <string>
#include <vector>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/MessageIntents.h"
#include "Server/Benchmarks/IntakeBenchmarkEnvironment.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "SQLAccess/SACommand.h"

namespace {

constexpr unsigned kSettings = 100;
constexpr unsigned kEventValues = 100;

class CountingEndpoint : public MessageEndpoint {
public:
    explicit CountingEndpoint( ClientAddress const& peer ) : MessageEndpoint( peer, peer ) {}

    void Send( Range<std::uint8_t const*> data ) override { sent += data.size(); }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    std::size_t sent = 0;
};

// A server with 100 client settings and 100 event values, loaded once.
struct SettingsFixture {
    SettingsFixture()
        : env( FreshPostgresStrings( ServerSchema() ) ),
          diagnostics( env.clock, env.threads, appConfig, 0 ),
          facade( env.clock, env.threads, appConfig, env.network, env.networkConfig, "/nonexistent",
                  *env.key, *env.key, env.pool, env.stop, 1, 2, diagnostics, env.sensorStats,
                  env.factory ),
          service( facade ),
          message( "Setting0", ClientSetting{ "", 0, true, false } ) {
        SetDynamicLogThreshold( 0 );
        RegisterGlobalSettingsCache( env.settings );
        for ( unsigned i = 0; i < kSettings; ++i ) {
            SetSetting( "Setting" + std::to_string( i ), i );
        }
        std::string insert = "insert into korvel.sensors ( name, weight ) values ( 'S0', 1 )";
        for ( unsigned i = 1; i < kEventValues; ++i ) {
            insert += ", ( 'S" + std::to_string( i ) + "', " + std::to_string( i + 1 ) + " )";
        }
        {
            DatabaseConnectionPool::Connection connector = env.pool.GetConection();
            MutexLock const lock = LockMutex( connector->GetMutex() );
            SACommand( &connector->GetConnection( lock ), insert ).Execute();
        }
        PushAndLoad();
        signer = facade.MakeSigner();
        block = std::make_unique<AuthenticatedBlock>( *signer, HypothesisProtocol_1(),
                                                      IntendedForClientControl(), message );
    }

    void SetSetting( std::string const& name, double value ) {
        SystemSetting setting = SystemSetting::NumericSetting( name, value, Potential<double>() );
        setting.server_setting_flag = false;
        setting.override_flag = true;
        env.settings.SetSetting( setting, 0, false );
    }

    void PushAndLoad() {
        facade.PushControlMessages( false, env.stop );
        service.DoLoadValuesAndSettings( env.stop );
    }

    IntakeBenchmarkEnvironment env;
    MockAppConfig appConfig;
    ServerDiagnostics diagnostics;
    SQLDatabaseInterface facade;
    SQLNetConfig& service;
    ClientSettingMessageSigned const message;
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
    std::unique_ptr<AuthenticatedBlock> block;
};

SettingsFixture& Settings() {
    static SettingsFixture fixture;
    // Other benchmarks of the binary register caches of their own.
    RegisterGlobalSettingsCache( fixture.env.settings );
    return fixture;
}

// The baseline: one SHA-512 ECDSA signature over the block's labelled octets with the key.
void BM_BareEVPDigestSignOfASettingBlock( benchmark::State& state ) {
    SettingsFixture& fixture = Settings();
    Range<std::uint8_t const*> const octets = fixture.block->Block().Data();
    EVP_PKEY* const key = dynamic_cast<OpenSSLPrivateKey&>( *fixture.env.key ).GetKey();
    std::vector<std::uint8_t> signature;
    for ( auto _ : state ) {
        EVP_MD_CTX* const context = EVP_MD_CTX_new();
        std::size_t length = 0;
        EVP_DigestSignInit( context, nullptr, EVP_sha512(), nullptr, key );
        EVP_DigestSign( context, nullptr, &length, octets.begin(), octets.size() );
        signature.resize( length );
        EVP_DigestSign( context, signature.data(), &length, octets.begin(), octets.size() );
        EVP_MD_CTX_free( context );
        benchmark::DoNotOptimize( signature.data() );
    }
    state.counters["octets"] = static_cast<double>( octets.size() );
}
BENCHMARK( BM_BareEVPDigestSignOfASettingBlock )->Unit( benchmark::kMicrosecond );

// The loader's path: the message written and labelled, signed by the pusher's signer, and kept
// in its compact form.
void BM_SignASettingBlockAsTheLoaderDoes( benchmark::State& state ) {
    SettingsFixture& fixture = Settings();
    for ( auto _ : state ) {
        auto const block = std::make_unique<AuthenticatedBlock>(
            *fixture.signer, HypothesisProtocol_1(), IntendedForClientControl(), fixture.message );
        KeptSignedBlock const kept( *block );
        benchmark::DoNotOptimize( kept.Octets().begin() );
    }
    state.counters["octets"] = static_cast<double>( fixture.block->Block().Data().size() );
}
BENCHMARK( BM_SignASettingBlockAsTheLoaderDoes )->Unit( benchmark::kMicrosecond );

// One setting changes between loads (push included): the setting and its hub copy are signed.
void BM_LoadAfterOneSettingChanged( benchmark::State& state ) {
    SettingsFixture& fixture = Settings();
    std::uint64_t const before = fixture.service.GetSettingsSignatureCount();
    unsigned round = 0;
    for ( auto _ : state ) {
        fixture.SetSetting( "Setting0", ++round % 2 == 0 ? 0 : 1000 );
        fixture.PushAndLoad();
    }
    state.counters["signaturesPerLoad"] =
        static_cast<double>( fixture.service.GetSettingsSignatureCount() - before ) /
        static_cast<double>( state.iterations() );
}
BENCHMARK( BM_LoadAfterOneSettingChanged )->Unit( benchmark::kMillisecond );

void BM_LoadWithNothingChanged( benchmark::State& state ) {
    SettingsFixture& fixture = Settings();
    fixture.PushAndLoad();
    std::uint64_t const before = fixture.service.GetSettingsSignatureCount();
    for ( auto _ : state ) {
        fixture.PushAndLoad();
    }
    state.counters["signaturesPerLoad"] =
        static_cast<double>( fixture.service.GetSettingsSignatureCount() - before ) /
        static_cast<double>( state.iterations() );
}
BENCHMARK( BM_LoadWithNothingChanged )->Unit( benchmark::kMillisecond );

// A periodic registration of an agent whose settings match: no setting is sent and nothing is
// signed.
void BM_SteadyStateRegistrationSignatures( benchmark::State& state ) {
    SettingsFixture& fixture = Settings();
    fixture.PushAndLoad();
    ClientSettings settings;
    fixture.facade.CopyClientSettings( settings );
    SocketAddress const agent = Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 );
    RequestNetConfigMessage const request( agent, MakeUTF8Text( "agent" ), TheMinClientVersion(),
                                           ActivityCounters(), true, 0, 0, 0, 0, SensorHashSet(), 0,
                                           settings.GetSettingsHash(), 0, 0 );
    CountingEndpoint endpoint( ClientAddress( agent, agent ) );
    std::uint64_t const before = fixture.service.GetSettingsSignatureCount();
    for ( auto _ : state ) {
        fixture.service.RequestNetConfigHandler( request, endpoint, nullptr );
    }
    state.counters["signaturesPerRegistration"] =
        static_cast<double>( fixture.service.GetSettingsSignatureCount() - before ) /
        static_cast<double>( state.iterations() );
    state.counters["replyBytes"] =
        static_cast<double>( endpoint.sent ) / static_cast<double>( state.iterations() );
}
BENCHMARK( BM_SteadyStateRegistrationSignatures )->Unit( benchmark::kMicrosecond );

}  // namespace
