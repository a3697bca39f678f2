// ServerSensorStats.cpp - the sensor statistics collector, recording so far.

#include "Server/SensorStats/ServerSensorStats.h"

ServerSensorStats::ServerSensorStats( Clock const&,
                                      ThreadModel& threadModel,
                                      DatabaseConnectionPool&,
                                      PrivateKey const&,
                                      NetworkConfig& )
    : m_responses( threadModel ), m_messages( threadModel ) {}

ServerSensorStats::~ServerSensorStats() = default;

void ServerSensorStats::QueueResponse( QueryMessage const& response ) {
    m_responses.Add( response );
}
