// BruteForceLockTest.cpp - lockout decisions over simulated time for user names and source
// addresses, ignored sources, flushing, the bound on records, diagnostics and the settings copy.

#include "Server/Core/BruteForceLock.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Network/SocketAddress.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// 2026-01-01T00:00:00 UTC on the wall clock (seconds since 2001); the monotonic clock starts
// elsewhere on purpose.
constexpr double kWallStart = 788918400.0;

class BruteForceLockTest : public ::testing::Test {
protected:
    Posix::ThreadModel m_threads;
    SimulatedClock m_clock{ AbsoluteTime( kWallStart ), MonotonicTime( 5000 ) };
    BruteForceLock m_lock{ m_threads, m_clock };

    void Advance( double seconds ) { m_clock.SleepFor( seconds ); }

    ServerDiagnosticData Diagnostics( unsigned verbosity ) {
        ServerDiagnosticData data( "API Lockout", verbosity );
        m_lock.GetDiagnostics( data );
        return data;
    }

    static std::string Value( ServerDiagnosticData const& data, std::string const& key ) {
        auto const found = data.GetValues().find( key );
        return found == data.GetValues().end() ? "<none>" : found->second.first;
    }
};

// One step of a script: wait, act on the name, then the name is locked or not.
struct Step {
    double wait;
    char action;  // 'F' failure, 'S' success, 'C' check only
    bool locked;
    unsigned repeat = 1;
};

TEST_F( BruteForceLockTest, UserLockoutOverTime ) {
    struct {
        char const* name;
        std::vector<Step> steps;
    } const cases[] = {
        { "ten failures within the reset interval lock for 600 s after the tenth",
          { { 59, 'F', false, 9 }, { 59, 'F', true }, { 599, 'C', true }, { 1, 'C', false } } },
        { "a failure during the lockout extends it from that failure",
          { { 1, 'F', false, 9 },
            { 1, 'F', true },
            { 300, 'F', true },
            { 599, 'C', true },
            { 1, 'C', false } } },
        { "a pause of the reset interval restarts the count at one",
          { { 1, 'F', false, 9 }, { 60, 'F', false }, { 1, 'F', false, 8 }, { 1, 'F', true } } },
        { "a pause just short of it does not", { { 1, 'F', false, 9 }, { 59.9, 'F', true } } },
        { "a success during the lockout unlocks at once and forgets the count",
          { { 1, 'F', false, 9 },
            { 1, 'F', true },
            { 10, 'S', false },
            { 0, 'F', false, 9 },
            { 0, 'F', true } } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        BruteForceLock lock( m_threads, m_clock );
        unsigned index = 0;
        for ( Step const& step : c.steps ) {
            for ( unsigned i = 0; i < step.repeat; ++i ) {
                SCOPED_TRACE( "step " + std::to_string( index++ ) );
                Advance( step.wait );
                if ( step.action == 'F' ) {
                    lock.RecordUserFailure( "alice" );
                } else if ( step.action == 'S' ) {
                    lock.RecordUserSuccess( "alice" );
                }
                EXPECT_EQ( step.locked, lock.IsUserLocked( "alice" ) );
            }
        }
        // Letter case matters: another name.
        EXPECT_FALSE( lock.IsUserLocked( "Alice" ) );
    }
}

TEST_F( BruteForceLockTest, AddressesShareTheirMappedFormAndLoopbackIsIgnored ) {
    m_lock.SetLimits( BruteForceLock::EntryTypeAddress, { 3, 60.0, 10.0 } );
    SocketAddress const ip4 = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 443 );
    // The same host over IPv6 as ::ffff:10.1.2.3, from another port.
    SocketAddress const mapped =
        Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203, 50000 );
    m_lock.RecordAddressFailure( ip4 );
    m_lock.RecordAddressFailure( mapped );
    EXPECT_FALSE( m_lock.IsAddressLocked( ip4 ) );
    m_lock.RecordAddressFailure( ip4 );
    EXPECT_TRUE( m_lock.IsAddressLocked( mapped ) );
    Advance( 9.5 );
    EXPECT_TRUE( m_lock.IsAddressLocked( ip4 ) );
    Advance( 0.5 );
    EXPECT_FALSE( m_lock.IsAddressLocked( ip4 ) );

    struct {
        SocketAddress address;
        bool counted;
    } const sources[] = {
        { Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 80 ), false },
        { Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 80 ), false },
        { Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xffff, 0x7f00, 0x0001, 80 ), false },
        { SocketAddress(), false },
        // Only 127.0.0.1 is loopback to the lock.
        { Posix::MakeIP4SocketAddress( 127, 0, 0, 2, 80 ), true },
        { Posix::MakeIP6SocketAddress( 0xfe80, 0, 0, 0, 0, 0, 0, 1, 80 ), true },
    };

    for ( auto const& source : sources ) {
        SCOPED_TRACE( source.address.ToString() );
        BruteForceLock lock( m_threads, m_clock );
        lock.SetLimits( BruteForceLock::EntryTypeAddress, { 3, 60.0, 10.0 } );
        for ( int i = 0; i < 5; ++i ) {
            lock.RecordAddressFailure( source.address );
        }
        EXPECT_EQ( source.counted, lock.IsAddressLocked( source.address ) );
        EXPECT_EQ( source.counted ? 1u : 0u, lock.GetAddressRecordCount() );
    }
}

