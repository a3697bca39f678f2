// SensorStoreMigrationTest.cpp - the older sensor file moved into the sensor database, and the
// store's preparation at start-up.

#include "Client/Sensors/SensorStoreMigration.h"

#include <fstream>
#include <sstream>

#include <boost/filesystem/operations.hpp>
#include <gtest/gtest.h>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Tests/SensorTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;
using namespace SensorTest;

namespace {

class SensorStoreMigrationTest : public SensorFolderTest {
protected:
    std::string OldPath() const { return PathOf( "Sensors/PollingSensorGroup3.psg" ); }

    void WriteOld( std::string const& content ) {
        fs::create_directories( PathOf( "Sensors" ) );
        std::ofstream out( OldPath(), std::ios::binary );
        out << content;
    }

    static std::string Records( std::vector<SensorEvaluationData> const& sensors ) {
        std::ostringstream out;
        for ( SensorEvaluationData const& sensor : sensors ) {
            out << sensor;
        }
        return out.str();
    }
};

}  // namespace

TEST_F( SensorStoreMigrationTest, NothingHappensWithoutARegularFile ) {
    SensorDatabase database( DatabasePath() );
    CapturedLog log;
    MigrateToSensorDatabase( OldPath(), database );
    fs::create_directories( OldPath() );
    MigrateToSensorDatabase( OldPath(), database );
    EXPECT_EQ( "", log.AllText() );
    EXPECT_TRUE( fs::is_directory( OldPath() ) );
}

TEST_F( SensorStoreMigrationTest, AnEmptyFileIsLoggedAndRemoved ) {
    WriteOld( "" );
    SensorDatabase database( DatabasePath() );
    CapturedLog log;
    MigrateToSensorDatabase( OldPath(), database );
    std::vector<CapturedStatement> const lines = log.Statements();
    ASSERT_EQ( 4u, lines.size() ) << log.AllText();
    EXPECT_EQ( "Migrating " + OldPath() + " to sqlite.\n", lines[0].text );
    EXPECT_EQ( 0u, lines[1].text.find( "Failed to read some sensors from " + OldPath() + ": " ) );
    EXPECT_EQ( "Migrating 0 sensors.\n", lines[2].text );
    EXPECT_EQ( "Migration complete.\n", lines[3].text );
    EXPECT_FALSE( fs::exists( OldPath() ) );
}

TEST_F( SensorStoreMigrationTest, StoredSensorsMoveAndTemporaryOnesStayBehind ) {
    SensorDatabase database( DatabasePath() );
    SensorEvaluationData const replaced = Sensor( "Replaced", "echo new" );
    database.Add( Sensor( "Replaced", "echo old" ) );
    database.AddToQuarantine( replaced.what_hash, AbsoluteTime( 5 ), "old mark" );
    SensorEvaluationData const source = Sensor( "Source", "ls 1" );
    // The count may promise more than the file holds.
    WriteOld( "5\n" + Records( { replaced, TempSensor( source, "tempsensor_x", "/" ), source } ) );
    CapturedLog log;
    MigrateToSensorDatabase( OldPath(), database );
    EXPECT_EQ(
        "Migrating " + OldPath() + " to sqlite.\nMigrating 2 sensors.\nMigration complete.\n",
        log.AllText() );
    EXPECT_EQ( 2u, database.GetHashes().size() );
    EXPECT_EQ( "echo new", database.Get( replaced.what_hash ).Get().query );
    EXPECT_FALSE( database.IsQuarantined( replaced.what_hash ) );
    EXPECT_FALSE( fs::exists( OldPath() ) );
}

TEST_F( SensorStoreMigrationTest, ADamagedRecordKeepsTheOnesBeforeIt ) {
    SensorEvaluationData const first = Sensor( "First" );
    SensorEvaluationData damaged = Sensor( "Damaged" );
    damaged.content_hash ^= 1;
    WriteOld( "3\n" + Records( { first, damaged, Sensor( "Third" ) } ) );
    SensorDatabase database( DatabasePath() );
    CapturedLog log;
    MigrateToSensorDatabase( OldPath(), database );
    EXPECT_TRUE( log.Contains( "Failed to read some sensors from " + OldPath() + ": " ) );
    EXPECT_TRUE( log.Contains( "Migrating 1 sensors.\nMigration complete.\n" ) );
    EXPECT_TRUE( database.Get( first.what_hash ).Exists() );
    EXPECT_EQ( 1u, database.GetHashes().size() );
    EXPECT_FALSE( fs::exists( OldPath() ) );

    // A first line of 0 reads nothing.
    WriteOld( "0\n" + Records( { Sensor( "Unread" ) } ) );
    MigrateToSensorDatabase( OldPath(), database );
    EXPECT_TRUE( log.Contains( "Migrating 0 sensors.\n" ) );
    EXPECT_EQ( 1u, database.GetHashes().size() );
}

TEST_F( SensorStoreMigrationTest, PreparationMakesTheFolderOpensAndMigrates ) {
    WriteOld( "1\n" + Records( { Sensor( "Migrated" ) } ) );
    std::unique_ptr<SensorDatabase> database = PrepareSensorDatabase( PathOf( "Sensors" ) );
    EXPECT_TRUE( database->Get( Sensor( "Migrated" ).what_hash ).Exists() );
    EXPECT_FALSE( fs::exists( OldPath() ) );
    database.reset();
    EXPECT_TRUE( PrepareSensorDatabase( PathOf( "Fresh/Sensors" ) )->GetAll().empty() );
    EXPECT_TRUE( fs::exists( PathOf( "Fresh/Sensors/sensors.db" ) ) );
}
