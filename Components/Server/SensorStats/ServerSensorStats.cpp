// ServerSensorStats.cpp - the sensor statistics collector, empty so far.

#include "Server/SensorStats/ServerSensorStats.h"

ServerSensorStats::ServerSensorStats( Clock const&,
                                      ThreadModel&,
                                      DatabaseConnectionPool&,
                                      PrivateKey const&,
                                      NetworkConfig& ) {}

ServerSensorStats::~ServerSensorStats() = default;
