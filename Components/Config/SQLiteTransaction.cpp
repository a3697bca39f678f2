// SQLiteTransaction.cpp - a scoped SQLite transaction.

#include "Config/SQLiteTransaction.h"

#include "Config/SQLiteDatabase.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"

std::string SQLiteTransaction::TransactionTypeKeyword( TransactionType type ) {
    switch ( type ) {
    case Deferred:
        return "DEFERRED";
    case Immediate:
        return "IMMEDIATE";
    case Exclusive:
        return "EXCLUSIVE";
    }
    KORVEL_ASSERT( false );
}

SQLiteTransaction::SQLiteTransaction( SQLiteDatabase& database, TransactionType type )
    : m_database( database ), m_finished( false ) {
    m_database.ExecuteStatement( "BEGIN " + TransactionTypeKeyword( type ) + " transaction;" );
}

SQLiteTransaction::~SQLiteTransaction() {
    if ( m_finished ) {
        return;
    }
    try {
        Rollback();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to rollback transaction: " << WhatOfCaughtException() << std::endl );
    }
}

void SQLiteTransaction::Commit() {
    Finish( "COMMIT transaction;" );
}

void SQLiteTransaction::Rollback() {
    Finish( "ROLLBACK transaction;" );
}

void SQLiteTransaction::Finish( char const* sql ) {
    if ( m_finished ) {
        throw SQLiteTransactionAlreadyCommitted();
    }
    // Only a statement that ran ends the transaction: after a failed COMMIT it is still open and
    // the destructor rolls it back.
    m_database.ExecuteStatement( sql );
    m_finished = true;
}
