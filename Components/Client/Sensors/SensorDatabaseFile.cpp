// SensorDatabaseFile.cpp - the main child's sensor database.

#include "Client/Sensors/SensorDatabaseFile.h"

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorStoreMigration.h"
#include "Foundation/Exceptions.h"

SensorDatabaseFile::SensorDatabaseFile() = default;

SensorDatabaseFile::~SensorDatabaseFile() = default;

void SensorDatabaseFile::DeleteIfInvalid( std::string const& path ) {
    SensorDatabase::DeleteIfInvalid( path );
}

void SensorDatabaseFile::Open( std::string const& path ) {
    m_database.reset();
    m_database = std::make_unique<SensorDatabase>( path );
}

void SensorDatabaseFile::MigrateToSensorDatabase( std::string const& oldFile ) {
    ::MigrateToSensorDatabase( oldFile, Get() );
}

SensorDatabase& SensorDatabaseFile::Get() {
    if ( !m_database ) {
        throw DetailedException( "The sensor database is not open" );
    }
    return *m_database;
}
