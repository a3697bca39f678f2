// SAConnection.cpp - connecting over libpq, transactions and options.

#include "SQLAccess/SAConnection.h"

#include <poll.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "SQLAccess/SAConnectionImpl.h"
#include "SQLAccess/SAException.h"

namespace {

// libpq's messages end in a line feed and may continue over several lines.
std::string Trimmed( char const* text ) {
    std::string result = text != nullptr ? text : "";
    while ( !result.empty() && ( result.back() == '\n' || result.back() == ' ' ) ) {
        result.pop_back();
    }
    return result;
}

// Server texts can quote stored values (a duplicate key, a failing row); control characters in
// them are escaped so that an error text stays one line when it is logged.
std::string WithoutControls( char const* text ) {
    std::string result;
    for ( char const* c = text; *c != '\0'; ++c ) {
        unsigned char const byte = static_cast<unsigned char>( *c );
        if ( byte < 0x20 || byte == 0x7f ) {
            char escaped[8];
            std::snprintf( escaped, sizeof escaped, "\\x%02x", byte );
            result += escaped;
        } else {
            result += *c;
        }
    }
    return result;
}

char const* ClientName( eSAClient client ) {
    switch ( client ) {
    case SAClientODBC: return "ODBC";
    case SAClientOracle: return "Oracle";
    case SAClientSQLServer: return "Microsoft SQL Server";
    case SAClientInterBase: return "InterBase or Firebird";
    case SAClientSQLBase: return "SQLBase";
    case SAClientDB2: return "IBM DB2";
    case SAClientInformix: return "Informix";
    case SAClientSybase: return "Sybase ASE";
    case SAClientMySQL: return "MySQL";
    case SAClientSQLite: return "SQLite";
    case SAClientSQLAnywhere: return "SQL Anywhere";
    default: return "unspecified";
    }
}

}  // namespace

bool Succeeded( PGresult const* result ) {
    switch ( PQresultStatus( result ) ) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
    case PGRES_EMPTY_QUERY: return true;
    default: return false;
    }
}

PGconn* SAConnection::Impl::Open() const {
    if ( connection == nullptr ) {
        throw SAException( "The database connection is not open." );
    }
    return connection;
}

PGresultPtr SAConnection::Impl::Run( char const* statement ) const {
    PGresultPtr result( PQexec( Open(), statement ) );
    Check( result );
    return result;
}

void SAConnection::Impl::Check( PGresultPtr const& result ) const {
    if ( result && Succeeded( result.get() ) ) {
        return;
    }
    if ( !result ) {
        // Out of memory or the connection is gone: the reason is on the connection.
        throw SAException( Trimmed( PQerrorMessage( connection ) ), 0, "08006" );
    }
    char const* state = PQresultErrorField( result.get(), PG_DIAG_SQLSTATE );
    char const* primary = PQresultErrorField( result.get(), PG_DIAG_MESSAGE_PRIMARY );
    std::string text;
    if ( primary != nullptr ) {
        char const* severity = PQresultErrorField( result.get(), PG_DIAG_SEVERITY_NONLOCALIZED );
        text = std::string( severity != nullptr ? severity : "ERROR" ) + " " +
               ( state != nullptr ? state : "" ) + ": " + WithoutControls( primary );
        char const* detail = PQresultErrorField( result.get(), PG_DIAG_MESSAGE_DETAIL );
        if ( detail != nullptr ) {
            text += " (" + WithoutControls( detail ) + ")";
        }
    } else {
        // An error libpq found itself, e.g. a lost connection.
        text = Trimmed( PQresultErrorMessage( result.get() ) );
        if ( text.empty() ) {
            text = Trimmed( PQerrorMessage( connection ) );
        }
    }
    throw SAException( text, 0, state != nullptr ? state : "" );
}

void SAConnection::Impl::NoticeReceived( void* argument, PGresult const* notice ) {
    Impl* const impl = static_cast<Impl*>( argument );
    char const* severity = PQresultErrorField( notice, PG_DIAG_SEVERITY_NONLOCALIZED );
    if ( severity != nullptr &&
         ( std::strcmp( severity, "FATAL" ) == 0 || std::strcmp( severity, "PANIC" ) == 0 ) ) {
        // Its reason would otherwise reach standard error; the connection is reopened anyway.
        impl->serverEnding = true;
        return;
    }
    if ( impl->defaultNoticeReceiver != nullptr ) {
        impl->defaultNoticeReceiver( nullptr, notice );
    }
}

