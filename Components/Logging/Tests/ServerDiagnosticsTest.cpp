// ServerDiagnosticsTest.cpp - collecting groups and the diagnostics files in an export folder.

#include "Logging/ServerDiagnostics.h"

#include <algorithm>
#include <map>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Logging/ActivityCounters.h"
#include "Logging/DiagnosticsJSON.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

class FixedClock : public Clock {
public:
    AbsoluteTime Now() const override { return now; }

    MonotonicTime NowMonotonic() const override { return MonotonicTime(); }

    void SleepFor( TimeDifference ) const override {}

    // 2017-05-25 10:10:10 UTC
    AbsoluteTime now = Time_t_to_AbsoluteTime( 1495707010 );
};

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

std::vector<std::string> FileNames( fs::path const& folder ) {
    std::vector<std::string> names;
    for ( fs::directory_iterator it( folder ), end; it != end; ++it ) {
        names.push_back( it->path().filename().string() );
    }
    std::sort( names.begin(), names.end() );
    return names;
}

class ServerDiagnosticsTest : public ::testing::Test {
protected:
    ServerDiagnosticsTest()
        : folder( fs::temp_directory_path() / fs::unique_path( "diagfiles-%%%%%%%%" ) ) {}

    ~ServerDiagnosticsTest() override { fs::remove_all( folder ); }

    Posix::ThreadModel threads;
    FixedClock clock;
    MockAppConfig settings;
    NeverStopped stop;
    fs::path folder;
};

}  // namespace

TEST( ActivityCountersTest, NamesAndProcessWideSet ) {
    EXPECT_STREQ( "HypothesesReceived", ActivityCounters::CounterName( 0 ) );
    EXPECT_STREQ( "UsingReflectionFlag",
                  ActivityCounters::CounterName( ActivityCounters::UsingReflectionFlag ) );
    EXPECT_STREQ( "FailingAddressCount", ActivityCounters::CounterName( 30 ) );
    EXPECT_THROW( ActivityCounters::CounterName( 31 ), std::out_of_range );
    EXPECT_EQ( &TheActivityCounters(), &TheActivityCounters() );
    ActivityCounters copy;
    copy.Set( ActivityCounters::computerID, 7 );
    ActivityCounters const other( copy );
    EXPECT_EQ( 7u, other.Get( ActivityCounters::computerID ) );
}

TEST_F( ServerDiagnosticsTest, CollectionRunsHandlersInNameOrderAndSkipsFailures ) {
    ServerDiagnostics diagnostics( clock, threads, settings, 5 );
    diagnostics.RegisterHandler(
        "Network", []( ServerDiagnosticData& data ) { data.AddKeyValue( "first", 1u ); } );
    diagnostics.RegisterHandler(
        "Network", []( ServerDiagnosticData& data ) { data.AddKeyValue( "second", 2u ); } );
    diagnostics.RegisterHandler(
        "A Failing", []( ServerDiagnosticData& ) { throw DetailedException( "boom" ); } );
    diagnostics.RegisterHandler( "Empty", {} );
    diagnostics.RegisterBatchHandler( []( std::vector<ServerDiagnosticData>& out ) {
        out.emplace_back( "Batch", 0 );
        throw DetailedException( "late" );
    } );
    diagnostics.SetDataVerbosity( 9 );

    CapturedLog log( 100 );
    std::vector<ServerDiagnosticData> out( 1, ServerDiagnosticData( "Already", 0 ) );
    diagnostics.GetAllDiagnosticData( out );
    std::vector<std::string> names;
    for ( auto const& group : out ) {
        names.push_back( group.GetName() );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "Already", "Network", "Batch", "Counters" } ), names );
    EXPECT_EQ( ( std::vector<std::pair<std::string, std::string>>{ { "second", "2" } } ),
               out[1].Entries() );
    EXPECT_EQ( 9u, out[1].GetVerbosity() );
    EXPECT_TRUE( log.Contains( "Getting server diagnostics from A Failing failed: boom\n" ) );
    EXPECT_TRUE( log.Contains( "Getting server diagnostics from Empty failed: " ) );
    EXPECT_TRUE( log.Contains( "Getting server diagnostics from batch handler failed: late\n" ) );
}

TEST_F( ServerDiagnosticsTest, CountersGroupHoldsOnlyNonZeroCounters ) {
    std::vector<ServerDiagnosticData> out;
    AddDiagnosticCounters( out );
    ASSERT_EQ( 1u, out.size() );
    EXPECT_EQ( "Counters", out[0].GetName() );
    EXPECT_TRUE( out[0].GetValues().empty() );

    TheActivityCounters().Increment( ActivityCounters::AllReceived );
    out.clear();
    AddDiagnosticCounters( out );
    TheActivityCounters().Set( ActivityCounters::AllReceived, 0 );
    EXPECT_EQ( ( std::vector<std::pair<std::string, std::string>>{ { "AllReceived", "1" } } ),
               out[0].Entries() );
}

