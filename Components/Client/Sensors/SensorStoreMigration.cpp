// SensorStoreMigration.cpp - the older sensor file read into the sensor database, and the
// preparation of the store at start-up.

#include "Client/Sensors/SensorStoreMigration.h"

#include <cstdlib>
#include <fstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Foundation/LogStream.h"

namespace fs = boost::filesystem;

namespace {

// Reads up to the stated count of records; what was read before a failure stays in sensors.
void ReadOlderStore( std::string const& path, std::vector<SensorEvaluationData>& sensors ) {
    std::ifstream in;
    in.exceptions( std::ios::failbit | std::ios::badbit );
    in.open( path, std::ios::in | std::ios::binary );
    std::string line;
    std::getline( in, line );
    if ( line.empty() ) {
        return;
    }
    unsigned long const count = std::strtoul( line.c_str(), nullptr, 10 );
    // The count comes from the file: it bounds the loop and sizes nothing.
    for ( unsigned long i = 0; i < count; ++i ) {
        if ( in.peek() == std::char_traits<char>::eof() ) {
            break;
        }
        SensorEvaluationData sensor;
        in >> sensor;
        if ( !sensor.IsTempSensor() ) {
            sensors.push_back( std::move( sensor ) );
        }
    }
}

}  // namespace

void MigrateToSensorDatabase( std::string const& path, SensorDatabase& database ) {
    boost::system::error_code error;
    if ( !fs::is_regular_file( fs::symlink_status( path, error ) ) ) {
        return;
    }
    KORVEL_LOG( 0, "Migrating " << path << " to sqlite." << std::endl );
    std::vector<SensorEvaluationData> sensors;
    try {
        ReadOlderStore( path, sensors );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to read some sensors from "
                           << path << ": " << WhatOfCaughtException() << std::endl );
    }
    KORVEL_LOG( 0, "Migrating " << sensors.size() << " sensors." << std::endl );
    try {
        database.AddAll( sensors );
        KORVEL_LOG( 0, "Migration complete." << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to migrate " << path << " to sqlite: " << WhatOfCaughtException()
                                            << std::endl );
    }
    try {
        fs::remove( path );
    } catch ( ... ) {
        KORVEL_LOG( 0,
                    "Failed to delete " << path << ": " << WhatOfCaughtException() << std::endl );
    }
}

std::unique_ptr<SensorDatabase> PrepareSensorDatabase( std::string const& sensorsFolder ) {
    try {
        if ( !fs::exists( sensorsFolder ) ) {
            fs::create_directories( sensorsFolder );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error creating sensors folder '"
                           << sensorsFolder << "': " << WhatOfCaughtException() << std::endl );
    }
    std::string const path = sensorsFolder + "/sensors.db";
    SensorDatabase::DeleteIfInvalid( path );
    auto database = std::make_unique<SensorDatabase>( path );
    MigrateToSensorDatabase( sensorsFolder + "/PollingSensorGroup3.psg", *database );
    return database;
}