void SAConnection::Impl::BeginIfManual() const {
    if ( autoCommit == SAAutoCommit::Off && PQtransactionStatus( Open() ) == PQTRANS_IDLE ) {
        Run( "BEGIN" );
    }
}

SAConnection::SAConnection() : m_impl( std::make_unique<Impl>() ) {}

SAConnection::~SAConnection() {
    Disconnect();
}

void SAConnection::Connect( std::string const& dataSource,
                            std::string const& userName,
                            std::string const& password,
                            eSAClient client ) {
    Disconnect();
    if ( client != SAClientPostgreSQL ) {
        throw SAException( std::string( "The database client " ) + ClientName( client ) +
                           " is not available; only PostgreSQL is." );
    }
    m_impl->client = client;
    std::string timeout = Option( "ConnectTimeout" );
    if ( timeout.empty() ) {
        timeout = "10";
    }
    // Later keywords override earlier ones, and empty values are skipped: the data source may
    // set its own time-out and options, but the session always speaks UTF-8.
    char const* keywords[] = { "connect_timeout", "options", "dbname", "user", "password",
                               "client_encoding", nullptr };
    char const* values[] = { timeout.c_str(), "-c TimeZone=UTC", dataSource.c_str(),
                             userName.c_str(), password.c_str(), "UTF8", nullptr };
    PGconn* connection = PQconnectdbParams( keywords, values, 1 );
    if ( connection == nullptr ) {
        throw SAException( "Cannot connect to the database: out of memory", 0, "08001" );
    }
    if ( PQstatus( connection ) != CONNECTION_OK ) {
        std::string const reason = Trimmed( PQerrorMessage( connection ) );
        PQfinish( connection );
        throw SAException( "Cannot connect to the database: " + reason, 0, "08001" );
    }
    m_impl->connection = connection;
    m_impl->serverEnding = false;
    // libpq's own receiver ignores its argument and hands the text to the notice processor.
    m_impl->defaultNoticeReceiver =
        PQsetNoticeReceiver( connection, &Impl::NoticeReceived, m_impl.get() );
}

void SAConnection::Disconnect() {
    if ( m_impl->connection != nullptr ) {
        PQfinish( m_impl->connection );
        m_impl->connection = nullptr;
    }
}

bool SAConnection::isConnected() const {
    return m_impl->connection != nullptr;
}

bool SAConnection::isAlive() {
    PGconn* const connection = m_impl->connection;
    if ( connection == nullptr ) {
        return false;
    }
    // Without a round trip, which would double the cost of short work: a server that ends the
    // session sends why (FATAL) before it closes the socket, and both wait readable here. A link
    // that died silently is found by the next statement instead, which fails rather than hangs.
    pollfd ready{ PQsocket( connection ), POLLIN, 0 };
    for ( int reads = 0; reads < 8 && PQstatus( connection ) == CONNECTION_OK &&
                         !m_impl->serverEnding && ::poll( &ready, 1, 0 ) > 0;
          ++reads ) {
        if ( PQconsumeInput( connection ) == 0 ) {
            break;
        }
    }
    return PQstatus( connection ) == CONNECTION_OK && !m_impl->serverEnding;
}

eSAClient SAConnection::Client() const {
    return m_impl->client;
}

std::string SAConnection::ServerVersionString() const {
    char const* version = PQparameterStatus( m_impl->Open(), "server_version" );
    return std::string( "PostgreSQL " ) + ( version != nullptr ? version : "" );
}

std::string& SAConnection::setOption( std::string const& name ) {
    return m_impl->options[name];
}

std::string SAConnection::Option( std::string const& name ) const {
    auto const found = m_impl->options.find( name );
    return found != m_impl->options.end() ? found->second : std::string();
}

SAAutoCommit SAConnection::AutoCommit() const {
    return m_impl->autoCommit;
}

void SAConnection::setAutoCommit( SAAutoCommit mode ) {
    if ( mode == SAAutoCommit::On && m_impl->autoCommit == SAAutoCommit::Off &&
         m_impl->connection != nullptr ) {
        Commit();
    }
    m_impl->autoCommit = mode;
}

void SAConnection::Commit() {
    if ( PQtransactionStatus( m_impl->Open() ) != PQTRANS_IDLE ) {
        m_impl->Run( "COMMIT" );
    }
}

void SAConnection::Rollback() {
    if ( PQtransactionStatus( m_impl->Open() ) != PQTRANS_IDLE ) {
        m_impl->Run( "ROLLBACK" );
    }
}
