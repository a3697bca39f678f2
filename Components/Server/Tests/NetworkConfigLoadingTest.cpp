// NetworkConfigLoadingTest.cpp - the ring, the estimate, the registration tunables and the
// identity counters rebuilt from the status cache.

#include <gtest/gtest.h>

#include "TestSupport/CapturedLog.h"
#include "Runtime/PeriodicJobThread.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "Server/Tests/LastReportTestSupport.h"

namespace {

class NetworkConfigLoadingTest : public RegistrationServiceTest {
protected:
    unsigned Setting( std::string const& name ) {
        return m_settings.GetUInt32SettingValue( name, 0xDEAD );
    }
};

TEST_F( NetworkConfigLoadingTest, NothingLoadsWithoutAStatusCache ) {
    Service().SetSystemStatusCache( nullptr );
    AddAgent( {} );
    Service().RunLoadConfig( m_stop );
    EXPECT_FALSE( Service().IsConfigLoaded() );
    EXPECT_EQ( m_networkConfig.GetAddressCount(), 0u );
}

TEST_F( NetworkConfigLoadingTest, RingHoldsCurrentAgentsOfThisServerKeyAndCountsTheRecentOnes ) {
    SetNumber( "max_registration_age", 10 );
    // Current and counted: younger than the max age.
    AddAgent( { .host = "current", .lastOctet = 2, .minutesAgo = 9, .computerId = 1 } );
    // Old: exactly the max age (address-list age 0).
    AddAgent( { .host = "old", .lastOctet = 3, .minutesAgo = 10, .computerId = 2 } );
    // Another server's key: not looked at, however recent.
    AddAgent( { .host = "stranger", .lastOctet = 4, .minutesAgo = 1, .computerId = 3, .keyCrc = 7 } );
    // Another protocol version is never current; with version 0 not handed on as old either.
    AddAgent( { .host = "version", .lastOctet = 5, .minutesAgo = 2, .computerId = 4, .version = 5 } );
    AddAgent( { .host = "zero", .lastOctet = 6, .minutesAgo = 1, .computerId = 5, .version = 0 } );

    Service().RunLoadConfig( m_stop );

    EXPECT_TRUE( Service().IsConfigLoaded() );
    ASSERT_EQ( m_networkConfig.GetAddressCount(), 1u );
    EXPECT_EQ( m_networkConfig.GetAddressPair( 0 ).first.Address(), AgentAddress( 2 ) );
    EXPECT_EQ( Service().GetEstimatedNodeCount(), 1u );
    EXPECT_EQ( m_networkConfig.GetGlobalNodeCount(), 1u );
    EXPECT_EQ( GetEstimatedTotal(), 1u );
    // The newest agent handed on as old is the one of another version, 2 minutes ago.
    AbsoluteTime const handed = m_clock.Now() - TimeDifference( 120 );
    EXPECT_EQ( Service().GetLastOldClientTimeForTesting(),
               unsigned( ( handed - StartOfGregorianYear( 2010 ) ).Seconds() ) );
    EXPECT_EQ( Setting( "highest_node_count" ), 10u );

    // With no record left the ring empties and the count drops, the old-client mark stays.
    unsigned const mark = Service().GetLastOldClientTimeForTesting();
    m_clock.SleepFor( TimeDifference( 31 * 86400.0 ) );
    Service().RunLoadConfig( m_stop );
    EXPECT_EQ( m_networkConfig.GetAddressCount(), 0u );
    EXPECT_EQ( Service().GetEstimatedNodeCount(), 0u );
    EXPECT_EQ( m_networkConfig.GetGlobalNodeCount(), 0u );
    EXPECT_EQ( Service().GetLastOldClientTimeForTesting(), mark );
}

TEST_F( NetworkConfigLoadingTest, IntervalAndMaxAgeFollowTheHighestNodeCountWithoutWrapping ) {
    struct {
        double highest, perSecond, intervalMinutes;
        unsigned interval, maxAge;
    } const cases[] = {
        { 600, 10, 2, 1, 4 },
        { 100000, 10, 2, 166, 251 },
        // Interval - 90 s above n minutes: n is the interval less 30 s.
        { 3000, 10, 10, 9, 16 },
        // 60 x R beyond 32 bits would wrap to 44 and give 13 minutes.
        { 600, 71582789, 2, 1, 4 },
        // An interval too large for 32 bits of seconds saturates.
        { 600, 10, 1e12, 4294967295u, 4294967295u },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.highest );
        SCOPED_TRACE( c.perSecond );
        SetNumber( "highest_node_count", c.highest );
        SetNumber( "registrations_per_second", c.perSecond );
        SetNumber( "RegistrationIntervalMinutes", c.intervalMinutes );
        SetNumber( "max_registration_age", 10 );
        // Nothing moves until registrations have gone on for longer than the interval.
        Service().SetFirstRegistrationTimeForTesting( AbsoluteTime( 0 ) );
        Service().RunLoadConfig( m_stop );
        EXPECT_EQ( Setting( "max_registration_age" ), 10u );
        Service().SetFirstRegistrationTimeForTesting( m_clock.Now() - TimeDifference( 1e14 ) );
        Service().RunLoadConfig( m_stop );
        EXPECT_EQ( Setting( "RegistrationIntervalMinutes" ), c.interval );
        EXPECT_EQ( Setting( "max_registration_age" ), c.maxAge );
    }
}