TEST_F( BruteForceLockTest, EmptyUserNamesAreNeverRecorded ) {
    for ( int i = 0; i < 20; ++i ) {
        m_lock.RecordUserFailure( "" );
    }
    m_lock.RecordUserSuccess( "" );
    EXPECT_FALSE( m_lock.IsUserLocked( "" ) );
    EXPECT_EQ( 0u, m_lock.GetUserRecordCount() );
}

TEST_F( BruteForceLockTest, FlushRemovesStaleAndExpiredRecordsOnly ) {
    // Locked until 600 s after its tenth failure.
    for ( int i = 0; i < 10; ++i ) {
        m_lock.RecordUserFailure( "locked" );
    }
    // Below the limit: stale 60 s after its last failure.
    m_lock.RecordUserFailure( "pending" );
    Advance( 59 );
    EXPECT_EQ( 0u, m_lock.Flush() );
    Advance( 1 );
    EXPECT_EQ( 1u, m_lock.Flush() );
    // A record at its limit never goes stale, only its lockout ends.
    Advance( 539.5 );
    EXPECT_EQ( 0u, m_lock.Flush() );
    EXPECT_TRUE( m_lock.IsUserLocked( "locked" ) );
    Advance( 0.5 );
    EXPECT_EQ( 1u, m_lock.Flush() );
    EXPECT_EQ( 0u, m_lock.GetUserRecordCount() );
}

TEST_F( BruteForceLockTest, ZeroMaxFailuresSwitchesAKindOff ) {
    m_lock.SetLimits( BruteForceLock::EntryTypeUser, { 0, 60.0, 600.0 } );
    for ( int i = 0; i < 100; ++i ) {
        m_lock.RecordUserFailure( "bob" );
        EXPECT_FALSE( m_lock.IsUserLocked( "bob" ) );
    }
    Advance( 59 );
    EXPECT_EQ( 0u, m_lock.Flush() );
    Advance( 1 );
    EXPECT_EQ( 1u, m_lock.Flush() );
    // Addresses still count.
    SocketAddress const source = Posix::MakeIP4SocketAddress( 10, 0, 0, 9, 1 );
    for ( int i = 0; i < 100; ++i ) {
        m_lock.RecordAddressFailure( source );
    }
    EXPECT_TRUE( m_lock.IsAddressLocked( source ) );
}

TEST_F( BruteForceLockTest, ChangedLimitsApplyToExistingRecords ) {
    for ( int i = 0; i < 5; ++i ) {
        m_lock.RecordUserFailure( "carol" );
    }
    EXPECT_FALSE( m_lock.IsUserLocked( "carol" ) );
    m_lock.SetLimits( BruteForceLock::EntryTypeUser, { 5, 60.0, 600.0 } );
    EXPECT_TRUE( m_lock.IsUserLocked( "carol" ) );
    m_lock.SetLimits( BruteForceLock::EntryTypeUser, BruteForceLock::kDefaultUserLimits );
    EXPECT_FALSE( m_lock.IsUserLocked( "carol" ) );
}

TEST_F( BruteForceLockTest, RecordsBeyondTheBoundDropTheLeastRecentlyFailed ) {
    m_lock.SetRecordLimit( 3 );
    m_lock.SetLimits( BruteForceLock::EntryTypeUser, { 1, 60.0, 600.0 } );
    m_lock.SetLimits( BruteForceLock::EntryTypeAddress, { 1, 60.0, 600.0 } );
    for ( char const* name : { "a", "b", "c", "a", "d" } ) {
        Advance( 1 );
        m_lock.RecordUserFailure( name );
    }
    EXPECT_EQ( 3u, m_lock.GetUserRecordCount() );
    EXPECT_EQ( 1u, m_lock.GetDroppedUserRecordCount() );
    EXPECT_FALSE( m_lock.IsUserLocked( "b" ) );
    for ( char const* name : { "a", "c", "d" } ) {
        EXPECT_TRUE( m_lock.IsUserLocked( name ) ) << name;
    }
    for ( unsigned char host = 1; host <= 10; ++host ) {
        m_lock.RecordAddressFailure( Posix::MakeIP4SocketAddress( 10, 0, 0, host, 1 ) );
    }
    EXPECT_EQ( 3u, m_lock.GetAddressRecordCount() );
    EXPECT_TRUE( m_lock.IsAddressLocked( Posix::MakeIP4SocketAddress( 10, 0, 0, 10, 1 ) ) );
    EXPECT_FALSE( m_lock.IsAddressLocked( Posix::MakeIP4SocketAddress( 10, 0, 0, 7, 1 ) ) );

    ServerDiagnosticData const data = Diagnostics( 0 );
    EXPECT_EQ( "1", Value( data, "Dropped User Records" ) );
    EXPECT_EQ( "7", Value( data, "Dropped IP Records" ) );
}

