// QuarantineCommand.cpp - listing, adding, removing and clearing quarantine marks.

#include "Client/Sensors/QuarantineCommand.h"

#include <iomanip>
#include <ostream>

#include "Client/Sensors/SensorDatabase.h"
#include "Runtime/Clock.h"

int RunQuarantineCommand( SensorDatabase& database,
                          Clock& clock,
                          std::string const& command,
                          unsigned sensorId,
                          std::ostream& out,
                          std::ostream& err ) {
    if ( command == "list" ) {
        for ( QuarantinedSensor const& sensor : database.GetQuarantinedSensors() ) {
            out << std::setw( 10 ) << sensor.sensorId << std::setw( 0 ) << " " << sensor.name
                << std::endl;
        }
        return 0;
    }
    if ( command == "clear" ) {
        int const released = database.ClearQuarantine();
        if ( released > 0 ) {
            out << "Removed " << released << " sensor(s) from quarantine" << std::endl;
        } else {
            out << "No sensors are quarantined" << std::endl;
        }
        return 0;
    }
    if ( command == "add" ) {
        if ( database.AddToQuarantine( sensorId, clock.Now(), "Manually quarantined" ) ) {
            out << "Added sensor " << sensorId << " to quarantine" << std::endl;
        } else {
            out << "Sensor " << sensorId << " does not exist" << std::endl;
        }
        return 0;
    }
    if ( command == "remove" ) {
        if ( database.RemoveFromQuarantine( sensorId ) ) {
            out << "Removed sensor " << sensorId << " from quarantine" << std::endl;
        } else if ( database.Get( sensorId ).Exists() ) {
            out << "Sensor is not quarantined" << std::endl;
        } else {
            out << "Sensor " << sensorId << " does not exist" << std::endl;
        }
        return 0;
    }
    err << "Bad command: " << command << std::endl;
    return 1;
}
