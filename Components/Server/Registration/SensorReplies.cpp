// SensorReplies.cpp - what a registering agent lacks of the served sensors, and the sensor
// statistics questions.

#include "Server/Registration/SQLNetConfig.h"

bool SQLNetConfig::DoSensors( AbsoluteTime,
                              RequestNetConfigMessage const&,
                              MessageEndpoint&,
                              StopInterface*,
                              std::string const&,
                              unsigned,
                              bool,
                              unsigned,
                              bool,
                              bool,
                              bool ) {
    return false;
}

void SQLNetConfig::DoSensorStats( RequestNetConfigMessage const&, MessageEndpoint& ) {}
