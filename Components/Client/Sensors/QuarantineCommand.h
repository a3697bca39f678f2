// QuarantineCommand.h - the administrator's quarantine command over the sensor database.

#pragma once

#include <iosfwd>
#include <string>

class Clock;
class SensorDatabase;

// "list", "clear", "add" or "remove" (exactly so); the id is used by the last two. Writes its
// lines on out, or "Bad command: " on err for any other word; 0 for the four commands, 1 for a
// bad one. Failures of the database are thrown to the caller.
int RunQuarantineCommand( SensorDatabase& database,
                          Clock& clock,
                          std::string const& command,
                          unsigned sensorId,
                          std::ostream& out,
                          std::ostream& err );
