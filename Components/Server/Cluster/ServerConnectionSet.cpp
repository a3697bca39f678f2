// ServerConnectionSet.cpp - reading the live peers from the database and reconnecting them.

#include "Server/Cluster/ServerConnectionSet.h"

#include <set>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Settings/SettingsCache.h"

namespace {

KorvelDatabaseQuery const& LiveServersQuery() {
    static KorvelDatabaseQuery const query =
        KorvelDatabaseQuery()
            .SQLServer(
                "select name from servers where datediff( second, heart_beat, getutcdate() ) < "
                "isnull( ( select numeric_value from global_settings where name = "
                "'server_heart_beat_interval' ), 300 )" )
            .Postgres(
                "select name from servers where datediff( 'second', heart_beat, getutcdate()  ) "
                "< coalesce( ( select numeric_value from global_settings where name = "
                "'server_heart_beat_interval' ), 300 )" );
    return query;
}

}  // namespace

ServerConnectionSet::ServerConnectionSet( Clock& clock,
                                          ThreadModel& threadModel,
                                          DatabaseConnectionPool& pool,
                                          Network& network,
                                          ConnectionFactory& factory,
                                          StopInterface& stop )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_pool( pool ),
      m_network( network ),
      m_factory( factory ),
      m_stop( stop ),
      m_refreshInterval( 60 ),
      m_connectTimeout( 4 ) {}

ServerConnectionSet::~ServerConnectionSet() = default;

void ServerConnectionSet::RefreshConnections( std::string const& ownName ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    if ( !( m_lastRefresh == MonotonicTime() ) && m_refreshInterval > now - m_lastRefresh ) {
        return;
    }
    // Moved before anything can fail, so a failing database is tried once per interval.
    m_lastRefresh = now;

    std::set<std::string> names;
    {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        SAConnection& connection = connector->GetConnection( lock );
        KORVEL_LOG( 40, "Made CheckServerConnections connection to database server." << std::endl );
        SACommand command( &connection, LiveServersQuery().Get( connection ) );
        command.Execute();
        while ( command.FetchNext() ) {
            std::string const name = command.Field( "name" ).asString();
            if ( !EqualIgnoringCase( name, ownName ) ) {
                names.insert( name );
            }
        }
    }

    SettingsCache const& settings = GetGlobalSettingsCache();
    m_refreshInterval = settings.GetTimeDifferenceSettingValue( "CheckServerConnectionsInterval",
                                                                60, TimeDifference( 1 ) );
    m_connectTimeout = settings.GetTimeDifferenceSettingValue(
        "ClusterConnectTimeoutInMilliseconds", 4000, TimeDifference( 0.001 ) );

    for ( auto entry = m_connections.begin(); entry != m_connections.end(); ) {
        if ( names.erase( entry->first ) != 0 ) {
            ++entry;
        } else {
            entry = m_connections.erase( entry );
        }
    }
    for ( std::string const& name : names ) {
        m_connections.emplace( name, std::make_shared<ServerConnection>( m_factory, name ) );
    }
}

std::vector<std::shared_ptr<ServerConnection>> ServerConnectionSet::GetConnections(
    AtomicExchangeablePrivate::AtomicExchangeable<unsigned int>& stopFlag ) {
    std::vector<std::shared_ptr<ServerConnection>> connections;
    for ( auto const& [name, entry] : m_connections ) {
        MonotonicTime const now = m_clock.NowMonotonic();
        if ( stopFlag.Get() == 1 || m_stop.IsStopped() ) {
            return connections;
        }
        std::shared_ptr<ServerConnection> connection = entry;
        if ( connection->IsDisconnected() ||
             now - connection->lastConnectTime > m_refreshInterval ) {
            try {
                connection->Reconnect( m_network, m_stop, m_clock, m_connectTimeout );
                connection->lastConnectTime = now;
            } catch ( ... ) {
                KORVEL_LOG( 0, "Failed to reconnect connection to server: "
                                   << name << ": " << WhatOfCaughtException() << std::endl );
            }
        }
        connections.push_back( std::move( connection ) );
    }
    return connections;
}
