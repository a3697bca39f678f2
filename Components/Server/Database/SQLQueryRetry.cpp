// SQLQueryRetry.cpp - the retry sequences and the transaction around each run.

#include "Server/Database/SQLQueryRetry.h"

#include <ostream>

#include "Foundation/LogStream.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLConnector.h"

namespace SQLQueryRetry::Detail {

namespace {

void Log( SAException const& error ) {
    KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) << std::endl );
}

void Log( SQLException const& error ) {
    KORVEL_LOG( 0, error.what() << std::endl );
}

// Leaves no transaction open and auto-commit on, whatever state the failure left.
void EndFailedTransaction( SAConnection& connection ) noexcept {
    try {
        if ( connection.isConnected() ) {
            connection.Rollback();
        }
    } catch ( ... ) {
        // The link is broken; closing it makes the server roll back.
        connection.Disconnect();
    }
    try {
        connection.setAutoCommit( SAAutoCommit::On );
    } catch ( ... ) {
        connection.Disconnect();
        connection.setAutoCommit( SAAutoCommit::On );
    }
}

void RunOnce( SAConnection& connection, Run const& run, Runs runs ) {
    if ( runs == Runs::Plain ) {
        run( connection );
        return;
    }
    connection.setAutoCommit( SAAutoCommit::Off );
    try {
        run( connection );
        connection.Commit();
    } catch ( ... ) {
        EndFailedTransaction( connection );
        throw;
    }
    connection.setAutoCommit( SAAutoCommit::On );
}

// Execute's sequence when `wide`, else the inline one: only SAException is retried and a second
// one is rethrown unwrapped.
void Retried(
    SQLConnector& connector, MutexLock const& lock, Run const& run, Runs runs, bool wide ) {
    SAConnection& connection = connector.GetConnection( lock );
    try {
        if ( !connection.isConnected() ) {
            connector.Reconnect( lock );
        }
        RunOnce( connection, run, runs );
        return;
    } catch ( SAException const& error ) {
        Log( error );
    } catch ( SQLException const& error ) {
        if ( !wide ) {
            throw;
        }
        Log( error );
    }
    connector.Reconnect( lock );
    try {
        RunOnce( connection, run, runs );
    } catch ( SAException const& error ) {
        Log( error );
        if ( wide ) {
            throw SQLException( SQLErrorMessage( error ) );
        }
        throw;
    } catch ( SQLException const& error ) {
        if ( wide ) {
            Log( error );
        }
        throw;
    }
}

}  // namespace

void Execute( SQLConnector& connector, Run const& run, Runs runs ) {
    MutexLock const lock = LockMutex( connector.GetMutex() );
    Retried( connector, lock, run, runs, true );
}

void ExecuteLocked( SQLConnector& connector, MutexLock const& lock, Run const& run, Runs runs ) {
    Retried( connector, lock, run, runs, false );
}

}  // namespace SQLQueryRetry::Detail
