// DatabaseTestSupport.h - a fresh test database as connection strings with what connectors are
// made with, a port nothing listens on, and ending a connection's server process from outside.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "Server/Database/SQLConnector.h"
#include "TestSupport/PostgresCluster.h"

// A port on 127.0.0.1 that nothing listens on.
inline std::string ClosedPort() {
    int const s = socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
    socklen_t length = sizeof address;
    bind( s, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    getsockname( s, reinterpret_cast<sockaddr*>( &address ), &length );
    close( s );
    return std::to_string( ntohs( address.sin_port ) );
}

// A new database holding the schema in "korvel", selected the way the server selects it.
inline SQLConnectionStrings FreshPostgresStrings( std::string const& schema ) {
    PostgresCluster& cluster = PostgresCluster::Shared();
    SQLConnectionStrings strings;
    strings.engine = KorvelDatabaseEngines::PostgresEngine;
    strings.dataSource = cluster.ConnectionString(
        cluster.FreshDatabase( "CREATE SCHEMA korvel; SET search_path TO korvel; " + schema ) );
    strings.userName = "korvel";
    strings.selectDatabase = "set search_path to 'korvel','korvel_extensions';";
    return strings;
}

inline long QueryLong( SAConnection& connection, std::string const& statement ) {
    SACommand query( &connection, statement );
    query.Execute();
    query.FetchNext();
    return query.Field( 1 ).asLong();
}

inline long BackendPid( SAConnection& connection ) {
    return QueryLong( connection, "select pg_backend_pid()" );
}

// Ends the server process of that connection from a second one and waits until it has gone.
inline void TerminateBackend( SQLConnectionStrings const& strings, long pid ) {
    SAConnection other;
    other.Connect( strings.dataSource, strings.userName, strings.password );
    SACommand terminate( &other, "select pg_terminate_backend( :pid::int, 10000 )" );
    terminate.Param( "pid" ).setAsLong() = pid;
    terminate.Execute();
}

// What connectors and pools are made with, over a fresh database holding the schema.
class DatabaseTest : public testing::Test {
protected:
    explicit DatabaseTest( std::string const& schema = std::string() )
        : m_strings( FreshPostgresStrings( schema ) ) {}

    // The number of rows of the table, read on a connection of its own.
    long CountFromOutside( std::string const& table ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        return QueryLong( other, "select count(*) from korvel." + table );
    }

    // The first column of each row the query returns, as text, read on a connection of its own.
    std::vector<std::string> RowsFromOutside( std::string const& query ) {
        SAConnection other;
        other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
        SACommand select( &other, query );
        select.Execute();
        std::vector<std::string> rows;
        while ( select.FetchNext() ) {
            rows.push_back( select.Field( 1 ).asString() );
        }
        return rows;
    }

    SimulatedClock m_clock;
    Posix::ThreadModel m_threads;
    ManualStopInterface m_stop;
    SQLConnectConfig m_config;
    SQLConnectionStrings m_strings;
};
