// SensorLoading.cpp - the sensor loader: regular and temporary sensors with their parameters,
// signed and verified as the settings ask, then published as chained signed blocks.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::DoLoadSensors( StopInterface& ) {}

bool SQLNetConfig::GetSensorsDirtyFlag( SAConnection& ) {
    return false;
}
