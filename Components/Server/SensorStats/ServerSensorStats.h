// ServerSensorStats.h - the server's collector of sensor statistics.

#pragma once

class Clock;
class DatabaseConnectionPool;
class NetworkConfig;
class PrivateKey;
class ThreadModel;

// Collects the agents' sensor statistics over the primary pool. Nothing is collected yet; the
// database facade and the result store only hand it on.
class ServerSensorStats {
public:
    ServerSensorStats( Clock const& clock,
                       ThreadModel& threadModel,
                       DatabaseConnectionPool& pool,
                       PrivateKey const& signingKey,
                       NetworkConfig& networkConfig );

    virtual ~ServerSensorStats();

    ServerSensorStats( ServerSensorStats const& ) = delete;
    ServerSensorStats& operator=( ServerSensorStats const& ) = delete;
};
