// SQLConnector.cpp - connecting, selecting the database and retrying the first connect.

#include "Server/Database/SQLConnector.h"

#include <ostream>

#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAException.h"

using namespace KorvelDatabaseEngines;

SQLConnectConfig::SQLConnectConfig( AppConfig const& config )
    : driverLibraries( config.GetStringOr( "SQLDrivers", SQLConnectConfig().driverLibraries ) ) {
    try {
        preFetchRows =
            std::to_string( config.GetNumericWith( "SQLPreFetchRows", 1000 ).Min( 1 ).Max( 10000 ).Get() );
    } catch ( ... ) {
        preFetchRows.clear();
    }
}

SQLConnector::SQLConnector( Clock& clock,
                            ThreadModel& threadModel,
                            SQLConnectionStrings const& strings,
                            StopInterface& stop,
                            SQLConnectConfig const& config,
                            unsigned attempts )
    : SQLConnector( clock, threadModel, strings, stop, config, {}, attempts ) {}

SQLConnector::SQLConnector( Clock& clock,
                            ThreadModel& threadModel,
                            SQLConnectionStrings const& strings,
                            StopInterface& stop,
                            SQLConnectConfig const& config,
                            std::map<std::string, std::string> const& options,
                            unsigned attempts )
    : m_mutex( threadModel.NewMutex( false ) ),
      m_strings( strings ),
      m_options( options ),
      m_config( config ) {
    DoInitialConnect( clock, stop, attempts );
}

SQLConnector::~SQLConnector() {
    MutexLock const lock = LockMutex( *m_mutex );
    try {
        if ( m_connection.isConnected() ) {
            m_connection.Disconnect();
        }
    } catch ( ... ) {
    }
}

bool SQLConnector::ConnectToDatabase( bool propagate ) {
    for ( auto const& [name, value] : m_options ) {
        m_connection.setOption( name ) = value;
    }
    try {
        if ( m_connection.isConnected() ) {
            m_connection.Disconnect();
        }
        switch ( m_strings.engine ) {
        case SQLServerEngine:
            if ( m_strings.dataSource.find( "Driver=" ) != std::string::npos ) {
                m_connection.setOption( "UseAPI" ) = "ODBC";
            }
            m_connection.setOption( "SQLNCLI.LIBS" ) = m_config.driverLibraries;
            m_connection.Connect( m_strings.dataSource, m_strings.userName, m_strings.password,
                                  SAClientSQLServer );
            break;
        case PostgresEngine:
            m_connection.Connect( m_strings.dataSource, m_strings.userName, m_strings.password,
                                  SAClientPostgreSQL );
            break;
        case SQLiteEngine:
            m_connection.Connect( m_strings.dataSource, "", "", SAClientSQLite );
            break;
        default: return false;
        }
    } catch ( SAException const& error ) {
        if ( propagate ) {
            throw;
        }
        KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) << std::endl );
        KORVEL_LOG( 0, "Failed to connect to database..." << std::endl );
        return false;
    }
    if ( !m_strings.selectDatabase.empty() ) {
        try {
            SACommand select( &m_connection, m_strings.selectDatabase );
            select.Execute();
        } catch ( SAException const& error ) {
            if ( propagate ) {
                throw;
            }
            KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) << std::endl );
            KORVEL_LOG( 0, "Failed to use database '" << m_strings.selectDatabase << "'"
                                                      << std::endl );
            return false;
        }
    }
    if ( m_options.find( "PreFetchRows" ) == m_options.end() ) {
        m_connection.setOption( "PreFetchRows" ) = m_config.preFetchRows;
    }
    return true;
}

void SQLConnector::DoInitialConnect( Clock& clock, StopInterface& stop, unsigned attempts ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( stop.IsStopped() ) {
        return;
    }
    if ( m_strings.dataSource.empty() && m_strings.password.empty() &&
         m_strings.userName.empty() ) {
        return;
    }
    for ( unsigned attempt = 1; attempt <= attempts; ++attempt ) {
        if ( ConnectToDatabase( attempt >= attempts ) ) {
            return;
        }
        if ( attempt == attempts ) {
            return;
        }
        KORVEL_LOG( 0, "Trying to connect to the database again in 10 seconds." << std::endl );
        for ( int second = 0; second < 10; ++second ) {
            if ( stop.IsStopped() ) {
                return;
            }
            clock.SleepFor( TimeDifference( 1.0 ) );
        }
    }
}

bool SQLConnector::IsConnected( MutexLock const& ) {
    return m_connection.isConnected();
}

bool SQLConnector::Reconnect( MutexLock const& ) {
    return ConnectToDatabase( true );
}

SAConnection& SQLConnector::GetConnection( MutexLock const& lock ) {
    if ( m_connection.isConnected() && !m_connection.isAlive() ) {
        Reconnect( lock );
    }
    return m_connection;
}

std::string SQLConnector::GetClientTypeString( MutexLock const& ) {
    if ( !m_connection.isConnected() ) {
        return "Not Connected";
    }
    static char const* const names[] = { "Not Specified",
                                         "ODBC",
                                         "Oracle",
                                         "Microsoft SQL Server",
                                         "InterBase or Firebird",
                                         "SQLBase",
                                         "IBM DB2",
                                         "Informix",
                                         "Sybase ASE",
                                         "MySQL",
                                         "PostgreSQL",
                                         "SQLite",
                                         "SQL Anywere" };
    int const client = m_connection.Client();
    return client >= 0 && client <= 12 ? names[client] : "Unknown";
}

std::string SQLConnector::GetServerVersionString( MutexLock const& ) {
    if ( !m_connection.isConnected() ) {
        return "Not Connected";
    }
    return m_connection.ServerVersionString();
}