TEST_F( ServerDiagnosticsTest, FilesAreNamedByTimeWithCounterAndFolderIsCreated ) {
    ServerDiagnostics diagnostics( clock, threads, settings, 0 );
    fs::path const nested = folder / "a" / "b";
    for ( int i = 0; i < 3; ++i ) {
        diagnostics.WriteDiagnosticDataToDisk( stop, nested.string(), "json",
                                               TimeDifference( 7 * 86400.0 ),
                                               SerializeServerDiagnosticsAsJSON );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "diagnostics_2017-05-25 101010 +0000.0.json",
                                           "diagnostics_2017-05-25 101010 +0000.1.json",
                                           "diagnostics_2017-05-25 101010 +0000.json" } ),
               FileNames( nested ) );
    fs::ifstream in( nested / "diagnostics_2017-05-25 101010 +0000.json" );
    std::string const text( ( std::istreambuf_iterator<char>( in ) ),
                            std::istreambuf_iterator<char>() );
    EXPECT_NE( std::string::npos, text.find( "\"Counters\" : []" ) ) << text;
}

TEST_F( ServerDiagnosticsTest, LinksAtTheFileNamesAreNeverFollowed ) {
    fs::create_directories( folder / "elsewhere" );
    fs::path const missing = folder / "elsewhere" / "missing";
    fs::path const kept = folder / "elsewhere" / "kept";
    fs::ofstream( kept ) << "kept";
    std::string const stem = "diagnostics_2017-05-25 101010 +0000";
    fs::create_symlink( missing, folder / ( stem + ".json" ) );
    fs::create_symlink( kept, folder / ( stem + ".0.json" ) );

    ServerDiagnostics diagnostics( clock, threads, settings, 0 );
    diagnostics.WriteDiagnosticDataToDisk( stop, folder.string(), "json",
                                           TimeDifference( 7 * 86400.0 ),
                                           SerializeServerDiagnosticsAsJSON );
    EXPECT_FALSE( fs::exists( fs::symlink_status( missing ) ) );
    fs::ifstream in( kept );
    std::string content;
    in >> content;
    EXPECT_EQ( "kept", content );
    EXPECT_TRUE( fs::is_regular_file( fs::symlink_status( folder / ( stem + ".1.json" ) ) ) );
    EXPECT_GT( fs::file_size( folder / ( stem + ".1.json" ) ), 0u );
}

TEST_F( ServerDiagnosticsTest, CleaningRemovesOnlyExpiredDiagnosticsFiles ) {
    fs::create_directories( folder );
    std::time_t const old = AbsoluteTime_to_time_t( clock.now ) - 10 * 86400;
    for ( char const* name : { "diagnostics_old.json", "report.csv", "diagnostics_new.json" } ) {
        fs::ofstream( folder / name ) << "x";
    }
    fs::create_directory( folder / "diagnostics_dir" );
    fs::last_write_time( folder / "diagnostics_old.json", old );
    fs::last_write_time( folder / "report.csv", old );
    fs::last_write_time( folder / "diagnostics_dir", old );
    fs::last_write_time( folder / "diagnostics_new.json", AbsoluteTime_to_time_t( clock.now ) );

    ServerDiagnostics diagnostics( clock, threads, settings, 0 );
    diagnostics.WriteDiagnosticDataToDisk( stop, folder.string(), "json",
                                           TimeDifference( 7 * 86400.0 ),
                                           SerializeServerDiagnosticsAsJSON );
    EXPECT_EQ(
        ( std::vector<std::string>{ "diagnostics_2017-05-25 101010 +0000.json", "diagnostics_dir",
                                    "diagnostics_new.json", "report.csv" } ),
        FileNames( folder ) );
}

TEST_F( ServerDiagnosticsTest, WritingFailuresAreLoggedAndCleaningStillRuns ) {
    ServerDiagnostics diagnostics( clock, threads, settings, 0 );
    fs::create_directories( folder );
    CapturedLog log( 100 );

    // A serializer that fails half way leaves its partial file.
    diagnostics.WriteDiagnosticDataToDisk(
        stop, folder.string(), "txt", TimeDifference( 86400.0 ),
        []( fs::basic_ofstream<char>& stream, std::vector<ServerDiagnosticData> const& ) {
            stream << "partial";
            throw DetailedException( "serializer broke" );
        } );
    EXPECT_TRUE( log.Contains( "Writing server diagnostics to disk failed.  Storage folder: " +
                               folder.string() + " Error: serializer broke\n" ) );
    fs::ifstream in( folder / "diagnostics_2017-05-25 101010 +0000.txt" );
    std::string content;
    in >> content;
    EXPECT_EQ( "partial", content );

    // A folder path naming a regular file cannot take a file; the failure is logged.
    fs::path const file = folder / "plain";
    fs::ofstream( file ) << "x";
    log.Clear();
    diagnostics.WriteDiagnosticDataToDisk( stop, file.string(), "json", TimeDifference( 86400.0 ),
                                           SerializeServerDiagnosticsAsJSON );
    EXPECT_TRUE( log.Contains( "Writing server diagnostics to disk failed.  Storage folder: " +
                               file.string() ) );
    EXPECT_TRUE( log.Contains(
        "Cleaning server diagnostics export folder failed. Storage folder: " + file.string() ) );
}
