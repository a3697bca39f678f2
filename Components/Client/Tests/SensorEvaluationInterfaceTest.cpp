// SensorEvaluationInterfaceTest.cpp - the sensor set and its hashes, evaluation with quarantine,
// reporting of values, the execution line and the id-range helpers.

#include "Client/Sensors/SensorEvaluationInterface.h"

#include <limits>
#include <mutex>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorThread.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

using namespace SensorTest;

namespace {

constexpr unsigned TOP = std::numeric_limits<unsigned>::max();

class RecordingReporter : public SensorReporter {
public:
    void Report( std::vector<ObservationReport> const& reports ) override {
        batches.push_back( reports );
    }

    std::vector<std::vector<ObservationReport>> batches;
};

// The platform part answers with the result the test sets.
class ScriptedEvaluator : public SensorEvaluationInterface {
public:
    using SensorEvaluationInterface::SensorEvaluationInterface;

    SensorEvaluationResult DoEvaluateSensor( SensorEvaluationData const&,
                                             unsigned,
                                             SensorEvaluationMode ) override {
        ++runs;
        return next;
    }

    SensorEvaluationResult next = SensorEvaluationResult::Ok( { "a" }, {} );
    int runs = 0;
};

class SensorEvaluationInterfaceTest : public ::testing::Test {
protected:
    SensorEvaluationData Add( std::string const& name,
                              std::uint32_t id = 0,
                              std::uint32_t type = 7 ) {
        SensorEvaluationData sensor = Sensor( name, "echo " + name, id, type );
        evaluator.AddSensor( sensor );
        return sensor;
    }

    std::vector<ObservationReport> Report( SensorEvaluationData const& sensor,
                                           std::vector<std::string> const& strings,
                                           std::vector<unsigned> const& nodes = { 7 } ) {
        evaluator.ReportSensorResults(
            sensor, strings, sensorInterface,
            Range<unsigned const*>( nodes.data(), nodes.data() + nodes.size() ),
            AbsoluteTime( 1000 ) );
        return reporter.batches.back();
    }

    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 5000 ) };
    SensorDatabase database{ ":memory:" };
    ScriptedEvaluator evaluator{ threadModel, clock, database, 5, false };
    RecordingReporter reporter;
    SensorInterface sensorInterface{ &reporter, nullptr, nullptr, nullptr };
};

}  // namespace

TEST_F( SensorEvaluationInterfaceTest, SensorsAreHandedOutOnlyAfterSync ) {
    SensorEvaluationData const sensor = Add( "Disk" );
    SensorEvaluationData out;
    EXPECT_FALSE( evaluator.GetSensorToEvaluate( out, sensor.what_hash ) );
    EXPECT_EQ( "", out.name );
    evaluator.SetSyncCompletedFlag( true );
    EXPECT_TRUE( evaluator.GetSensorToEvaluate( out, sensor.what_hash ) );
    EXPECT_EQ( "Disk", out.name );
    EXPECT_FALSE( evaluator.GetSensorToEvaluate( out, sensor.what_hash + 1 ) );
}

TEST_F( SensorEvaluationInterfaceTest, IdenticalSensorsAreNotStoredAgainAndHashesFollowTheSet ) {
    // No sensors: the hash of four zero buckets.
    EXPECT_EQ( HashedString::CalculateHash( "0|0|0|0|" ), evaluator.GetSuperHash() );
    SensorEvaluationData const sensor = Add( "Disk" );
    unsigned const withDisk = evaluator.GetSuperHash();
    EXPECT_NE( HashedString::CalculateHash( "0|0|0|0|" ), withDisk );
    CapturedLog log;
    EXPECT_FALSE( evaluator.AddSensor( sensor ) );
    EXPECT_TRUE(
        log.Contains( "Name hash " + std::to_string( sensor.what_hash ) +
                      " found, matching contenthash=" + std::to_string( sensor.content_hash ) ) );
    EXPECT_EQ( withDisk, evaluator.GetSuperHash() );

    SensorEvaluationData changed = Sensor( "Disk", "echo other" );
    EXPECT_TRUE( evaluator.AddSensor( changed ) );
    EXPECT_TRUE( log.Contains( "found, mis-matching newcontenthash=" ) );
    EXPECT_NE( withDisk, evaluator.GetSuperHash() );
    EXPECT_EQ( evaluator.GetSuperHash(), evaluator.GetSuperHashNoTemp() );

    // A temporary sensor counts in one super hash only.
    evaluator.AddSensor( TempSensor( changed, "tempsensor_x", "1" ) );
    EXPECT_NE( evaluator.GetSuperHash(), evaluator.GetSuperHashNoTemp() );
}

