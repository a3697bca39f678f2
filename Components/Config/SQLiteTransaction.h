// SQLiteTransaction.h - a scoped SQLite transaction that rolls back unless it was ended.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"

class SQLiteDatabase;

class SQLiteTransactionAlreadyCommitted : public DetailedException {
public:
    SQLiteTransactionAlreadyCommitted()
        : DetailedException(
              "SQLiteTransactionAlreadyCommitted: This transaction has already been committed or "
              "rolled back" ) {}
};

// Begins a transaction on construction. Commit() or Rollback() ends it once; a second end throws
// SQLiteTransactionAlreadyCommitted. A transaction not ended (also after a failed COMMIT) is
// rolled back by the destructor, which logs a failure and never throws. The database must
// outlive it; used by one thread at a time.
class SQLiteTransaction {
public:
    enum TransactionType { Deferred = 0, Immediate = 1, Exclusive = 2 };

    SQLiteTransaction( SQLiteDatabase& database, TransactionType type );

    ~SQLiteTransaction();

    SQLiteTransaction( SQLiteTransaction const& ) = delete;
    SQLiteTransaction& operator=( SQLiteTransaction const& ) = delete;

    void Commit();

    void Rollback();

    // "DEFERRED", "IMMEDIATE" or "EXCLUSIVE"; another value is a failed check.
    static std::string TransactionTypeKeyword( TransactionType type );

private:
    void Finish( char const* sql );

    SQLiteDatabase& m_database;
    bool m_finished;
};
