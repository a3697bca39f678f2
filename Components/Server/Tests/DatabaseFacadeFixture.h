// DatabaseFacadeFixture.h - the database facade made over a fresh database, with what it is
// made with, and the rows of a statement read on a connection of their own.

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

    // The first column of every row, as text.
    std::vector<std::string> FirstColumns( std::string const& statement ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand select( &other, statement );
        select.Execute();
        std::vector<std::string> rows;
        while ( select.FetchNext() ) {
            rows.push_back( select.Field( 1 ).asString() );
        }
        return rows;
    }

    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    SQLDatabaseInterface m_facade;
};
