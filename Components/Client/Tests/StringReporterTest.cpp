// StringReporterTest.cpp - the string reporter over a real SQLite file: forwarding and reporting
// by hop count, texts refused when their hash is false, retries, saving, cleaning and the reset.

#include "Client/Questions/StringReporter.h"

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/ObservationHistoryCollection.h"
#include "Client/Questions/Observations.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

// The node output's shape: every message sent on either road is kept.
struct RecordingOutput {
    template <typename T>
    void SendReport( T const& message ) {
        reports.push_back( message );
    }

    template <typename T>
    void SendControlToPeerOnly( T const& message, bool& noPeer, bool back ) {
        EXPECT_FALSE( back );
        noPeer = !hasPeer;
        if ( hasPeer ) {
            controls.push_back( message );
        }
    }

    bool hasPeer = true;
    std::vector<StringHashMessage> reports;
    std::vector<StringHashMessage> controls;
};

StringHashMessage Text( std::string const& text, std::uint32_t ttl, bool tryReport = false ) {
    std::uint32_t const hash = HashedString::Hash( text );
    return StringHashMessage( hash, text, hash, 99, ttl, tryReport, false );
}

struct StringReporterTest : ::testing::Test {
    std::string folder = MakeFolder();
    std::string path = folder + "/reported_strings.db";
    SimulatedClock clock{ AbsoluteTime( 1.7e9 ), MonotonicTime( 1000 ) };
    std::unique_ptr<StringReporterDatabase> database = StringReporterDatabase::New( path );
    RecordingOutput output;

    ~StringReporterTest() override { boost::filesystem::remove_all( folder ); }

    static std::string MakeFolder() {
        char name[] = "/tmp/StringReporterTest.XXXXXX";
        return mkdtemp( name );
    }

    std::size_t Rows() {
        std::vector<StringReporterDatabase::Key> keys;
        for ( std::uint32_t what : { 5u, 99u } ) {
            for ( char const* text : { "alpha", "beta", "gamma", "sensor" } ) {
                keys.push_back( { what, HashedString::Hash( text ) } );
            }
        }
        return database->LookupAll( keys ).size();
    }
};

TEST_F( StringReporterTest, TextsFromThePreviousPeerAreForwardedOrReportedByHopCount ) {
    struct Case {
        char const* name;
        StringHashMessage message;
        bool hasPeer;
        bool known;
        std::vector<std::uint32_t> reportedTTLs;
        std::vector<std::uint32_t> forwardedTTLs;
    } const cases[] = {
        { "last hop", Text( "alpha", 0 ), true, false, { 0 }, {} },
        { "hops left", Text( "alpha", 5 ), true, false, {}, { 4 } },
        // With no peer the text is reported with its hop count unreduced.
        { "no peer", Text( "alpha", 5 ), false, false, { 5 }, {} },
        { "known", Text( "alpha", 5 ), true, true, {}, {} },
        { "try report", Text( "alpha", 5, true ), true, true, { 5 }, {} },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        database->EpochReset();
        StringReporter reporter( clock, *database );
        if ( c.known ) {
            std::uint32_t const hash = HashedString::Hash( "alpha" );
            database->Update( { { StringReporter::Key{ 99, hash }, clock.Now() - 3600 } } );
        }
        output = RecordingOutput();
        output.hasPeer = c.hasPeer;
        reporter.ProcessStringReport( c.message, output );
        std::vector<std::uint32_t> reported;
        std::vector<std::uint32_t> forwarded;
        for ( StringHashMessage const& m : output.reports ) {
            reported.push_back( m.ttl );
            EXPECT_EQ( m.text, "alpha" );
        }
        for ( StringHashMessage const& m : output.controls ) {
            forwarded.push_back( m.ttl );
        }
        EXPECT_EQ( reported, c.reportedTTLs );
        EXPECT_EQ( forwarded, c.forwardedTTLs );
        // Known or not, the pair's last activity is now.
        EXPECT_EQ( reporter.ReportedForTesting().at( { 99, c.message.stringHash } ), clock.Now() );
    }
}

TEST_F( StringReporterTest, ATextThatDoesNotMatchItsHashIsRefused ) {
    StringReporter reporter( clock, *database );
    StringHashMessage forged = Text( "alpha", 0 );
    forged.text = "beta";
    CapturedLog log;
    reporter.ProcessStringReport( forged, output );
    EXPECT_TRUE( output.reports.empty() );
    EXPECT_TRUE( output.controls.empty() );
    EXPECT_TRUE( reporter.ReportedForTesting().empty() );
    EXPECT_TRUE( log.Contains( "Dropping string whose text does not match its hash: " ) );

    // A case-insensitive hash with the text as written is genuine.
    StringHashMessage folded = Text( "Alpha", 0 );
    folded.stringHash = HashedString::HashWithCaseFlag( "Alpha", true );
    folded.parentHash = folded.stringHash;
    reporter.ProcessStringReport( folded, output );
    EXPECT_EQ( output.reports.size(), 1u );
}

