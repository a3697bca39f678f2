// StatusRecorderTest.cpp - status records, their texts and the "[STATUS:" log lines.

#include "Logging/StatusRecorder.h"

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace {

using NaNDuration = ConversionLostNaN<unsigned int, double>;

class FixedClock : public Clock {
public:
    AbsoluteTime Now() const override { return now; }

    MonotonicTime NowMonotonic() const override { return MonotonicTime(); }

    void SleepFor( TimeDifference ) const override {}

    AbsoluteTime now{ 600000000.0 };  // 2020-01-06 10:40:00 UTC
};

// The store the recorders read, with whole-map replacement for table-driven cases.
class MapSettings : public MockAppConfig {
public:
    void Assign( std::map<std::string, unsigned int> const& values ) {
        for ( std::string const& key : GetRootKeys() ) {
            Remove( key );
        }
        for ( auto const& [key, value] : values ) {
            SetNumeric( key, value );
        }
    }
};

std::string TimeText( AbsoluteTime time ) {
    std::ostringstream text;
    text << time;
    return text.str();
}

class StatusRecorderTest : public ::testing::Test {
protected:
    Posix::ThreadModel threads;
    FixedClock clock;
    MapSettings settings;
};

}  // namespace

TEST_F( StatusRecorderTest, WhichRecordersLogAndAtWhatLevel ) {
    struct Case {
        char const* what;
        std::map<std::string, unsigned int> values;
        bool logs;
        unsigned level;
    };

    Case const cases[] = {
        { "defaults", {}, false, 0 },
        { "own key 1", { { "Logs.EnableLoadActionsStatus", 1 } }, true, 1 },
        { "own key 5 clamps to 3", { { "Logs.EnableLoadActionsStatus", 5 } }, false, 0 },
        { "mode 1 uses common level",
          { { "Logs.EnableStatusLog", 1 }, { "Logs.StatusLogVerbosityLevel", 30 } },
          true,
          30 },
        { "mode 1, own key 0 silences",
          { { "Logs.EnableStatusLog", 1 },
            { "Logs.StatusLogVerbosityLevel", 30 },
            { "Logs.EnableLoadActionsStatus", 0 } },
          false,
          0 },
        { "mode 0 wins",
          { { "Logs.EnableStatusLog", 0 }, { "Logs.EnableLoadActionsStatus", 1 } },
          false,
          0 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        settings.Assign( c.values );
        StatusRecorderConfiguration configuration( threads, settings );
        CapturedLog log( 100 );
        StatusRecorder recorder( threads, clock, "Load Actions Status", configuration );
        EXPECT_EQ( "LoadActionsStatus", recorder.GetName() );
        recorder.AddProperty( "count", 5u );
        recorder.AddMessage( "Loading" );
        auto const statements = log.Statements();
        if ( !c.logs ) {
            EXPECT_TRUE( statements.empty() );
            continue;
        }
        ASSERT_EQ( 2u, statements.size() );
        EXPECT_EQ( "[STATUS:LoadActionsStatus]: count = 5\n", statements[0].text );
        EXPECT_EQ( "[STATUS:LoadActionsStatus]: Loading\n", statements[1].text );
        EXPECT_EQ( c.level, statements[0].level );
        EXPECT_EQ( LogName::General, statements[0].name );
    }
}

TEST_F( StatusRecorderTest, SettingsReachARecorderAtItsNextRun ) {
    StatusRecorderConfiguration configuration( threads, settings );
    StatusRecorder recorder( threads, clock, "String Cache Status", configuration );
    CapturedLog log( 100 );
    settings.SetNumeric( "Logs.EnableStringCacheStatus", 1 );
    configuration.RefreshConfiguration();
    recorder.AddMessage( "before" );
    EXPECT_TRUE( log.Statements().empty() );
    recorder.NewRecord();
    recorder.AddMessage( "after" );
    EXPECT_EQ( "[STATUS:StringCacheStatus]: after\n", log.AllText() );
}

TEST_F( StatusRecorderTest, FreshRecorderHasNoStatus ) {
    StatusRecorderConfiguration configuration( threads, settings );
    StatusRecorder recorder( threads, clock, "Package File Status", configuration );
    std::string const start = TimeText( clock.now );
    EXPECT_EQ( "2020-01-06 10:40:00 +0000", start );
    EXPECT_EQ( start + " Status: <no status>", recorder.GetLatestRecordStatus() );
    EXPECT_EQ( start + " Status: <no status>\n", recorder.GetLatestRecordSummary() );
    EXPECT_EQ( 0u, recorder.GetCurrentRecord().GetDurationMS() );
}

TEST_F( StatusRecorderTest, MessagesPropertiesAndTheirTexts ) {
    StatusRecorderConfiguration configuration( threads, settings );
    StatusRecorder recorder( threads, clock, "Load Package Status", configuration );
    AbsoluteTime const start = clock.now;
    clock.now = start + TimeDifference( 1.0 );
    recorder.AddMessage( "Loading" );
    clock.now = start + TimeDifference( 2.5 );
    recorder.UpdateMessage( "Loaded 10" );
    StatusRecorder::StatusRecord record = recorder.GetCurrentRecord();
    ASSERT_EQ( 1u, record.GetProperties().size() );
    EXPECT_EQ( "Loaded 10", record.GetStatus() );
    EXPECT_EQ( clock.now, record.GetProperties()[0].time );
    EXPECT_EQ( 2500u, record.GetDurationMS() );

    clock.now = start + TimeDifference( 3.0 );
    recorder.AddProperty( "count", "5" );
    EXPECT_EQ( "count: 5", recorder.GetCurrentRecord().GetStatus() );
    std::string const expectedSummary = TimeText( start + TimeDifference( 2.5 ) ) + " Loaded 10\n" +
                                        TimeText( clock.now ) + " count: 5\n" + TimeText( start ) +
                                        " Duration: 3000ms\n";
    EXPECT_EQ( expectedSummary, recorder.GetLatestRecordSummary() );
    EXPECT_EQ(
        TimeText( clock.now ) + " Status: count: 5\n" + TimeText( start ) + " Duration: 3000ms\n",
        recorder.GetLatestRecordStatus() );
    EXPECT_EQ( expectedSummary, recorder.GetRecordSummary() );

    // A new run replaces the old one when history is not kept.
    recorder.NewRecord();
    recorder.NewRecord();
    auto const records = recorder.GetRecords();
    ASSERT_EQ( 1u, records.size() );
    EXPECT_TRUE( records[0].GetProperties().empty() );
}

TEST_F( StatusRecorderTest, UpdateWithoutEntryAddsIt ) {
    StatusRecorder::StatusRecord record( clock );
    record.UpdateMessage( "first" );
    ASSERT_EQ( 1u, record.GetProperties().size() );
    EXPECT_EQ( "first", record.GetStatus() );
}

TEST_F( StatusRecorderTest, DurationIsClampedAndNaNThrows ) {
    StatusRecorder::StatusRecord backwards( clock );
    clock.now = clock.now - TimeDifference( 10.0 );
    backwards.AddMessage( "stepped back" );
    EXPECT_EQ( 0u, backwards.GetDurationMS() );

    StatusRecorder::StatusRecord longRun( clock );
    clock.now = clock.now + TimeDifference( 5000000.0 );
    longRun.AddMessage( "done" );
    EXPECT_EQ( 4294967295u, longRun.GetDurationMS() );

    StatusRecorder::StatusRecord notANumber( clock );
    clock.now = AbsoluteTime( std::numeric_limits<double>::quiet_NaN() );
    notANumber.AddMessage( "broken" );
    EXPECT_THROW( notANumber.GetDurationMS(), NaNDuration );
    // The entry's time has no text; the line is still written, then the duration throws.
    EXPECT_THROW( notANumber.GetSummary(), NaNDuration );

    StatusRecorder::StatusRecord unclocked;
    unclocked.AddMessage( "x" );
    EXPECT_EQ( AbsoluteTime(), unclocked.GetProperties()[0].time );
    EXPECT_EQ( 0u, unclocked.GetDurationMS() );
}

TEST_F( StatusRecorderTest, ConcurrentRunsAndRefreshes ) {
    settings.SetNumeric( "Logs.EnableStatusLog", 1 );
    StatusRecorderConfiguration configuration( threads, settings );
    StatusRecorder recorder( threads, clock, "Load Sensors Status", configuration );
    CapturedLog log( 0 );
    std::thread writer( [&] {
        for ( int i = 0; i < 200; ++i ) {
            recorder.AddMessage( "m" );
            recorder.UpdateMessage( "u" );
        }
    } );
    std::thread runner( [&] {
        for ( int i = 0; i < 200; ++i ) {
            recorder.NewRecord();
            configuration.RefreshConfiguration();
        }
    } );
    for ( int i = 0; i < 200; ++i ) {
        (void)recorder.GetLatestRecordStatus();
        (void)recorder.GetRecordSummary();
    }
    writer.join();
    runner.join();
    EXPECT_EQ( 1u, recorder.GetRecords().size() );
}
