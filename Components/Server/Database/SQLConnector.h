// SQLConnector.h - one connection to the server's database with the lock that serialises it.

#pragma once

#include <map>
#include <string>

#include "Runtime/Mutex.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/KorvelDatabaseQuery.h"

class AppConfig;
class Clock;
class StopInterface;
class ThreadModel;

// What identifies a database. Connectors and pools refer to it; it must outlive them.
struct SQLConnectionStrings {
    KorvelDatabaseEngines::SupportedEngine engine = KorvelDatabaseEngines::NoEngine;
    std::string dataSource;
    std::string userName;
    std::string password;
    // Run after every connect; empty for none.
    std::string selectDatabase;
};

// The driver options of the role's settings.
struct SQLConnectConfig {
    SQLConnectConfig() = default;

    // "SQLDrivers" and "SQLPreFetchRows" (clamped to 1..10000).
    explicit SQLConnectConfig( AppConfig const& config );

    std::string driverLibraries = "sqlncli11.dll;sqlncli10.dll;sqlncli.dll;sqlsrv32.dll";
    std::string preFetchRows = "1000";
};

// One open connection and its non-recursive lock. Construction connects, retrying every ten
// seconds as often as the owner allows; every other operation takes the held lock as proof that
// the caller holds it. Access-layer failures surface as SAException.
class SQLConnector {
public:
    SQLConnector( Clock& clock,
                  ThreadModel& threadModel,
                  SQLConnectionStrings const& strings,
                  StopInterface& stop,
                  SQLConnectConfig const& config,
                  unsigned attempts );

    SQLConnector( Clock& clock,
                  ThreadModel& threadModel,
                  SQLConnectionStrings const& strings,
                  StopInterface& stop,
                  SQLConnectConfig const& config,
                  std::map<std::string, std::string> const& options,
                  unsigned attempts );

    virtual ~SQLConnector();

    SQLConnector( SQLConnector const& ) = delete;
    SQLConnector& operator=( SQLConnector const& ) = delete;

    // Tries up to `attempts` times; only the last attempt's failure is thrown.
    void DoInitialConnect( Clock& clock, StopInterface& stop, unsigned attempts );

    Mutex& GetMutex() { return *m_mutex; }

    bool IsConnected( MutexLock const& lock );

    // Connects again with errors propagating; false only for an unsupported engine.
    bool Reconnect( MutexLock const& lock );

    // Reconnects first when the open connection no longer answers.
    SAConnection& GetConnection( MutexLock const& lock );

    std::string GetClientTypeString( MutexLock const& lock );

    std::string GetServerVersionString( MutexLock const& lock );

private:
    bool ConnectToDatabase( bool propagate );

    SAConnection m_connection;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    SQLConnectionStrings const& m_strings;
    std::map<std::string, std::string> m_options;
    SQLConnectConfig m_config;
};
