// QuarantineCommandTest.cpp - the quarantine command's texts and exit codes on a real database.

#include "Client/Sensors/QuarantineCommand.h"

#include <sstream>

#include <gtest/gtest.h>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Runtime/SimulatedClock.h"

using namespace SensorTest;

TEST_F( SensorFolderTest, QuarantineCommandsInSequence ) {
    SensorDatabase database( DatabasePath() );
    database.AddAll( { Sensor( "Disk Free", "df", 42 ), Sensor( "Big", "du", 4000000000u ) } );
    SimulatedClock clock;

    struct {
        char const* command;
        unsigned id;
        int code;
        char const* out;
        char const* err;
    } const steps[] = {
        { "list", 0, 0, "", "" },
        { "add", 7, 0, "Sensor 7 does not exist\n", "" },
        { "add", 42, 0, "Added sensor 42 to quarantine\n", "" },
        // Already quarantined: the mark is renewed.
        { "add", 42, 0, "Added sensor 42 to quarantine\n", "" },
        { "add", 4000000000u, 0, "Added sensor 4000000000 to quarantine\n", "" },
        { "list", 0, 0, "        42 Disk Free\n4000000000 Big\n", "" },
        { "remove", 42, 0, "Removed sensor 42 from quarantine\n", "" },
        { "remove", 42, 0, "Sensor is not quarantined\n", "" },
        { "remove", 7, 0, "Sensor 7 does not exist\n", "" },
        { "List", 0, 1, "", "Bad command: List\n" },
        { "clear", 0, 0, "Removed 1 sensor(s) from quarantine\n", "" },
        { "clear", 0, 0, "No sensors are quarantined\n", "" },
    };

    for ( auto const& step : steps ) {
        SCOPED_TRACE( std::string( step.command ) + " " + std::to_string( step.id ) );
        std::ostringstream out;
        std::ostringstream err;
        EXPECT_EQ( step.code,
                   RunQuarantineCommand( database, clock, step.command, step.id, out, err ) );
        EXPECT_EQ( step.out, out.str() );
        EXPECT_EQ( step.err, err.str() );
    }
}

TEST_F( SensorFolderTest, ManualQuarantineCarriesTheClocksTimeAndItsReason ) {
    SensorDatabase database( DatabasePath() );
    database.Add( Sensor( "Timed", "sleep 1", 9 ) );
    SimulatedClock clock( int64_t_to_AbsoluteTime( 1800000000 ) );
    std::ostringstream out;
    std::ostringstream err;
    ASSERT_EQ( 0, RunQuarantineCommand( database, clock, "add", 9, out, err ) );
    std::vector<QuarantinedSensor> const marks = database.GetQuarantinedSensors();
    ASSERT_EQ( 1u, marks.size() );
    EXPECT_EQ( "Manually quarantined", marks[0].reason );
    EXPECT_EQ( 1800000000, AbsoluteTime_to_int64_t( marks[0].quarantinedTime ) );
}
