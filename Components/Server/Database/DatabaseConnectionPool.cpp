// DatabaseConnectionPool.cpp - lending, taking back and the database's connection limit.

#include "Server/Database/DatabaseConnectionPool.h"

#include <ostream>

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Network/RecyclablePool.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAException.h"

void DatabaseConnectionPool::DatabaseConnectionDisposer::operator()(
    SQLConnector* connector ) const noexcept {
    if ( m_pool == nullptr || connector == nullptr ) {
        return;
    }
    try {
        m_pool->Recycle( connector );
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed to return a database connection: " << WhatOfCaughtException() << std::endl );
    }
}

DatabaseConnectionPool::DatabaseConnectionPool( Clock& clock,
                                                ThreadModel& threadModel,
                                                StopInterface& stop,
                                                SQLConnectionStrings const& strings,
                                                SQLConnectConfig const& config,
                                                unsigned maximum )
    : DatabaseConnectionPool( clock, threadModel, stop, strings, config, {}, maximum ) {}

DatabaseConnectionPool::DatabaseConnectionPool( Clock& clock,
                                                ThreadModel& threadModel,
                                                StopInterface& stop,
                                                SQLConnectionStrings const& strings,
                                                SQLConnectConfig const& config,
                                                std::map<std::string, std::string> const& options,
                                                unsigned maximum )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_stop( stop ),
      m_strings( strings ),
      m_config( config ),
      m_maximum( maximum ),
      m_totalCount( 0 ),
      m_activeCount( 0 ),
      m_options( options ),
      m_idle( std::make_unique<UnixInterlockedListOfPtrs<SQLConnector>>() ),
      m_databaseLimit( 0 ),
      m_limitRead( false ) {}

// The list deletes the connectors still in it.
DatabaseConnectionPool::~DatabaseConnectionPool() = default;

SQLConnector* DatabaseConnectionPool::GetConnectionPtr() {
    Owned<SQLConnector*, DisposeByDeleting> idle = m_idle->Pop();
    if ( idle.Get() != nullptr ) {
        m_activeCount.fetch_add( 1 );
        return idle.Release();
    }
    unsigned const maximum = m_maximum.load();
    if ( maximum != 0 && m_totalCount.load() + 1 > maximum ) {
        throw MaxDatabaseConnectionsReached();
    }
    Owned<SQLConnector*, DisposeByDeleting> made(
        new SQLConnector( m_clock, m_threadModel, m_strings, m_stop, m_config, m_options, 1 ) );
    if ( !m_limitRead.exchange( true ) ) {
        ReadDatabaseLimit( *made );
    }
    m_totalCount.fetch_add( 1 );
    m_activeCount.fetch_add( 1 );
    return made.Release();
}

void DatabaseConnectionPool::Recycle( SQLConnector* connector ) {
    m_activeCount.fetch_sub( 1 );
    Owned<SQLConnector*, DisposeByDeleting> owned( connector );
    bool connected = false;
    {
        MutexLock const lock = LockMutex( connector->GetMutex() );
        connected = connector->IsConnected( lock );
    }
    if ( connected ) {
        m_idle->Push( std::move( owned ) );
        return;
    }
    KORVEL_LOG( 40, "Deleting disconnected database connection." << std::endl );
    m_totalCount.fetch_sub( 1 );
}

DatabaseConnectionPool::Connection DatabaseConnectionPool::GetConection() {
    return Connection( GetConnectionPtr(), DatabaseConnectionDisposer( this ) );
}

void DatabaseConnectionPool::Dispose( Connection& holder ) {
    DatabaseConnectionPool* const pool = holder.GetDisposer().GetPool();
    SQLConnector* const connector = holder.Release();
    if ( pool != nullptr && connector != nullptr ) {
        pool->Recycle( connector );
    }
}

unsigned DatabaseConnectionPool::GetIdleConnectionCount() const {
    return m_idle->Count();
}

void DatabaseConnectionPool::SetMaxConnectionCount( unsigned maximum ) {
    m_maximum.exchange( Clamped( maximum ) );
}

void DatabaseConnectionPool::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "ActiveConnections", GetCurrentActiveConnectionCount() );
    data.AddKeyValue( "TotalConnections", GetTotalConnectionCount() );
    data.AddKeyValue( "MaxActiveConnectionCount", GetMaxActiveConnectionCount() );
}

unsigned DatabaseConnectionPool::Clamped( unsigned maximum ) const {
    unsigned const limit = m_databaseLimit.load();
    if ( limit != 0 && ( maximum == 0 || maximum > limit ) ) {
        KORVEL_LOG( 0, "Database connection pool: the maximum of "
                           << maximum << " connections is lowered to " << limit
                           << ", the connections the database accepts (max_connections less "
                              "superuser_reserved_connections) less "
                           << ReservedConnections << " in reserve." << std::endl );
        return limit;
    }
    return maximum;
}

void DatabaseConnectionPool::ReadDatabaseLimit( SQLConnector& connector ) {
    if ( m_strings.engine != KorvelDatabaseEngines::PostgresEngine ) {
        return;
    }
    long accepted = 0;
    try {
        MutexLock const lock = LockMutex( connector.GetMutex() );
        SACommand limits( &connector.GetConnection( lock ),
                          "select current_setting( 'max_connections' )::int"
                          " - current_setting( 'superuser_reserved_connections' )::int"
                          " as accepted" );
        limits.Execute();
        if ( limits.FetchNext() ) {
            accepted = limits.Field( "accepted" ).asLong();
        }
    } catch ( SAException const& error ) {
        // Left for the next connector to read.
        KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) << std::endl );
        m_limitRead.store( false );
        return;
    }
    long const left = accepted - static_cast<long>( ReservedConnections );
    m_databaseLimit.store( left >= 1 ? static_cast<std::uint32_t>( left ) : 1u );
    m_maximum.store( Clamped( m_maximum.load() ) );
}