TEST_F( SensorEvaluationInterfaceTest, RangeDeletes ) {
    struct Case {
        unsigned low, high;
        bool changed;
        std::size_t left;
    } const cases[] = {
        { 0, TOP, true, 0 },                       // the top of the id space included
        { 5, 6, false, 4 },                        // nothing strictly between
        { TOP, 10, false, 4 },                     // refused at once
        { 3, 0, false, 4 },    { 0, 5, true, 3 },  // from the bottom
        { 5, TOP, true, 2 },                       // id 4294967295 and 10
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.low ) + " " + std::to_string( c.high ) );
        evaluator.Clear();
        for ( unsigned id : { 1u, 5u, 10u, TOP } ) {
            Add( "S" + std::to_string( id ), id );
        }
        EXPECT_EQ( c.changed, evaluator.DeleteSensorsBetween( c.low, c.high ) );
        EXPECT_EQ( c.left, evaluator.GetCopyOfAllSensors().size() );
    }
}

TEST_F( SensorEvaluationInterfaceTest, MaxAgeWindowsAndBucketHashes ) {
    struct Case {
        double period, maxAge;
    } const cases[] = { { 60, 360 }, { 600, 900 }, { 86400, 90000 }, { 0, 300 } };

    for ( Case const& c : cases ) {
        SensorEvaluationData sensor( "P" + std::to_string( c.period ), "echo", false, false, false,
                                     false, TimeDifference( c.period ), 7, 1, 0, 0, 0 );
        sensor.SetContentHash();
        evaluator.AddSensor( sensor );
        EXPECT_EQ( c.maxAge, evaluator.GetDefaultMaxAge( sensor.what_hash ).Seconds() );
    }
    EXPECT_EQ( 1, evaluator.GetDefaultMaxAge( 12345 ).Seconds() );

    evaluator.Clear();
    SensorEvaluationData const one = Add( "One", 77 );
    Add( "Top", TOP );
    EXPECT_EQ( one.content_hash, evaluator.CalculateBucketHashNoTemp( 0, 0 ) );
    EXPECT_EQ( 0u, evaluator.CalculateBucketHashNoTemp( 0, 77 ) );
    EXPECT_EQ( one.content_hash, evaluator.CalculateBucketHashNoTemp( 77, 78 ) );
}

TEST_F( SensorEvaluationInterfaceTest, TimeOutsQuarantineAndQuarantinedSensorsReportAnError ) {
    SensorEvaluationData const sensor = Add( "Slow" );
    std::vector<unsigned> const nodes{ 1 };
    Range<unsigned const*> const range( nodes.data(), nodes.data() + 1 );
    evaluator.next = SensorEvaluationResult::Timeout( {} );
    evaluator.EvaluateAndReport( sensor, sensorInterface, range, AbsoluteTime( 1 ) );
    // Quarantined although the switch is off, and the sensor still runs.
    ASSERT_EQ( 1u, evaluator.GetQuarantinedSensors().size() );
    EXPECT_EQ( "Sensor evaluation timed out", evaluator.GetQuarantinedSensors()[0].reason );
    EXPECT_EQ( "KRV-Error: Sensor evaluation timed out",
               reporter.batches.back()[0].strings.begin()->value.String() );
    evaluator.next = SensorEvaluationResult::Ok( { "fine" }, {} );
    EXPECT_EQ( SensorEvaluationResult::ResultStatusType::Ok,
               evaluator.EvaluateSensor( sensor, 0, SensorEvaluationMode::Normal ).ResultStatus() );
    EXPECT_EQ( 2, evaluator.runs );

    {
        CapturedLog log;
        evaluator.SetEnableQuarantine( true );
        evaluator.SetEnableQuarantine( true );
        EXPECT_EQ( 1u, log.Statements().size() );
        EXPECT_TRUE( log.Contains( "Sensor quarantine enabled" ) );
    }
    evaluator.EvaluateAndReport( sensor, sensorInterface, range, AbsoluteTime( 2 ) );
    EXPECT_EQ( 2, evaluator.runs );
    EXPECT_EQ( "KRV-Error: The sensor is quarantined",
               reporter.batches.back()[0].strings.begin()->value.String() );
    EXPECT_EQ( 1u, evaluator.GetQuarantinedSensors().size() );
    EXPECT_EQ( "Sensor evaluation timed out", evaluator.GetQuarantinedSensors()[0].reason );
    // Only real runs reach the history.
    EXPECT_EQ( 2u, evaluator.GetSensorHistory( 10 ).size() );
}

