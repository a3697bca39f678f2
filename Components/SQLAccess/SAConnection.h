// SAConnection.h - one connection of the database-access layer, and the kinds of client.

#pragma once

#include <map>
#include <memory>
#include <string>

// The kinds of database client the server's configuration can name. Only PostgreSQL can be
// connected here; the others are known so that their numbers keep their meaning.
enum eSAClient {
    SAClientNotSpecified = 0,
    SAClientODBC = 1,
    SAClientOracle = 2,
    SAClientSQLServer = 3,
    SAClientInterBase = 4,
    SAClientSQLBase = 5,
    SAClientDB2 = 6,
    SAClientInformix = 7,
    SAClientSybase = 8,
    SAClientMySQL = 9,
    SAClientPostgreSQL = 10,
    SAClientSQLite = 11,
    SAClientSQLAnywhere = 12,
};

enum class SAAutoCommit { Unknown, Off, On };

class SACommand;

// One connection to a PostgreSQL database over libpq. Not safe for concurrent use: one thread at
// a time, as the server's connectors ensure. Its session runs with client encoding UTF-8 and time
// zone UTC. With auto-commit on (the default) every statement commits by itself; with it off the
// first statement opens a transaction that lasts until Commit or Rollback. Failures throw
// SAException.
//
// Options (setOption before Connect): "ConnectTimeout", the seconds a connect may take (10 when
// unset; libpq waits at least 2), so a silent host cannot hold a thread forever. Options meant
// for other clients ("UseAPI", "SQLNCLI.LIBS") and "PreFetchRows" (results are read whole) are
// kept and have no effect.
class SAConnection {
public:
    SAConnection();

    ~SAConnection();

    SAConnection( SAConnection const& ) = delete;
    SAConnection& operator=( SAConnection const& ) = delete;

    // Connects with a libpq connection string or URI as the data source ("host=... port=...
    // dbname=..."); a non-empty user name or password overrides one in it. Any open connection is
    // closed first. Clients other than PostgreSQL throw at once.
    void Connect( std::string const& dataSource,
                  std::string const& userName,
                  std::string const& password,
                  eSAClient client = SAClientPostgreSQL );

    // Closes the connection; an open transaction is rolled back by the server.
    void Disconnect();

    bool isConnected() const;

    // Whether the connection still stands, without a round trip: false once the server has said
    // it ends the session or closed the socket.
    bool isAlive();

    // The client of the last Connect (SAClientNotSpecified before any).
    eSAClient Client() const;

    // "PostgreSQL " followed by the server's version text; throws when not connected.
    std::string ServerVersionString() const;

    // The option's value to assign to, created empty when absent.
    std::string& setOption( std::string const& name );

    // The option's value; empty when unset.
    std::string Option( std::string const& name ) const;

    SAAutoCommit AutoCommit() const;

    // Switching auto-commit on commits a transaction that is open.
    void setAutoCommit( SAAutoCommit mode );

    // End the open transaction, if any; without one they do nothing.
    void Commit();

    void Rollback();

private:
    friend class SACommand;

    struct Impl;
    std::unique_ptr<Impl> m_impl;
};
