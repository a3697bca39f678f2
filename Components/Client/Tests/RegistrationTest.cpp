// Tests of the main child's registration loop against a fake exchange.

#include "Client/Registration.h"

#include <deque>
#include <functional>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkTunables.h"

namespace {

struct FakeServices : RegistrationServices {
    void DownloadNetConfig() override {
        ++exchanges;
        if ( !outcomes.empty() ) {
            auto outcome = outcomes.front();
            outcomes.pop_front();
            outcome();
        }
    }

    std::string GetServerNameScript() override { return script; }

    void ApplySettings() override { ++applied; }

    void WaitStartupDelay() override { ++startupWaits; }

    unsigned GetDatabaseEpochHash() override {
        unsigned const hash = hashes.empty() ? 0 : hashes.front();
        if ( hashes.size() > 1 ) {
            hashes.pop_front();
        }
        return hash;
    }

    void OnRegistered() override { ++registered; }

    bool TakeComputerIdCollision() override { return std::exchange( collision, false ); }

    void WaitOnProcessStop( unsigned seconds ) override { waits.push_back( seconds ); }

    std::deque<std::function<void()>> outcomes;
    std::deque<unsigned> hashes;
    std::string script;
    bool collision = false;
    int exchanges = 0;
    int applied = 0;
    int startupWaits = 0;
    int registered = 0;
    std::vector<unsigned> waits;
};

struct RegistrationTest : ::testing::Test {
    bool Run( std::optional<unsigned> debugCap = std::nullopt ) {
        return Register( services, settings, tunables, runStop, "srv", failures, 60, random,
                         debugCap );
    }

    FakeServices services;
    MockAppConfig settings;
    NetworkTunables tunables;
    StopEvent runStop;
    std::map<std::string, unsigned> failures;
    Pseudorandomizer random;
};

TEST_F( RegistrationTest, RegistersTwiceAndAgainWhileTheEpochChanges ) {
    settings.SetNumeric( "RegistrationCount", 7 );
    services.script = "pick.sh";
    // The epoch changes between the first pair of exchanges, then stays.
    services.hashes = { 1, 2, 2, 2 };
    EXPECT_TRUE( Run() );
    EXPECT_EQ( 4, services.exchanges );
    EXPECT_EQ( 11u, settings.GetNumericOr( "RegistrationCount", 0 ) );
    EXPECT_EQ( 11u, tunables.GetRegistrationCount() );
    EXPECT_EQ( "pick.sh", settings.GetStringOr( "ServerNameScript", "" ) );
    EXPECT_EQ( 1, services.registered );
    EXPECT_FALSE( runStop.IsStopped() );
    EXPECT_TRUE( services.waits.empty() );
    EXPECT_TRUE( failures.empty() );
}

TEST_F( RegistrationTest, FailuresEndTheRunAfterABackoff ) {
    struct {
        char const* what;
        std::function<void()> outcome;
        char const* logText;
        unsigned failureCount;
    } const cases[] = {
        { "bad version", [] { throw NetConfigBadVersion(); },
          "NetConfigBadVersion error, serverName = srv, requesting reset.", 0 },
        { "reset required", [] { throw NetConfigResetRequired(); },
          "NetConfigResetRequired exception at startup, serverName = srv, requesting reset.", 0 },
        { "system exception", [] { throw DetailedException( "boom" ); },
          "BasicException from DownloadNetConfig, serverName = srv: boom", 1 },
        { "anything else", [] { throw 42; },
          "Exception from DownloadNetConfig, serverName = srv: no diagnostic message", 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        FakeServices fake;
        fake.outcomes = { c.outcome };
        StopEvent stop;
        std::map<std::string, unsigned> counts;
        CapturedLog log;
        EXPECT_FALSE( Register( fake, settings, tunables, stop, "srv", counts, 60, random, {} ) );
        EXPECT_TRUE( stop.IsStopped() );
        EXPECT_TRUE( log.Contains( c.logText ) ) << log.AllText();
        EXPECT_EQ( c.failureCount, counts.count( "srv" ) ? counts["srv"] : 0u );
        ASSERT_EQ( 1u, fake.waits.size() );
        EXPECT_GE( fake.waits[0], 30u );
        EXPECT_LE( fake.waits[0], 89u );
        EXPECT_TRUE( log.Contains( "Failed to download netconfig at startup... will try again in " +
                                   std::to_string( fake.waits[0] ) + " seconds." ) );
        EXPECT_EQ( 0, fake.registered );
    }
}

TEST_F( RegistrationTest, ComputerIdCollisionClearsTheStoredId ) {
    settings.SetNumeric( "ComputerID", 1234 );
    services.collision = true;
    services.outcomes = { [] {}, [] { throw NetConfigResetRequired(); } };
    EXPECT_FALSE( Run( 5 ) );
    EXPECT_EQ( 0u, settings.GetNumericOr( "ComputerID", 99 ) );
    EXPECT_FALSE( services.collision );
    ASSERT_EQ( 1u, services.waits.size() );
    EXPECT_LE( services.waits[0], 5u );
}

TEST_F( RegistrationTest, StopDuringTheFirstExchangeBacksOffWithoutAFailure ) {
    services.outcomes = { [this] { runStop.RequestStop(); } };
    EXPECT_FALSE( Run() );
    EXPECT_EQ( 1, services.exchanges );
    EXPECT_EQ( 1u, settings.GetNumericOr( "RegistrationCount", 0 ) );
    EXPECT_EQ( 1u, services.waits.size() );
    EXPECT_TRUE( failures.empty() );
}

}  // namespace
