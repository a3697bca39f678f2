// PostgresCluster.h - a throwaway PostgreSQL server for the tests of one binary.

#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

class PipedChild;

// A PostgreSQL 15 cluster in a temporary folder, listening on 127.0.0.1 on a free port with
// trust authentication for the user korvel. It starts on first use and stops (fast shutdown)
// when the binary ends. A watchdog process holds one end of a pipe whose other end only this
// process holds, so if the binary dies in any way the watchdog sees the pipe close, stops the
// server and removes the folder. As root the server runs as the user postgres, which refuses
// root. Safe to use from several threads.
class PostgresCluster {
public:
    // The cluster of this binary, started on the first call.
    static PostgresCluster& Shared();

    ~PostgresCluster();

    PostgresCluster( PostgresCluster const& ) = delete;
    PostgresCluster& operator=( PostgresCluster const& ) = delete;

    unsigned short Port() const { return m_port; }

    // A libpq connection string for the database as the user korvel.
    std::string ConnectionString( std::string const& database ) const;

    // Runs the statements on the database through psql, stopping at the first error; throws
    // std::runtime_error with psql's output when one fails.
    void Run( std::string const& database, std::string const& statements );

    // The name of a new, empty database copied from a template that holds the schema; the
    // template is made on the first call with that schema, so each test starts from a fresh copy.
    std::string FreshDatabase( std::string const& schema = std::string() );

private:
    PostgresCluster();

    void Start();

    void Stop();

    std::string m_folder;
    std::string m_binaries;
    unsigned short m_port = 0;
    std::unique_ptr<PipedChild> m_watchdog;
    std::mutex m_mutex;
    std::map<std::string, std::string> m_templates;  // schema text to template name
    unsigned m_databases = 0;
};
