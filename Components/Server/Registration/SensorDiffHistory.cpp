// SensorDiffHistory.cpp - the sensor diff histories saved beside the server, so that agents keep
// receiving diffs across a restart.

#include "Server/Registration/SQLNetConfig.h"

void SQLNetConfig::SaveSensorDiffHistory() {}

void SQLNetConfig::SaveSensorDiffHistoryNoTemp() {}

void SQLNetConfig::LoadSensorDiffHistory() {}

void SQLNetConfig::LoadSensorDiffHistoryNoTemp() {}
