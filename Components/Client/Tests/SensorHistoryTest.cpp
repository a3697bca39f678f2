// SensorHistoryTest.cpp - recorded executions and running statistics in the sensor database.

#include <gtest/gtest.h>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEvaluationResult.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Protobuf/QueryMessage314.pb.h"

using namespace SensorTest;

namespace {

SensorEvaluationResult::Times Took( double elapsed,
                                    double user = 0,
                                    double sys = 0,
                                    std::uint64_t read = 0 ) {
    SensorEvaluationResult::Times times;
    times.elapsedTime = TimeDifference( elapsed );
    times.userTime = TimeDifference( user );
    times.sysTime = TimeDifference( sys );
    times.readBytes = read;
    return times;
}

AbsoluteTime At( std::int64_t seconds ) {
    return int64_t_to_AbsoluteTime( seconds );
}

class SensorHistoryTest : public SensorFolderTest {
protected:
    SensorDatabase m_database{ DatabasePath() };
};

}  // namespace

TEST_F( SensorHistoryTest, TwoRunsGiveCountMinimumMaximumMeanAndVariance ) {
    SensorEvaluationData const sensor = Sensor( "Timed" );
    m_database.RecordExecution(
        At( 1000 ), sensor, SensorEvaluationResult::Ok( { "a" }, Took( 0.25, 0.1, 0.05, 4096 ) ) );
    auto first = m_database.GetStatistics( sensor.what_hash );
    ASSERT_TRUE( first.Exists() );
    QueryMessage314::SensorStats const& one = first.Get().second;
    EXPECT_EQ( sensor.what_hash, one.what_hash() );
    EXPECT_EQ( 1, one.count() );
    EXPECT_DOUBLE_EQ( 250, one.real_ms_min() );
    EXPECT_DOUBLE_EQ( 250, one.real_ms_max() );
    EXPECT_DOUBLE_EQ( 250, one.real_ms_avg() );
    EXPECT_DOUBLE_EQ( 100, one.user_ms_avg() );
    EXPECT_DOUBLE_EQ( 50, one.sys_ms_avg() );
    EXPECT_DOUBLE_EQ( 4096, one.read_bytes_avg() );
    EXPECT_EQ( 0, one.real_ms_var() + one.user_ms_var() + one.read_bytes_var() );

    m_database.RecordExecution( At( 1060 ), sensor,
                                SensorEvaluationResult::Ok( {}, Took( 0.15 ) ) );
    auto second = m_database.GetStatistics( sensor.what_hash );
    ASSERT_TRUE( second.Exists() );
    QueryMessage314::SensorStats const& two = second.Get().second;
    EXPECT_EQ( At( 1060 ), second.Get().first );
    EXPECT_EQ( 2, two.count() );
    EXPECT_NEAR( 200, two.real_ms_avg(), 1e-9 );
    EXPECT_NEAR( 2500, two.real_ms_var(), 1e-6 );
    EXPECT_NEAR( 150, two.real_ms_min(), 1e-9 );
    EXPECT_NEAR( 250, two.real_ms_max(), 1e-9 );
    EXPECT_NEAR( 2048, two.read_bytes_avg(), 1e-9 );
    EXPECT_NEAR( 2048.0 * 2048.0, two.read_bytes_var(), 1e-3 );

    // An execution that took no time leaves a known minimum alone.
    m_database.RecordExecution( At( 1070 ), sensor, SensorEvaluationResult::Ok( {}, Took( 0 ) ) );
    EXPECT_NEAR( 150, m_database.GetStatistics( sensor.what_hash ).Get().second.real_ms_min(),
                 1e-9 );
    EXPECT_FALSE( m_database.GetStatistics( 4242 ).Exists() );
}

