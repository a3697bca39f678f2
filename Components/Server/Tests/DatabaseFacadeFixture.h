// DatabaseFacadeFixture.h - the database facade made over a fresh database, with what it is
// made with.

#pragma once

#include <string>
#include <vector>

#include "Logging/ServerDiagnostics.h"
#include "Network/StreamMessageEndpoint.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/ServerFacadeFixture.h"

class DatabaseFacadeTest : public ServerFacadeTest {
protected:
    DatabaseFacadeTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_facade( m_clock, m_threads, m_appConfig, m_network, m_networkConfig, "/nonexistent",
                    *m_signingKey, *m_contentKey, m_pool, m_stop, 1, 2, m_diagnostics, m_sensorStats,
                    m_factory ) {}

    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    SQLDatabaseInterface m_facade;
};
