// SensorStoreMigration.h - preparing the sensors folder's store, and moving the older sensor file
// into it.

#pragma once

#include <memory>
#include <string>

class SensorDatabase;

// Moves the definitions of the older store file at path (temporary sensors excepted) into the
// database and removes the file. Nothing happens when no regular file is there. Every problem is
// logged; none is thrown.
void MigrateToSensorDatabase( std::string const& path, SensorDatabase& database );

// The store of a process that owns the sensors folder: makes the folder when missing (a failure
// is logged), proves "sensors.db" (DeleteIfInvalid), opens it and migrates
// "PollingSensorGroup3.psg" of the same folder. Opening failures are thrown.
std::unique_ptr<SensorDatabase> PrepareSensorDatabase( std::string const& sensorsFolder );
