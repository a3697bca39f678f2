// SQLTransaction.h - a scoped transaction on one connection, and draining a command's results.

#pragma once

#include "Foundation/Exceptions.h"

class SACommand;
class SAConnection;

class SQLTransactionNested : public DetailedException {
public:
    SQLTransactionNested()
        : DetailedException( "SQLTransactionNested: Nested SQL transactions are not supported" ) {}
};

class SQLTransactionAlreadyCommitted : public DetailedException {
public:
    SQLTransactionAlreadyCommitted()
        : DetailedException(
              "SQLTransactionAlreadyCommitted: This transaction has already been committed or "
              "rolled back" ) {}
};

// Auto-commit is off exactly while the transaction is open. Commit or Rollback ends it once; a
// second end throws SQLTransactionAlreadyCommitted without touching the connection. A failed end
// leaves it open. One left unfinished is rolled back by the destructor, and when that fails the
// connection is closed (which rolls it back on the server), so the connection is never handed
// on inside a stale transaction. Not locked: the caller holds the connection's lock.
class SQLTransaction {
public:
    // Throws SQLTransactionNested, touching nothing, when auto-commit is already off: another
    // transaction is open on the connection.
    explicit SQLTransaction( SAConnection& connection );

    ~SQLTransaction();

    SQLTransaction( SQLTransaction const& ) = delete;
    SQLTransaction& operator=( SQLTransaction const& ) = delete;

    void Commit();

    void Rollback();

    void EnableAutoCommit();

private:
    // Ends the open transaction with `end`; a failure leaves it open.
    void Finish( void ( SAConnection::*end )() );

    SAConnection& m_connection;
    bool m_finished = false;
};

// Fetches every row of every result set of an executed command, leaving the last rows' values in
// it; returns whether it was executed (a command never executed is not touched).
bool SQLMoveToLastRow( SACommand& command );
