// SQLTransaction.cpp - the scoped transaction and draining a command's results.

#include "Server/Database/SQLTransaction.h"

#include <ostream>

#include "Foundation/LogStream.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"

SQLTransaction::SQLTransaction( SAConnection& connection ) : m_connection( connection ) {
    if ( m_connection.AutoCommit() == SAAutoCommit::Off ) {
        throw SQLTransactionNested();
    }
    m_connection.setAutoCommit( SAAutoCommit::Off );
}

SQLTransaction::~SQLTransaction() {
    if ( m_finished ) {
        return;
    }
    try {
        Rollback();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to rollback transaction: " << WhatOfCaughtException()
                                                          << ". Disconnecting connection."
                                                          << std::endl );
        try {
            m_connection.Disconnect();
        } catch ( ... ) {
        }
        // The closed connection is opened again by its owner; left in manual-commit mode, every
        // transaction begun on it afterwards would be refused as nested.
        try {
            m_connection.setAutoCommit( SAAutoCommit::On );
        } catch ( ... ) {
        }
    }
}

void SQLTransaction::Commit() {
    Finish( &SAConnection::Commit );
}

void SQLTransaction::Rollback() {
    Finish( &SAConnection::Rollback );
}

void SQLTransaction::Finish( void ( SAConnection::*end )() ) {
    if ( m_finished ) {
        throw SQLTransactionAlreadyCommitted();
    }
    ( m_connection.*end )();
    EnableAutoCommit();
    m_finished = true;
}

void SQLTransaction::EnableAutoCommit() {
    m_connection.setAutoCommit( SAAutoCommit::On );
}

bool SQLMoveToLastRow( SACommand& command ) {
    bool const executed = command.isExecuted();
    // The access layer keeps only the last statement's result set, so one pass drains it.
    if ( executed ) {
        while ( command.FetchNext() ) {
        }
    }
    return executed;
}
