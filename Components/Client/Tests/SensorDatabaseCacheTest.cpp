// SensorDatabaseCacheTest.cpp - temporary sensors beside stored ones, and multi-platform variants.

#include "Client/Sensors/SensorDatabaseCache.h"

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Client/Tests/SensorTestSupport.h"
#include "TestSupport/CapturedLog.h"

using namespace SensorTest;

namespace {

class SensorDatabaseCacheTest : public SensorFolderTest {
protected:
    SensorDatabase m_database{ DatabasePath() };
    SensorDatabaseCache m_cache{ m_database };
};

}  // namespace

TEST_F( SensorDatabaseCacheTest, TemporaryAndStoredSensorsSharingAnId ) {
    SensorEvaluationData const source = Sensor( "Dir", "ls 1" );
    SensorEvaluationData const temp = TempSensor( source, "tempsensor_dir", "/var" );
    // A stored sensor that happens to have the temporary sensor's id.
    SensorEvaluationData const stored = Sensor( "Stored", "echo stored", temp.what_hash );
    m_cache.Add( source );
    m_cache.Add( temp );
    m_cache.Add( stored );
    EXPECT_FALSE( m_database.Get( temp.what_hash ).Get().IsTempSensor() );

    EXPECT_EQ( "ls /var", m_cache.Get( temp.what_hash ).Get().query );
    EXPECT_EQ( "ls /var", m_cache.Get( "tempsensor_dir" ).Get().query );
    EXPECT_EQ( "echo stored", m_cache.GetAll().at( temp.what_hash ).query );
    EXPECT_EQ( temp.content_hash, m_cache.GetHashes().at( temp.what_hash ) );
    EXPECT_EQ( stored.content_hash, m_cache.GetHashesNoTemp().at( temp.what_hash ) );
    EXPECT_EQ( 2u, m_cache.GetHashesNoTemp().size() );
    EXPECT_EQ( 2u, m_cache.GetHashesInRangeNoTemp( 0, 0xFFFFFFFFu ).size() );

    // A temporary sensor alone under its id shows in every list but the stored ones.
    SensorEvaluationData const other = TempSensor( source, "tempsensor_other", "/opt" );
    m_cache.Add( other );
    EXPECT_EQ( "ls /opt", m_cache.GetAll().at( other.what_hash ).query );
    EXPECT_EQ( 0u, m_cache.GetHashesNoTemp().count( other.what_hash ) );
    m_cache.Delete( other.what_hash );
    EXPECT_FALSE( m_cache.Get( other.what_hash ).Exists() );

    m_cache.DeleteAll();
    EXPECT_TRUE( m_cache.GetAll().empty() );
    EXPECT_FALSE( m_cache.Get( temp.what_hash ).Exists() );
}

TEST_F( SensorDatabaseCacheTest, QuarantineAndTimeoutsOfATemporarySensorAreItsSources ) {
    SensorEvaluationData const source = Sensor( "Ping", "ping 1" );
    SensorEvaluationData const temp = TempSensor( source, "tempsensor_ping", "host" );
    m_cache.Add( source );
    m_cache.Add( temp );
    EXPECT_EQ( source.what_hash, m_cache.GetSourceHash( temp.what_hash ) );
    EXPECT_EQ( 77u, m_cache.GetSourceHash( 77 ) );

    CapturedLog log;
    m_cache.AddToQuarantine( temp.what_hash, AbsoluteTime( 50 ), "Timed out" );
    EXPECT_EQ( "Adding sensor to quarantine: \"Ping\" Reason: Timed out\n", log.AllText() );
    EXPECT_TRUE( m_database.IsQuarantined( source.what_hash ) );
    EXPECT_TRUE( m_cache.IsQuarantined( temp.what_hash ) );
    ASSERT_EQ( 1u, m_cache.GetQuarantinedSensors().size() );
    EXPECT_EQ( source.what_hash, m_cache.GetQuarantinedSensors()[0].sensorId );

    m_cache.IncrementTimeoutCount( temp.what_hash );
    EXPECT_EQ( 1, m_database.GetTimeoutCount( source.what_hash ) );
    EXPECT_EQ( 1, m_cache.GetTimeoutCount( temp.what_hash ) );
    m_cache.ClearTimeoutCount( temp.what_hash );
    EXPECT_EQ( 0, m_database.GetTimeoutCount( source.what_hash ) );

    EXPECT_TRUE( m_cache.RemoveFromQuarantine( temp.what_hash ) );
    EXPECT_FALSE( m_database.IsQuarantined( source.what_hash ) );

    // Neither temporary nor stored: nothing logged, nothing stored.
    log.Clear();
    m_cache.AddToQuarantine( 4321, AbsoluteTime( 50 ), "x" );
    EXPECT_EQ( "", log.AllText() );
    EXPECT_EQ( 0, m_cache.ClearQuarantine() );
}

TEST_F( SensorDatabaseCacheTest, RangeDeletesCoverTemporarySensors ) {
    SensorEvaluationData const source = Sensor( "Src", "cat 1", 5 );
    m_cache.Add( source );
    SensorEvaluationData const temp = TempSensor( source, "tempsensor_range", "x" );
    m_cache.Add( temp );
    EXPECT_FALSE( m_cache.DeleteInRange( temp.what_hash, temp.what_hash - 1 ) );
    EXPECT_TRUE( m_cache.Get( temp.what_hash ).Exists() );
    EXPECT_TRUE( m_cache.DeleteInRange( temp.what_hash, temp.what_hash ) );
    EXPECT_FALSE( m_cache.Get( temp.what_hash ).Exists() );
    EXPECT_TRUE( m_cache.Get( 5 ).Exists() );
    EXPECT_FALSE( m_cache.DeleteInRange( 6, 6 ) );
    EXPECT_TRUE( m_cache.DeleteInRange( 0, 10 ) );
}

TEST_F( SensorDatabaseCacheTest, MultiPlatformVariantsByNamePreference ) {
    m_cache.Add( Sensor( "Disk", "df", 0, 4 ) );
    m_cache.Add( Sensor( "Disk (L)", "df -h", 0, 4 ) );  // not type 6: passed over
    m_cache.Add( Sensor( "Linux:Disk", "df -k", 0, 6 ) );
    m_cache.Add( Sensor( "Multi:Disk", "df -m", 0, 6 ) );
    m_cache.Add( Sensor( "Lonely", "true", 0, 4 ) );
    m_cache.Add( Sensor( "Multi:Both", "m", 0, 6 ) );
    m_cache.Add( Sensor( "Both", "b", 0, 4 ) );
    m_cache.Add( Sensor( "Both (L)", "l", 0, 6 ) );

    struct {
        char const* name;
        char const* query;
    } const cases[] = {
        { "Disk", "df -k" },
        { "Lonely", "true" },
        { "Both", "l" },
        { "Multi:Disk", "df -m" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        Potential<SensorEvaluationData> const found =
            m_cache.GetPlatformMultiSensor( HashedString::Hash( c.name ) );
        ASSERT_TRUE( found.Exists() );
        EXPECT_EQ( c.query, found.Get().query );
    }
    EXPECT_FALSE( m_cache.GetPlatformMultiSensor( 99 ).Exists() );
}
