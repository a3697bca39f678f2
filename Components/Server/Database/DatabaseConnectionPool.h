// DatabaseConnectionPool.h - the lender of database connectors, up to a maximum.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Server/Database/SQLConnector.h"

class ServerDiagnosticData;

template <typename T>
class UnixInterlockedListOfPtrs;

// GetConnectionPtr when the pool owns its maximum of connectors and none is idle.
class MaxDatabaseConnectionsReached : public DetailedException {
public:
    MaxDatabaseConnectionsReached()
        : DetailedException(
              "MaxDatabaseConnectionsReached: The maximum number of database connections has been "
              "reached." ) {}
};

// Lends connectors for short pieces of database work and takes them back for reuse. Idle
// connectors wait in a lock-free queue; when none is idle a request connects a new one (one
// attempt, so a failed connect throws and counts nothing) unless the pool owns its maximum
// already. A returned connector that lost its connection is deleted. Lending and returning run
// on any threads without a lock of the pool; concurrent creations at the limit may each pass
// the check, so the maximum can be overshot by their number.
//
// On PostgreSQL the maximum is clamped once, at the first connect, to what the database accepts:
// max_connections less superuser_reserved_connections and ReservedConnections more, which keep
// room for administrators and for the connectors other components own for good. The clamp is
// logged; a later SetMaxConnectionCount is clamped the same way.
class DatabaseConnectionPool {
public:
    // Connections below the database's limit the pool leaves to others.
    static constexpr unsigned ReservedConnections = 5;

    // Returns the held connector to its pool; holds nothing when either is null.
    class DatabaseConnectionDisposer {
    public:
        explicit DatabaseConnectionDisposer( DatabaseConnectionPool* pool = nullptr )
            : m_pool( pool ) {}

        // Runs when the holder lets go; never throws (a failure is logged).
        void operator()( SQLConnector* connector ) const noexcept;

        DatabaseConnectionPool* GetPool() const { return m_pool; }

    private:
        DatabaseConnectionPool* m_pool;
    };

    using Connection = Owned<SQLConnector*, DatabaseConnectionDisposer>;

    // `maximum` 0 means no limit other than the database's. Neither constructor connects.
    DatabaseConnectionPool( Clock& clock,
                            ThreadModel& threadModel,
                            StopInterface& stop,
                            SQLConnectionStrings const& strings,
                            SQLConnectConfig const& config,
                            unsigned maximum );

    DatabaseConnectionPool( Clock& clock,
                            ThreadModel& threadModel,
                            StopInterface& stop,
                            SQLConnectionStrings const& strings,
                            SQLConnectConfig const& config,
                            std::map<std::string, std::string> const& options,
                            unsigned maximum );

    // Deletes the idle connectors; every lent one must have come back.
    ~DatabaseConnectionPool();

    DatabaseConnectionPool( DatabaseConnectionPool const& ) = delete;
    DatabaseConnectionPool& operator=( DatabaseConnectionPool const& ) = delete;

    // An idle connector, or a new one. Throws MaxDatabaseConnectionsReached at the limit and the
    // access layer's SAException when a new connector cannot connect.
    SQLConnector* GetConnectionPtr();

    // Takes a lent connector back; the caller must have released its lock.
    void Recycle( SQLConnector* connector );

    // A lent connector that goes back to the pool when the holder lets go.
    Connection GetConection();

    // Recycles the holder's connector when both it and its pool are set, and empties the holder
    // so that it does not return the connector a second time.
    static void Dispose( Connection& holder );

    unsigned GetCurrentActiveConnectionCount() const { return m_activeCount.load(); }

    unsigned GetTotalConnectionCount() const { return m_totalCount.load(); }

    unsigned GetMaxActiveConnectionCount() const { return m_maximum.load(); }

    unsigned GetIdleConnectionCount() const;

    // Connectors already made stay. Clamped to the database's limit once that is known.
    void SetMaxConnectionCount( unsigned maximum );

    // "ActiveConnections", "TotalConnections" and "MaxActiveConnectionCount" (the maximum).
    void GetDiagnostics( ServerDiagnosticData& data ) const;

private:
    // Reads the database's limit on the first connector that connects.
    void ReadDatabaseLimit( SQLConnector& connector );

    unsigned Clamped( unsigned maximum ) const;

    Clock& m_clock;
    ThreadModel& m_threadModel;
    StopInterface& m_stop;
    SQLConnectionStrings const& m_strings;
    SQLConnectConfig m_config;
    std::atomic<std::uint32_t> m_maximum;
    std::atomic<std::uint32_t> m_totalCount;
    std::atomic<std::uint32_t> m_activeCount;
    std::map<std::string, std::string> m_options;
    // Counts its connectors itself.
    std::unique_ptr<UnixInterlockedListOfPtrs<SQLConnector>> m_idle;
    // 0 until read: the most connectors the database leaves to this pool.
    std::atomic<std::uint32_t> m_databaseLimit;
    std::atomic<bool> m_limitRead;
};