TEST_F( SensorHistoryTest, AStoredUnknownMinimumTakesTheNextElapsedTime ) {
    SensorEvaluationData const sensor = Sensor( "Old" );
    m_database.ExecuteStatement( "insert into sensor_stats values( " +
                                 std::to_string( sensor.what_hash ) +
                                 ", 5, 1, 0, 90, 90, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 )" );
    m_database.RecordExecution( At( 10 ), sensor, SensorEvaluationResult::Ok( {}, Took( 0.03 ) ) );
    QueryMessage314::SensorStats const stats =
        m_database.GetStatistics( sensor.what_hash ).Get().second;
    EXPECT_NEAR( 30, stats.real_ms_min(), 1e-9 );
    EXPECT_NEAR( 90, stats.real_ms_max(), 1e-9 );
    EXPECT_NEAR( 60, stats.real_ms_avg(), 1e-9 );
}

TEST_F( SensorHistoryTest, FailuresAreHistoryWithoutStatistics ) {
    SensorEvaluationData const sensor = Sensor( "Flaky" );
    m_database.RecordExecution( At( 100 ), sensor, SensorEvaluationResult::Timeout( Took( 60 ) ) );
    m_database.RecordExecution( At( 101 ), sensor,
                                SensorEvaluationResult::Failure( "exit code 3", Took( 0.5 ) ) );
    m_database.RecordExecution( At( 102 ), sensor,
                                SensorEvaluationResult::Ok( { "ab", "c", "c" }, Took( 0.002 ) ) );
    EXPECT_EQ( 1, m_database.GetStatistics( sensor.what_hash ).Get().second.count() );

    std::vector<SensorHistoryItem> const items = m_database.GetLastExecutions( 10 );
    ASSERT_EQ( 3u, items.size() );
    EXPECT_FALSE( items[0].errorMessage.Exists() );
    EXPECT_EQ( 3, items[0].uniqueStringCount );
    EXPECT_EQ( 4, items[0].totalStringBytes );
    EXPECT_NEAR( 0.002, items[0].elapsedTime, 1e-12 );
    EXPECT_EQ( "exit code 3", items[1].errorMessage.Get() );
    EXPECT_EQ( "Sensor evaluation timed out", items[2].errorMessage.Get() );
    EXPECT_EQ( At( 100 ), items[2].executedTime );
    EXPECT_EQ( sensor.content_hash, items[2].contentHash );
    EXPECT_EQ( "Flaky", items[2].name );
    EXPECT_FALSE( items[2].parameters.Exists() );
}

TEST_F( SensorHistoryTest, TemporarySensorsRecordTheirSourceAndCountForAnUnchangedOne ) {
    SensorEvaluationData const source = Sensor( "Files", "ls 1" );
    m_database.Add( source );
    SensorEvaluationData temp = TempSensor( source, "tempsensor_files", "/etc" );
    temp.parameters.push_back( { "B", "\"quoted\"" } );
    temp.parameters.push_back( { "A", "x" } );
    m_database.RecordExecution( At( 5 ), temp, SensorEvaluationResult::Ok( {}, Took( 0.01 ) ) );
    EXPECT_TRUE( m_database.GetStatistics( temp.what_hash ).Exists() );
    EXPECT_EQ( 1, m_database.GetStatistics( source.what_hash ).Get().second.count() );

    // A plain execution after it leaves the source columns null.
    m_database.RecordExecution( At( 6 ), source, SensorEvaluationResult::Ok( {}, Took( 0.01 ) ) );
    std::vector<SensorHistoryItem> const items = m_database.GetLastExecutions( 2 );
    ASSERT_EQ( 2u, items.size() );
    EXPECT_FALSE( items[0].sourceId.Exists() || items[0].sourceName.Exists() ||
                  items[0].sourceContentHash.Exists() || items[0].parameters.Exists() );
    SensorHistoryItem const& recorded = items[1];
    EXPECT_EQ( source.what_hash, recorded.sourceId.Get() );
    EXPECT_EQ( source.content_hash, recorded.sourceContentHash.Get() );
    EXPECT_EQ( "Files", recorded.sourceName.Get() );
    EXPECT_EQ( ( std::vector<SensorParameterValue>{
                   { "1", "/etc" }, { "A", "x" }, { "B", "\"quoted\"" } } ),
               recorded.parameters.Get() );
    EXPECT_EQ( "{\"1\":\"/etc\",\"A\":\"x\",\"B\":\"\\\"quoted\\\"\"}\n",
               Text( m_database,
                     "select sensor_parameters from sensor_history order by sequence limit 1" ) );

    // A changed or missing source keeps its statistics to itself.
    SensorEvaluationData stale = temp;
    stale.source_content_hash ^= 1;
    m_database.RecordExecution( At( 7 ), stale, SensorEvaluationResult::Ok( {}, Took( 0.01 ) ) );
    SensorEvaluationData orphan = TempSensor( Sensor( "Gone", "rm 1" ), "tempsensor_gone", "x" );
    m_database.RecordExecution( At( 8 ), orphan, SensorEvaluationResult::Ok( {}, Took( 0.01 ) ) );
    EXPECT_EQ( 2, m_database.GetStatistics( source.what_hash ).Get().second.count() );
    EXPECT_EQ( 2, m_database.GetStatistics( temp.what_hash ).Get().second.count() );
    EXPECT_TRUE( m_database.GetStatistics( orphan.what_hash ).Exists() );
    EXPECT_FALSE( m_database.GetStatistics( orphan.source_what_hash ).Exists() );
}