TEST_F( StringReporterTest, NewObservationsSendOnlyTheTextsNotSeenBefore ) {
    std::uint32_t const sensor = HashedString::Hash( "sensor" );
    ObservationReport report( 1, HashedString( sensor, "sensor" ), {}, false );
    for ( char const* text : { "alpha", "beta" } ) {
        report.strings.insert(
            ObservedValue{ HashedString( HashedString::Hash( text ), text ), {} } );
    }
    ObservationReport quiet( 1, HashedString( 5, "quiet" ), {}, true );
    quiet.strings.insert(
        ObservedValue{ HashedString( HashedString::Hash( "gamma" ), "gamma" ), {} } );
    database->Update(
        { { StringReporter::Key{ sensor, HashedString::Hash( "beta" ) }, clock.Now() - 60 } } );

    StringReporter reporter( clock, *database );
    reporter.ReportStrings( { report, quiet }, 7, output );
    ASSERT_EQ( output.controls.size(), 2u );
    EXPECT_EQ( output.controls[0].text, "sensor" );
    EXPECT_EQ( output.controls[0].whatHash, sensor );
    EXPECT_EQ( output.controls[1].text, "alpha" );
    EXPECT_EQ( output.controls[1].ttl, 6u );
    EXPECT_EQ( output.controls[1].parentHash, output.controls[1].stringHash );

    // Saved, the pairs survive a restart: nothing is sent again.
    reporter.Save();
    StringReporter restarted( clock, *database );
    output = RecordingOutput();
    restarted.ReportStrings( { report }, 7, output );
    EXPECT_TRUE( output.controls.empty() );
    EXPECT_TRUE( output.reports.empty() );
}

TEST_F( StringReporterTest, RetriesAreAnsweredFromTheObservationsOncePerInterval ) {
    std::uint32_t const sensor = 5;
    std::uint32_t const alpha = HashedString::Hash( "alpha" );
    ObservationHistoryCollection observations;
    ObservationReport report(
        1, HashedString( sensor, "sensor" ),
        ObservationLongevity{ { TimeDifference( 1e6 ), TimeDifference( 1e6 ) }, { 100, 100 } },
        false );
    Observation observation{ { clock.Now() - 10, clock.Now() - 10 },
                             { clock.Now() - 100, clock.Now() + 100 },
                             { { alpha, 1.0 } } };
    report.observations.push_back( observation );
    report.strings.insert( ObservedValue{ HashedString( alpha, "alpha" ), {} } );
    observations.InsertBySwapping( report );

    StringReporter reporter( clock, *database );
    StringRetryMessage retry;
    retry.first = { { EventID{ sensor, alpha }, 0 } };
    retry.second = { { EventID{ 1, 2 }, 0 } };
    EXPECT_FALSE( reporter.ProcessStringRetry( observations, output, retry ) );
    ASSERT_EQ( output.reports.size(), 1u );
    EXPECT_TRUE( output.reports[0].tryReport );
    EXPECT_EQ( output.reports[0].ttl, 10u );
    EXPECT_EQ( output.reports[0].parentHash, 0u );
    // All answered: the message is left as it came.
    EXPECT_EQ( retry.second.size(), 1u );

    // Within 15 minutes the same pair is not sent again; unknown pairs travel on.
    clock.SleepFor( 600 );
    retry.first = { { EventID{ sensor, alpha }, 0 }, { EventID{ sensor, 4 }, 0 } };
    EXPECT_TRUE( reporter.ProcessStringRetry( observations, output, retry ) );
    EXPECT_EQ( output.reports.size(), 1u );
    EXPECT_EQ( retry.first.size(), 2u );
    EXPECT_TRUE( retry.second.empty() );

    clock.SleepFor( 301 );
    retry.first = { { EventID{ sensor, alpha }, 0 } };
    EXPECT_FALSE( reporter.ProcessStringRetry( observations, output, retry ) );
    EXPECT_EQ( output.reports.size(), 2u );
}

TEST_F( StringReporterTest, CleanAndEpochReset ) {
    StringReporter reporter( clock, *database );
    reporter.ProcessStringReport( Text( "alpha", 0 ), output );
    reporter.Save();
    // A row and an entry from the future, and a row past the maximum age.
    database->Update(
        { { StringReporter::Key{ 99, HashedString::Hash( "beta" ) }, clock.Now() + 3600 },
          { StringReporter::Key{ 99, HashedString::Hash( "gamma" ) },
            clock.Now() - TimeDifference( 8 * 86400 ) } } );
    reporter.ProcessStringReport( Text( "beta", 0 ), output );
    EXPECT_EQ( Rows(), 3u );

    reporter.Clean();
    EXPECT_EQ( Rows(), 1u );
    EXPECT_EQ( reporter.ReportedForTesting().size(), 2u );

    reporter.EpochReset();
    EXPECT_EQ( Rows(), 0u );
    EXPECT_TRUE( reporter.ReportedForTesting().empty() );
    output = RecordingOutput();
    reporter.ProcessStringReport( Text( "alpha", 0 ), output );
    EXPECT_EQ( output.reports.size(), 1u );
}

}  // namespace
