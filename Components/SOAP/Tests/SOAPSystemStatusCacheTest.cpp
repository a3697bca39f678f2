// SOAPSystemStatusCacheTest.cpp - one row per lower-cased host name and the day window of reads.

#include <gtest/gtest.h>

#include "Foundation/IP4Address.h"
#include "Messages/RingMessages.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "SOAP/Caches/SOAPSystemStatusCache.h"

namespace {

LastReportMessage StatusReport( std::string const& host, AbsoluteTime time, unsigned computerId ) {
    ActivityCounters counters;
    counters.Set( ActivityCounters::computerID, computerId );
    counters.Set( ActivityCounters::versionParts + 3, 1234 );
    SocketAddress const address = Posix::MakeIP4SocketAddress( 10, 0, 0, 7, 52311 );
    SocketAddress const nat = Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 52311 );
    return LastReportMessage( time, ClientAddress( address, nat ), counters, MakeUTF8Text( host ), 0,
                              0x01000314, false );
}

TEST( SOAPSystemStatusCacheTest, ALaterReportReplacesTheRowOfItsHostWhateverTheCase ) {
    Posix::ThreadModel threads;
    SimulatedClock clock( AbsoluteTime( 100 * 86400.0 ) );
    SOAPSystemStatusCache cache( threads, clock );
    cache.Update( StatusReport( "Agent", clock.Now(), 1 ) );
    cache.Update( StatusReport( "agent", clock.Now(), 2 ) );
    std::vector<ClientStatus> const rows = cache.GetClientStatusVector( 30 );
    ASSERT_EQ( rows.size(), 1u );
    EXPECT_EQ( rows[0].hostName, "agent" );
    EXPECT_EQ( rows[0].computerId, 2u );
    EXPECT_EQ( rows[0].buildNumber, 1234u );
    EXPECT_EQ( rows[0].protocolVersion, 0x01000314u );
    EXPECT_EQ( rows[0].address, IP6PortAddress( IP6Address( IP4Address( 10, 0, 0, 7 ) ), 52311 ) );
    // A client address keeps no NAT port.
    EXPECT_EQ( rows[0].natAddress, IP6PortAddress( IP6Address( IP4Address( 192, 0, 2, 7 ) ), 0 ) );
}

TEST( SOAPSystemStatusCacheTest, ReadsKeepRowsYoungerThanTheDaysOrInTheFuture ) {
    Posix::ThreadModel threads;
    SimulatedClock clock( AbsoluteTime( 100 * 86400.0 ) );
    SOAPSystemStatusCache cache( threads, clock );
    AbsoluteTime const now = clock.Now();
    cache.Update( StatusReport( "a-young", now - TimeDifference( 30 * 86400.0 - 1 ), 1 ) );
    // Exactly 30 days old is out.
    cache.Update( StatusReport( "b-old", now - TimeDifference( 30 * 86400.0 ), 2 ) );
    cache.Update( StatusReport( "c-future", now + TimeDifference( 3600 ), 3 ) );
    std::vector<ClientStatus> const rows = cache.GetClientStatusVector( 30 );
    ASSERT_EQ( rows.size(), 2u );
    EXPECT_EQ( rows[0].hostName, "a-young" );
    EXPECT_EQ( rows[1].hostName, "c-future" );
    EXPECT_EQ( cache.Size(), 3u );
}

}  // namespace