TEST_F( SensorHistoryTest, UnreadableParametersReadBackAsAnEmptyList ) {
    m_database.ExecuteStatement(
        "insert into sensor_history( sensor_id, sensor_content_hash, sensor_name, "
        "sensor_parameters, executed_timestamp, unique_string_count, total_string_bytes, real_ms, "
        "user_ms, sys_ms, read_bytes, write_bytes, other_bytes ) values( 1, 2, 'n', '{not json', "
        "3, 0, 0, 0, 0, 0, 0, 0, 0 )" );
    std::vector<SensorHistoryItem> const items = m_database.GetLastExecutions( 1 );
    ASSERT_EQ( 1u, items.size() );
    ASSERT_TRUE( items[0].parameters.Exists() );
    EXPECT_TRUE( items[0].parameters.Get().empty() );
}

TEST_F( SensorHistoryTest, PruningKeepsTheNewestRowsAndRecentStatistics ) {
    for ( int i = 0; i < 12; ++i ) {
        m_database.RecordExecution( At( 100 + i ), Sensor( "S" + std::to_string( i ) ),
                                    SensorEvaluationResult::Ok( {}, Took( 0.001 ) ) );
    }
    EXPECT_TRUE( m_database.GetLastExecutions( 0 ).empty() );
    EXPECT_EQ( 12u, m_database.GetLastExecutions( 50 ).size() );
    m_database.PruneHistory( 10 );
    std::vector<SensorHistoryItem> const kept = m_database.GetLastExecutions( 50 );
    ASSERT_EQ( 10u, kept.size() );
    EXPECT_EQ( "S11", kept.front().name );
    EXPECT_EQ( "S2", kept.back().name );
    m_database.PruneHistory( 0 );
    EXPECT_TRUE( m_database.GetLastExecutions( 50 ).empty() );

    // A row last run exactly at the time stays.
    m_database.PruneStatistics( At( 105 ) + TimeDifference( 0.7 ) );
    EXPECT_FALSE( m_database.GetStatistics( Sensor( "S4" ).what_hash ).Exists() );
    EXPECT_TRUE( m_database.GetStatistics( Sensor( "S5" ).what_hash ).Exists() );
}

TEST_F( SensorHistoryTest, AFailedRecordLeavesNothingBehind ) {
    SensorEvaluationData const sensor = Sensor( "Whole" );
    // The statistics fail after the history row went in: the row goes too.
    m_database.ExecuteStatement(
        "create trigger refuse before insert on sensor_stats begin select raise( abort, 'refused' "
        "); "
        "end" );
    EXPECT_ANY_THROW( m_database.RecordExecution( At( 1 ), sensor,
                                                  SensorEvaluationResult::Ok( {}, Took( 1 ) ) ) );
    EXPECT_TRUE( m_database.GetLastExecutions( 5 ).empty() );
    EXPECT_FALSE( m_database.GetStatistics( sensor.what_hash ).Exists() );
}