TEST_F( SensorEvaluationInterfaceTest, ValuesFoldWithCaseAndDuplicates ) {
    struct Case {
        bool ignoreCase, keepDuplicates;
        std::vector<std::string> strings;
        std::size_t values, texts;
        std::string firstText;
    } const cases[] = {
        { true, false, { "abc", "ABC", "Abc" }, 1, 1, "abc" },
        { true, true, { "abc", "ABC", "Abc" }, 3, 1, "abc" },
        { false, false, { "abc", "ABC", "abc" }, 2, 2, "" },
        { false, true, { "x", "x" }, 2, 1, "x" },
        { false, false, {}, 0, 0, "" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.strings.size() );
        SensorEvaluationData sensor = Sensor( "V" );
        sensor.ignore_case_flag = c.ignoreCase;
        sensor.keep_duplicates_flag = c.keepDuplicates;
        std::vector<ObservationReport> const reports = Report( sensor, c.strings );
        ASSERT_EQ( 1u, reports.size() );
        ASSERT_EQ( 1u, reports[0].observations.size() );
        auto const& values = reports[0].observations[0].values;
        EXPECT_EQ( c.values, values.size() );
        EXPECT_EQ( c.texts, reports[0].strings.size() );
        if ( c.ignoreCase ) {
            for ( auto const& value : values ) {
                EXPECT_EQ( HashedString::CalculateHash( "abc" ), value.hash );
            }
        }
        if ( !c.firstText.empty() ) {
            EXPECT_EQ( c.firstText, reports[0].strings.begin()->value.String() );
        }
    }
    EXPECT_EQ(
        1000,
        evaluator.GetSensorEvaluationTime( Sensor( "V" ).what_hash, AbsoluteTime( 0 ) ).Seconds() );
}

TEST_F( SensorEvaluationInterfaceTest, ReportsPerNodeWithTheirWindows ) {
    SensorEvaluationData sensor = Sensor( "W" );
    sensor.period = TimeDifference( 0 );
    std::vector<ObservationReport> const reports = Report( sensor, { "v" }, { 3, 9 } );
    ASSERT_EQ( 2u, reports.size() );
    EXPECT_EQ( 3u, reports[0].nodeAddress );
    EXPECT_EQ( 9u, reports[1].nodeAddress );
    EXPECT_EQ( reports[0].observations, reports[1].observations );
    EXPECT_EQ( reports[0].strings, reports[1].strings );
    EXPECT_EQ( 700, reports[0].observations[0].validity.start.Seconds() );
    EXPECT_EQ( 1300, reports[0].observations[0].validity.end.Seconds() );
    EXPECT_EQ( 2592000, reports[0].longevity.age.start.Seconds() );
    EXPECT_FALSE( reports[0].stringsReported );
    EXPECT_TRUE( Report( sensor, { "v" }, {} ).empty() );
}

TEST_F( SensorEvaluationInterfaceTest, MultiPlatformNamesReportUnderTheBaseName ) {
    struct Case {
        std::string name;
        std::uint32_t type;
        std::string reported;
    } const cases[] = {
        { "Linux:Disk", 6, "Disk" },
        { "Disk (L)", 6, "Disk" },
        { "Multi:Disk", 6, "Disk" },
        { "Linux:Disk", 7, "Linux:Disk" },  // another type keeps its name
        { "Linux:D", 6, "D" },              // one character after the prefix
        { "Multi:", 6, "Multi:" },          // the prefix alone
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        SensorEvaluationData const sensor = Sensor( c.name, "echo", 0, c.type );
        ObservationReport const report = Report( sensor, { "v" } )[0];
        EXPECT_EQ( c.reported, report.sensor.String() );
        EXPECT_EQ(
            c.reported == c.name ? sensor.what_hash : HashedString::CalculateHash( c.reported ),
            report.sensor.GetHash() );
    }
}

