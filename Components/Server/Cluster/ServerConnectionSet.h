// ServerConnectionSet.h - the connections to the cluster's other live servers.

#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"
#include "SOAP/Results/AtomicExchangeable.h"

class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class Network;
class ServerConnection;
class StopInterface;
class ThreadModel;

// One ServerConnection for every other server whose heartbeat in the `servers` table is recent
// enough, by name. The database is read at most once per refresh interval; connections are
// shared with the lists handed out, so an entry dropped by a refresh stays valid for them. Used
// from its owner's cluster-batch thread only, so it has no lock.
class ServerConnectionSet {
public:
    ServerConnectionSet( Clock& clock,
                         ThreadModel& threadModel,
                         DatabaseConnectionPool& pool,
                         Network& network,
                         ConnectionFactory& factory,
                         StopInterface& stop );
    ~ServerConnectionSet();

    ServerConnectionSet( ServerConnectionSet const& ) = delete;
    ServerConnectionSet& operator=( ServerConnectionSet const& ) = delete;

    // Brings the map in line with the database, skipping the own name in any letter case; does
    // nothing within the refresh interval of the last attempt. Database errors propagate and
    // leave the map as it was.
    void RefreshConnections( std::string const& ownName );

    // Every connection in name order, each reconnected first when disconnected or older than
    // the refresh interval; a failed reconnect is logged and the connection returned
    // disconnected. A stop (the flag holding 1, or the stop interface) ends the list early.
    std::vector<std::shared_ptr<ServerConnection>> GetConnections(
        AtomicExchangeablePrivate::AtomicExchangeable<unsigned int>& stopFlag );

    TimeDifference GetConnectTimeout() const { return m_connectTimeout; }

    TimeDifference GetRefreshInterval() const { return m_refreshInterval; }

private:
    Clock& m_clock;
    [[maybe_unused]] ThreadModel& m_threadModel;
    DatabaseConnectionPool& m_pool;
    Network& m_network;
    ConnectionFactory& m_factory;
    StopInterface& m_stop;
    std::map<std::string, std::shared_ptr<ServerConnection>> m_connections;
    TimeDifference m_refreshInterval;
    MonotonicTime m_lastRefresh;
    TimeDifference m_connectTimeout;
};