TEST_F( NetworkConfigLoadingTest, FirstLoadAloneBuildsTheIdentityCounters ) {
    // Same computer ID twice: the record that comes later keeps the ID.
    AddAgent( { .host = "a", .lastOctet = 2, .computerId = 5, .registrationCount = 3 } );
    AddAgent( { .host = "b", .lastOctet = 3, .computerId = 5, .registrationCount = 8 } );
    // No counters for the unchecked builds, a zero count or a zero ID.
    AddAgent( { .host = "c", .lastOctet = 4, .computerId = 6, .registrationCount = 4, .buildNumber = 6500 } );
    AddAgent( { .host = "d", .lastOctet = 5, .computerId = 7, .registrationCount = 0 } );
    AddAgent( { .host = "e", .lastOctet = 6, .computerId = 0, .registrationCount = 9 } );
    // Old agents get counters too.
    AddAgent( { .host = "f", .lastOctet = 7, .minutesAgo = 600, .computerId = 8, .registrationCount = 2 } );
    {
        CapturedLog log;
        Service().RunLoadConfig( m_stop );
        EXPECT_TRUE( log.Contains( "idToRegIndex contained dupe ids, oldsize=3 newSize=2" ) )
            << log.AllText();
    }
    EXPECT_EQ( Service().GetRegistrationCountForTesting( 5 ), Potential<unsigned>( 8u ) );
    EXPECT_EQ( Service().GetRegistrationCountForTesting( 8 ), Potential<unsigned>( 2u ) );
    for ( unsigned id : { 0u, 6u, 7u } ) {
        EXPECT_FALSE( Service().GetRegistrationCountForTesting( id ).Exists() ) << id;
    }
    AddAgent( { .host = "g", .lastOctet = 8, .computerId = 9, .registrationCount = 4 } );
    Service().RunLoadConfig( m_stop );
    EXPECT_FALSE( Service().GetRegistrationCountForTesting( 9 ).Exists() );
}

TEST_F( NetworkConfigLoadingTest, HubChangesOlderThanTheHubIdMaxAgeGoWithoutAnyHub ) {
    SetNumber( "hub_id_max_age", 600 );
    ClientAddress const stale( AgentAddress( 20 ), AgentAddress( 20 ) );
    ClientAddress const fresh( AgentAddress( 21 ), AgentAddress( 21 ) );
    m_networkConfig.AddNewClient( stale, m_clock.Now() - TimeDifference( 601 ) );
    m_networkConfig.AddNewClient( fresh, m_clock.Now() - TimeDifference( 599 ) );
    m_networkConfig.AddResetID( 5, m_clock.Now() - TimeDifference( 601 ) );
    Service().RunLoadConfig( m_stop );
    EXPECT_EQ( m_networkConfig.GetNodeCount( stale ), 0u );
    EXPECT_EQ( m_networkConfig.GetNodeCount( fresh ), 1u );
    EXPECT_TRUE( m_networkConfig.GetHubResetIDs( 1, m_clock.Now() ).empty() );
}

TEST_F( NetworkConfigLoadingTest, StopInsideTheLoadLeavesTheFirstLoadUndone ) {
    AddAgent( {} );
    m_stop.RequestStop();
    Service().RunLoadConfig( m_stop );
    EXPECT_FALSE( Service().IsConfigLoaded() );
}

}  // namespace