TEST_F( BruteForceLockTest, ConcurrentCallersKeepTheBound ) {
    m_lock.SetRecordLimit( 8 );
    m_lock.SetLimits( BruteForceLock::EntryTypeUser, { 3, 60.0, 600.0 } );
    std::vector<std::thread> threads;
    for ( unsigned t = 0; t < 4; ++t ) {
        threads.emplace_back( [this, t] {
            SocketAddress const source = Posix::MakeIP4SocketAddress( 10, 0, 0, t + 1, 1 );
            for ( unsigned i = 0; i < 2000; ++i ) {
                std::string const name = "user" + std::to_string( ( t * 7 + i ) % 13 );
                m_lock.RecordUserFailure( name );
                m_lock.RecordAddressFailure( source );
                m_lock.IsUserLocked( name );
                if ( i % 5 == t ) {
                    m_lock.RecordUserSuccess( name );
                    m_lock.RecordAddressSuccess( source );
                }
                if ( t == 0 && i % 100 == 0 ) {
                    m_lock.Flush();
                    Diagnostics( 100 );
                }
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_LE( m_lock.GetUserRecordCount(), 8u );
    EXPECT_GT( m_lock.GetDroppedUserRecordCount(), 0u );
    EXPECT_EQ( 0u, m_lock.GetDroppedAddressRecordCount() );
}

TEST_F( BruteForceLockTest, DiagnosticsShowLockedRecordsWithTheirWallClockExpiry ) {
    for ( int i = 0; i < 10; ++i ) {
        m_lock.RecordUserFailure( "alice" );
    }
    m_lock.RecordUserFailure( "bob" );
    SocketAddress const source =
        Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0xffff, 0x0a01, 0x0203, 9 );
    for ( int i = 0; i < 100; ++i ) {
        m_lock.RecordAddressFailure( source );
    }
    Advance( 5 );

    ServerDiagnosticData const quiet = Diagnostics( 40 );
    std::vector<std::pair<std::string, std::string>> const expected = {
        { "Dropped IP Records", "0" },
        { "Dropped User Records", "0" },
        { "IP: 10.1.2.3", "Locked until 2026-01-01T00:00:10" },
        { "Total Locked IP Count", "1" },
        { "Total Locked User Count", "1" },
        { "User: alice", "Locked until 2026-01-01T00:10:00" },
    };
    EXPECT_EQ( expected, quiet.Entries() );

    ServerDiagnosticData const verbose = Diagnostics( 41 );
    EXPECT_EQ( "10", Value( verbose, "User: alice: Failures" ) );
    EXPECT_EQ( "1", Value( verbose, "User: bob: Failures" ) );
    EXPECT_EQ( "100", Value( verbose, "IP: 10.1.2.3: Failures" ) );
    EXPECT_EQ( "<none>", Value( verbose, "User: bob" ) );

    // Flushable records are left out.
    Advance( 60 );
    EXPECT_EQ( "<none>", Value( Diagnostics( 41 ), "User: bob: Failures" ) );
    EXPECT_EQ( "0", Value( Diagnostics( 41 ), "Total Locked IP Count" ) );
}

TEST_F( BruteForceLockTest, SettingsAreCopiedWithTheirDefaults ) {
    SettingsCache settings( m_threads );
    for ( auto const& [name, value] : std::vector<std::pair<std::string, double>>{
              { "soap_lockout_user_max_failures", 3.4 },
              { "soap_lockout_ip_seconds", 30 },
          } ) {
        settings.SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), 0,
                             false );
    }
    m_lock.RecordUserFailure( "stale" );
    Advance( 60 );
    CopyLockoutSettings( settings, m_lock );
    // The copy ends with a flush.
    EXPECT_EQ( 0u, m_lock.GetUserRecordCount() );

    BruteForceLock::Limits const user = m_lock.GetLimits( BruteForceLock::EntryTypeUser );
    EXPECT_EQ( 3u, user.maxFailures );
    EXPECT_EQ( 60.0, user.failureResetInterval.Seconds() );
    EXPECT_EQ( 600.0, user.lockoutDuration.Seconds() );
    BruteForceLock::Limits const ip = m_lock.GetLimits( BruteForceLock::EntryTypeAddress );
    EXPECT_EQ( 100u, ip.maxFailures );
    EXPECT_EQ( 60.0, ip.failureResetInterval.Seconds() );
    EXPECT_EQ( 30.0, ip.lockoutDuration.Seconds() );
}

}  // namespace
