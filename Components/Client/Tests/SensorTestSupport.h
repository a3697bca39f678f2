// SensorTestSupport.h - sensors, a folder for sensor databases and raw reads of their tables for
// the sensor store's tests.

#pragma once

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "Client/Sensors/SensorEvaluationData.h"
#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteStatement.h"
#include "Foundation/Tests/TempFolderFixture.h"

namespace SensorTest {

// A stored (not temporary) shell sensor with a correct content hash.
inline SensorEvaluationData Sensor( std::string const& name,
                                    std::string const& query = "echo 1",
                                    std::uint32_t id = 0,
                                    std::uint32_t type = 4 ) {
    SensorEvaluationData sensor( name, query, false, false, false, false, TimeDifference( 600 ),
                                 type, 1, 0, 0, id );
    sensor.SetContentHash();
    return sensor;
}

// The temporary sensor made from source with one parameter.
inline SensorEvaluationData TempSensor( SensorEvaluationData const& source,
                                        std::string const& name,
                                        std::string const& value ) {
    SensorEvaluationData temp = source;
    temp.SubstituteParameters( { { "1", value } }, name, source.what_hash );
    return temp;
}

inline std::string Text( SQLiteDatabase const& database, std::string const& sql ) {
    SQLiteStatement statement( database, sql );
    return statement.FetchNext() ? statement.GetColumnAsString( 0u ) : "<no row>";
}

inline std::int64_t Number( SQLiteDatabase const& database, std::string const& sql ) {
    SQLiteStatement statement( database, sql );
    return statement.FetchNext() ? statement.GetColumnAsInt64( 0u ) : -1;
}

// A folder that goes with the test.
class SensorFolderTest : public TempFolderTest {
protected:
    std::string DatabasePath() const { return PathOf( "Sensors/sensors.db" ); }
};

}  // namespace SensorTest