TEST_F( SensorEvaluationInterfaceTest, ExecutionLineOfATemporarySensor ) {
    ScriptedEvaluator logging{ threadModel, clock, database, 5, true };
    SensorEvaluationData source = Sensor( "Files", "ls ||A|| ||B||" );
    SensorEvaluationData temp = source;
    temp.SubstituteParameters( { { "||A||", "x" }, { "||B||", "y" } }, "tempsensor_f",
                               source.what_hash );
    logging.next = SensorEvaluationResult::Failure( "broken", {} );
    CapturedLog log;
    logging.LogSensorExecution( temp, logging.next );
    auto const statements = log.Statements();
    ASSERT_EQ( 2u, statements.size() );
    EXPECT_EQ( LogName::SensorHistory, statements[0].name );
    std::string const& line = statements[0].text;
    EXPECT_NE( std::string::npos, line.find( "tempsensor_f [Files] {" ) ) << line;
    EXPECT_NE( std::string::npos, line.find( "\"error\":\"broken\"" ) ) << line;
    EXPECT_NE( std::string::npos, line.find( "\"parameters\":{\"||A||\":\"x\",\"||B||\":\"y\"}" ) )
        << line;
    EXPECT_EQ( std::string::npos, line.find( "\"strings\"" ) ) << line;
}

TEST( SensorIdRangeTest, ListsCountsAndHashesRanges ) {
    SensorEvaluationInterface::SensorMap sensors;
    unsigned before = 1, after = 1;
    std::vector<unsigned> ids;
    SensorEvaluationInterface::GetCopyOfSensorHashesInRange( sensors, 0, 0, before, after, ids );
    EXPECT_EQ( 0u, before );
    EXPECT_EQ( TOP, after );
    EXPECT_EQ( 0u, SensorEvaluationInterface::CalculateBucketHashNoTemp( sensors, 0, 0 ) );

    for ( unsigned id : { 5u, 10u, 20u, TOP } ) {
        sensors[id] = Sensor( "S" + std::to_string( id ), "echo", id );
    }
    SensorEvaluationInterface::GetCopyOfSensorHashesInRange( sensors, 10, 20, before, after, ids );
    EXPECT_EQ( ( std::vector<unsigned>{ 10 } ), ids );
    EXPECT_EQ( 5u, before );
    EXPECT_EQ( 20u, after );
    EXPECT_EQ( 1u, SensorEvaluationInterface::NumberOfSensorsInRange( sensors, 10, 20 ) );
    EXPECT_EQ( 0u, SensorEvaluationInterface::NumberOfSensorsInRange( sensors, 30, 20 ) );
    // To the end: the count takes id 4294967295, the listing does not.
    EXPECT_EQ( 4u, SensorEvaluationInterface::NumberOfSensorsInRange( sensors, 0, 0 ) );
    ids.clear();
    SensorEvaluationInterface::GetCopyOfSensorHashesInRange( sensors, 0, 0, before, after, ids );
    EXPECT_EQ( ( std::vector<unsigned>{ 5, 10, 20 } ), ids );
    EXPECT_EQ( TOP, after );

    // A temporary sensor between stored ones is neither listed nor a neighbour.
    SensorEvaluationData temp = TempSensor( sensors[10], "tempsensor_t", "v" );
    sensors[15] = temp;
    std::vector<SensorEvaluationData> copies;
    SensorEvaluationInterface::GetCopyOfSensorsInRangeNoTemp( sensors, 11, 20, before, after,
                                                              copies );
    EXPECT_TRUE( copies.empty() );
    EXPECT_EQ( 10u, before );
    EXPECT_EQ( 20u, after );
    EXPECT_EQ( 1u, SensorEvaluationInterface::NumberOfSensorsInRangeNoTemp( sensors, 10, 16 ) );
    EXPECT_EQ(
        SensorHashSet::MakeHashOfHashes( { sensors[5].content_hash, sensors[10].content_hash } ),
        SensorEvaluationInterface::CalculateBucketHashNoTemp( sensors, 0, 16 ) );
}
