// SOAPSystemStatusCacheTest.cpp - one row per lower-cased host name, the day window of reads,
// the active count and the status file.

#include "SOAP/Caches/SOAPSystemStatusCache.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/IP4Address.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/RingMessages.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Runtime/StopEvent.h"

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

// A registration exactly the maximum age old is still active.
TEST( SOAPSystemStatusCacheTest, TheSystemCountHoldsTheRowsWithinTheMaximumRegistrationAge ) {
    Posix::ThreadModel threads;
    SimulatedClock clock( AbsoluteTime( 100 * 86400.0 ) );
    SOAPSystemStatusCache cache( threads, clock );
    EXPECT_TRUE( cache.IsLoaded() );
    AbsoluteTime const now = clock.Now();
    cache.Update( StatusReport( "at-the-limit", now - TimeDifference( 180 ), 1 ) );
    cache.Update( StatusReport( "beyond", now - TimeDifference( 181 ), 2 ) );
    cache.Update( StatusReport( "future", now + TimeDifference( 60 ), 3 ) );
    cache.SetMaxRegistrationAge( TimeDifference( 180.9 ) );
    EXPECT_EQ( cache.GetMaxRegistrationAgeSeconds(), 180 );
    ServerDiagnosticData data;
    cache.GetDiagnostics( data );
    EXPECT_EQ( data.Entries(),
               ( std::vector<std::pair<std::string, std::string>>{ { "System Count", "2" } } ) );
}

TEST( SOAPSystemStatusCacheTest, SaveWritesTheRowsThroughATemporaryFileUnlessStopped ) {
    char pattern[] = "/tmp/systemstatus-XXXXXX";
    std::filesystem::path const folder = mkdtemp( pattern );
    std::string const path = ( folder / "SystemStatus.txt" ).string();
    Posix::ThreadModel threads;
    SimulatedClock clock( AbsoluteTime( 100 * 86400.0 ) );
    StopEvent stop;
    SOAPSystemStatusCache cache( threads, clock, path, stop );
    auto const read = [&path] {
        std::ifstream in( path );
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    };

    // An empty table: the count line holds 0 and the closing line follows at once.
    cache.Save();
    std::string const empty = read();
    EXPECT_NE( empty.find( std::string( 19, ' ' ) + "0 { \n} \n" ), std::string::npos ) << empty;
    cache.Update( StatusReport( "Agent-B", clock.Now(), 7 ) );
    cache.Update( StatusReport( "agent-a", clock.Now(), 8 ) );
    cache.Save();
    std::string const saved = read();
    EXPECT_NE( saved.find( std::string( 19, ' ' ) + "2 { \n" ), std::string::npos ) << saved;
    // In key order, each on a line of its own.
    std::size_t const a = saved.find( "\"agent-a\"" );
    std::size_t const b = saved.find( "\"agent-b\"" );
    ASSERT_NE( a, std::string::npos ) << saved;
    ASSERT_NE( b, std::string::npos ) << saved;
    EXPECT_LT( a, saved.find( '\n', a ) );
    EXPECT_LT( saved.find( '\n', a ), b );
    EXPECT_FALSE( std::filesystem::exists( path + ".tmp" ) );
    EXPECT_EQ( std::filesystem::status( path ).permissions() & std::filesystem::perms::others_all,
               std::filesystem::perms::none );

    // A link planted at the temporary name is replaced, never written through.
    std::string const victim = ( folder / "victim" ).string();
    std::ofstream( victim ) << "keep";
    std::filesystem::create_symlink( victim, path + ".tmp" );
    cache.Save();
    EXPECT_EQ( [&victim] {
        std::ifstream in( victim );
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }(), "keep" );
    EXPECT_EQ( read(), saved );

    // Nothing is saved once the server stops.
    std::filesystem::remove( path );
    stop.RequestStop();
    cache.Save();
    EXPECT_FALSE( std::filesystem::exists( path ) );
    std::filesystem::remove_all( folder );
}

}  // namespace
