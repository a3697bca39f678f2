// SAConnectionImpl.h - the libpq side of a connection, shared by the layer's own sources only.

#pragma once

#include <libpq-fe.h>

#include <map>
#include <memory>
#include <string>

#include "SQLAccess/SAConnection.h"

struct PGresultDeleter {
    void operator()( PGresult* result ) const { PQclear( result ); }
};

using PGresultPtr = std::unique_ptr<PGresult, PGresultDeleter>;

struct SAConnection::Impl {
    PGconn* connection = nullptr;
    eSAClient client = SAClientNotSpecified;
    std::map<std::string, std::string> options;
    SAAutoCommit autoCommit = SAAutoCommit::On;
    // The server said it ends the session (a FATAL notice while idle).
    bool serverEnding = false;
    PQnoticeReceiver defaultNoticeReceiver = nullptr;

    // Notes a FATAL or PANIC notice; hands every other notice to libpq's own receiver.
    static void NoticeReceived( void* impl, PGresult const* notice );

    // The open connection; throws when there is none.
    PGconn* Open() const;

    // Runs a statement without parameters; throws on a server error.
    PGresultPtr Run( char const* statement ) const;

    // Throws the error of a statement's result (or of the connection when there is none)
    // unless it succeeded.
    void Check( PGresultPtr const& result ) const;

    // With auto-commit off and no transaction open, opens one.
    void BeginIfManual() const;
};

// The statuses of a result that mean success.
bool Succeeded( PGresult const* result );
