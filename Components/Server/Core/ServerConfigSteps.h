// ServerConfigSteps.h - the server's start-up steps that turn its settings into configuration
// objects: the database pools, the log, the folders with the network configuration, the sensor
// statistics, and the acceptor and pump values of the configuration refresh.

#pragma once

#include <string>

#include "Foundation/Owned.h"
#include "Runtime/TimeDifference.h"

class AppConfig;
class Clock;
class DatabaseConnectionPool;
class IOCPConnectionAcceptingPump;
class IOCPNetwork;
class IOCPStreamPumpFactory;
class NetworkConfig;
class PrivateKey;
class ScopedBufferedLogOutput;
class ServerSensorStats;
class SocketAddress;
class StopInterface;
class ThreadModel;
struct SQLConnectConfig;
struct SQLConnectionStrings;

// The connection strings of the primary and the archive database and a pool over each. A pool
// refers to its strings, so the strings are held apart and outlive the pools (declared first).
struct ServerDatabasePools {
    ServerDatabasePools();
    ServerDatabasePools( ServerDatabasePools&& ) noexcept;
    ServerDatabasePools& operator=( ServerDatabasePools&& ) noexcept;
    ~ServerDatabasePools();

    Owned<SQLConnectionStrings*> connectionStrings;
    Owned<SQLConnectionStrings*> archiveConnectionStrings;
    Owned<DatabaseConnectionPool*> pool;
    Owned<DatabaseConnectionPool*> archivePool;
};

// Protects database passwords stored in the clear, reads both connection strings and makes both
// pools, each as large as its database allows. Nothing connects yet. Throws InvalidSchemaName.
ServerDatabasePools CreateServerDatabasePools( AppConfig& config,
                                               Clock& clock,
                                               ThreadModel& threadModel,
                                               StopInterface& stop,
                                               SQLConnectConfig const& connectConfig );

// Starts the server log in serverFolder + "/Logs" unless the settings say otherwise and logs
// "Begin Log.". An output of an earlier call is released before the new one is installed, so
// the new one stays the process output.
void InitServerLogging( AppConfig const& config,
                        ThreadModel& threadModel,
                        std::string const& serverFolder,
                        Owned<ScopedBufferedLogOutput*>& output );

// Creates the download ("Cache", "tmp" inside it), VB, HTTP and export folders, each one level
// deep and never open to every user, ignoring failures, and makes the network configuration over
// the client network and the server address with the folders and "ExportExpirationMinutes".
Owned<NetworkConfig*> InitServerNetConfig( AppConfig const& config,
                                           Clock& clock,
                                           IOCPNetwork& network,
                                           ThreadModel& threadModel,
                                           SocketAddress const& serverAddress,
                                           std::string const& serverFolder );

Owned<ServerSensorStats*> CreateServerSensorStats( Clock const& clock,
                                                   ThreadModel& threadModel,
                                                   DatabaseConnectionPool& pool,
                                                   PrivateKey const& privateKey,
                                                   NetworkConfig& networkConfig );

// The acceptor and pump values a configuration refresh reads, clamped into their bounds.
struct ServerPumpSettings {
    unsigned maxAcceptOps;               // "MaxAcceptOps", 64..256000
    unsigned soapMaxAcceptOps;           // "SOAPMaxAcceptOps"
    unsigned soapIP6MaxAcceptOps;        // "SOAPIP6MaxAcceptOps"
    TimeDifference stopPumpMaxWait;      // "StopPumpMaxWaitSeconds", 0..3600
    TimeDifference soapStopPumpMaxWait;  // "SOAPStopPumpMaxWaitSeconds"
};

ServerPumpSettings ReadServerPumpSettings( AppConfig const& config );

// Reads the values and stores them in the acceptors and pump factories; an acceptor's count
// takes effect at its next start.
void RefreshServerPumpSettings( AppConfig const& config,
                                IOCPConnectionAcceptingPump& caPump,
                                IOCPConnectionAcceptingPump& soapPump,
                                IOCPConnectionAcceptingPump& soapIP6Pump,
                                IOCPStreamPumpFactory& streamPumpFactory,
                                IOCPStreamPumpFactory& soapStreamPumpFactory );
