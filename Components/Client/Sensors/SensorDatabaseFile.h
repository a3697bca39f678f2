// SensorDatabaseFile.h - the sensor database the main child prepares, opens and keeps.

#pragma once

#include <memory>
#include <string>

#include "Client/MainChildServiceOperations.h"

class SensorDatabase;

// The agent's "sensors.db" behind the main child's store operations. Get is valid once Open has
// succeeded; a later Open replaces the database.
class SensorDatabaseFile : public SensorDatabaseStore {
public:
    SensorDatabaseFile();
    ~SensorDatabaseFile() override;

    void DeleteIfInvalid( std::string const& path ) override;
    void Open( std::string const& path ) override;
    void MigrateToSensorDatabase( std::string const& oldFile ) override;

    // Throws DetailedException "The sensor database is not open" before Open.
    SensorDatabase& Get();

private:
    std::unique_ptr<SensorDatabase> m_database;
};
