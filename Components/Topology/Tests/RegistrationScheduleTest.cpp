// RegistrationScheduleTest.cpp - registration times on the simulated clock against a reference
// model, send health, chunk-cache limits and the epoch hash.

#include <random>

#include <gtest/gtest.h>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "Topology/NetworkConfig.h"

namespace {

struct RegistrationScheduleTest : ::testing::Test {
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, "/",
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 1 ) };

    RegistrationScheduleTest() { NetworkConfig::ResetRegistrationSpread(); }

    void At( double seconds ) { clock.SleepFor( AbsoluteTime( seconds ) - clock.Now() ); }
};

// The schedule written out plainly, drawing from its own copy of the generator.
struct Model {
    Pseudorandomizer rng;
    double interval;
    double last;
    std::uint32_t randomized = 0;
    std::uint32_t backoff = 120;
    bool failed = false;
    bool forced = false;

    bool Check( double now ) {
        if ( forced ) {
            forced = false;
            return true;
        }
        auto const whole = static_cast<std::uint32_t>( interval );
        if ( randomized == 0 ) {
            randomized = whole / 2 + rng( whole );
        }
        double wait;
        if ( failed ) {
            std::uint32_t const r = backoff / 2 + rng( backoff );
            if ( r > whole ) {
                wait = interval;
            } else {
                backoff *= 2;
                wait = r;
            }
        } else {
            backoff = 120;
            wait = std::min( interval, double( randomized ) );
        }
        if ( now - last > wait ) {
            last = now;
            randomized = whole / 2 + rng( whole );
            return true;
        }
        return false;
    }
};

TEST_F( RegistrationScheduleTest, FirstRegistrationIsDueWithinAMinute ) {
    Pseudorandomizer rng;
    Pseudorandomizer copy = rng;
    config.SetRegistrationInterval( 72000 );
    config.SetRegistrationInterval( 500 );  // only the first call moves the due time
    config.SetRegistrationInterval( 72000 );
    At( 1060 );
    bool const randomizedAtLeastInterval = 36000 + copy( 72000 ) >= 72000;
    EXPECT_EQ( config.IsTimeForRegistration( rng ), !randomizedAtLeastInterval );
    At( 1061 );
    if ( randomizedAtLeastInterval ) {
        EXPECT_TRUE( config.IsTimeForRegistration( rng ) );
    }
}

TEST_F( RegistrationScheduleTest, MatchesTheModelThroughFailuresAndForcedRuns ) {
    Pseudorandomizer rng;
    rng.Reset( 108 );
    config.SetRegistrationInterval( 7200 );
    Model model{ rng, 7200, 1000 - 7200 + 60 };
    std::mt19937 steps( 7 );
    unsigned registrations = 0;
    for ( int i = 0; i < 5000; ++i ) {
        At( clock.Now().Seconds() + double( steps() % 120 ) );
        switch ( steps() % 50 ) {
        case 0:
            config.ForceRegistration();
            model.forced = true;
            break;
        case 1:
        case 2:
            config.SetRegistrationFailureFlag( !model.failed );
            model.failed = !model.failed;
            break;
        default:
            break;
        }
        bool const due = model.Check( clock.Now().Seconds() );
        ASSERT_EQ( config.IsTimeForRegistration( rng ), due ) << "step " << i;
        registrations += due ? 1 : 0;
    }
    EXPECT_GT( registrations, 20u );
}

TEST_F( RegistrationScheduleTest, HealthyAgentRegistersWithinHalfToOneInterval ) {
    Pseudorandomizer rng;
    config.SetRegistrationInterval( 1000 );
    std::vector<double> times;
    for ( double t = 1000; t < 200000; t += 1 ) {
        At( t );
        if ( config.IsTimeForRegistration( rng ) ) {
            times.push_back( t );
        }
    }
    ASSERT_GT( times.size(), 100u );
    for ( std::size_t i = 1; i < times.size(); ++i ) {
        double const gap = times[i] - times[i - 1];
        EXPECT_GT( gap, 500 );
        EXPECT_LE( gap, 1001 );
    }
}

TEST_F( RegistrationScheduleTest, FailureFlagCountsFailures ) {
    config.SetRegistrationFailureFlag( true );
    config.SetRegistrationFailureFlag( true );
    EXPECT_EQ( config.GetRegistrationFailureCount(), 2u );
    EXPECT_TRUE( config.GetRegistrationFailureFlag() );
    config.SetRegistrationFailureFlag( false );
    EXPECT_EQ( config.GetRegistrationFailureCount(), 0u );
    EXPECT_FALSE( config.GetRegistrationFailureFlag() );
}

TEST_F( RegistrationScheduleTest, ForcedRegistrationCountsOnce ) {
    Pseudorandomizer rng;
    config.SetRegistrationInterval( 86400 );
    At( 1061 );
    ASSERT_TRUE( config.IsTimeForRegistration( rng ) );
    EXPECT_FALSE( config.IsTimeForRegistration( rng ) );
    config.ForceRegistration();
    EXPECT_TRUE( config.IsTimeForRegistration( rng ) );
    EXPECT_FALSE( config.IsTimeForRegistration( rng ) );
}

TEST_F( RegistrationScheduleTest, SendingCountsAsBlockedAfterTheThreshold ) {
    EXPECT_FALSE( config.IsSendingBlocked() );
    config.SetLastSendAttemptTime( AbsoluteTime( 1000 ) );
    At( 1009.998 );
    EXPECT_FALSE( config.IsSendingBlocked() );
    At( 1010 );
    EXPECT_TRUE( config.IsSendingBlocked() );
    // A later attempt while one is outstanding does not move the success time.
    config.SetLastSendAttemptTime( AbsoluteTime( 1010 ) );
    EXPECT_TRUE( config.IsSendingBlocked() );
    config.SetLastSendSuccessTime( AbsoluteTime( 1010 ) );
    EXPECT_FALSE( config.IsSendingBlocked() );
}

TEST_F( RegistrationScheduleTest, CacheLimitsFollowTheFreeSpace ) {
    struct Case {
        std::uint64_t available;
        std::uint64_t limit;
    };

    for ( Case const& c : { Case{ 50ull << 30, 100ull << 20 }, Case{ 0, 1ull << 20 },
                            Case{ 500ull << 20, 50ull << 20 }, Case{ 15ull << 20, 1ull << 20 } } ) {
        EXPECT_EQ( config.CalculateClientCacheLimitInBytes( c.available ), c.limit ) << c.available;
    }
    std::uint64_t const limit = config.CalculateClientCacheLimitInBytes();
    EXPECT_EQ( config.CalculateClientHotCacheLimitInBytes(), limit / 2 );
    EXPECT_EQ( config.CalculateClientFullCacheLimitInBytes(), limit - limit / 2 );
    std::vector<DownloadCacheDescriptor> const caches = config.GetClientCacheVector();
    ASSERT_EQ( caches.size(), 2u );
    EXPECT_EQ( caches[0],
               ( DownloadCacheDescriptor{ "//Cache/FullCacheFile", 1, limit - limit / 2, 0 } ) );
    EXPECT_EQ( caches[1], ( DownloadCacheDescriptor{ "//Cache/HotCacheFile", 1, limit / 2, 0 } ) );
}

TEST_F( RegistrationScheduleTest, DatabaseEpochHashIsTheLowHalfOfFNV1a64 ) {
    config.SetDatabaseEpoch( "a" );
    EXPECT_EQ( config.GetDatabaseEpochHash(), 0x8601ec8cu );
    config.SetDatabaseEpoch( "" );
    EXPECT_EQ( config.GetDatabaseEpochHash(), 0u );
}

}  // namespace
