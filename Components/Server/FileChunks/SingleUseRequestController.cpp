// SingleUseRequestController.cpp - single-use tokens that let a program without credentials fetch
// one of the server's URLs once, as the API session that deposited it.

#include "Server/FileChunks/SingleUseRequestController.h"

#include <ctime>
#include <limits>
#include <memory>
#include <vector>

#include <json/json.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/Hex.h"
#include "Foundation/LogStream.h"
#include "Foundation/Range.h"
#include "Foundation/StringHelpers.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Mutex.h"
#include "Runtime/RandomString.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SADateTime.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/FileChunks/ServerPackageFileStatus.h"
#include "XML/JSONHelpers.h"
#include "XML/SimpleURL.h"

namespace {

constexpr unsigned kTokenBytes = 64;
constexpr unsigned kNoId = 4294967295u;

struct SessionIds {
    unsigned userId = 0;
    unsigned sessionId = 0;
};

bool ParseId( std::string const& text, unsigned& id ) {
    return GetObjectFromString<unsigned int>( text, id ) && id != kNoId;
}

SessionIds ParseSession( std::string const& session ) {
    std::vector<std::string> const parts = MySplit( session, "-" );
    SessionIds ids;
    if ( parts.size() != 3 || !ParseId( parts[0], ids.userId ) ||
         !ParseId( parts[1], ids.sessionId ) ) {
        KORVEL_LOG( 40, "Invalid session provided for single use request." );
        throw InvalidSingleUseRequest();
    }
    return ids;
}

std::string ParseURL( std::string const& body ) {
    Json::Value parsed;
    try {
        Json::Reader reader;
        if ( !reader.parse( body, parsed, false ) || !parsed.isObject() ) {
            throw InvalidSingleUseRequest();
        }
    } catch ( ... ) {
        KORVEL_LOG( 40, "Invalid JSON provided for single use request." );
        throw InvalidSingleUseRequest();
    }
    std::string url;
    try {
        url = JSONGetString( parsed, "url" );
    } catch ( Json::Exception const& ) {
        // A url member that is not text is no URL.
    }
    if ( url.empty() ) {
        KORVEL_LOG( 40, "Empty URL provided for single use request." );
        throw InvalidSingleUseRequestURL();
    }
    if ( url.find_first_of( "\n\r\t" ) != std::string::npos ) {
        KORVEL_LOG( 40, "Invalid URL provided for single use request." );
        throw InvalidSingleUseRequestURL();
    }
    return url;
}

// A stored id as 32 bits, larger ones becoming 4294967295.
unsigned ClampedId( SAField const& field ) {
    long const value = field.asLong();
    if ( value < 0 || static_cast<unsigned long>( value ) > kNoId ) {
        return kNoId;
    }
    return static_cast<unsigned>( value );
}

// The statement with its one parameter :token; the number of rows it changed.
long Rows( SAConnection& connection, std::string const& text, std::string const& digest ) {
    SACommand command( &connection, KorvelDatabaseQuery().All( text, 0 ).Get( connection ) );
    command.Param( "token" ).setAsString() = digest;
    command.Execute();
    return command.RowsAffected();
}

// The database's current UTC time plus the lifetime, in whole seconds.
SADateTime DatabaseNowPlus( SAConnection& connection, TimeDifference lifetime ) {
    SACommand command( &connection,
                       KorvelDatabaseQuery().All( "SELECT GETUTCDATE() AS now", 0 ).Get( connection ) );
    command.Execute();
    command.FetchNext();
    std::tm now = command.Field( "now" ).asDateTime().AsTm();
    return SADateTime::FromUnixTime( timegm( &now ) +
                                     static_cast<std::time_t>( lifetime.Seconds() ) );
}

}  // namespace

std::string SingleUseRequestController::TokenDigest( std::string const& token ) {
    std::unique_ptr<AuthenticationCreator> const creator(
        KorvelCryptosystem()->NewHashCreator( GetFileContentHash() ) );
    std::vector<std::uint8_t> digest( creator->MaximumTokenSize() );
    creator->UpdateToken( Range<std::uint8_t const*>(
        reinterpret_cast<std::uint8_t const*>( token.data() ),
        reinterpret_cast<std::uint8_t const*>( token.data() ) + token.size() ) );
    creator->GetFinalToken( AllAsArray( digest ) );
    return HexEncode( AllAsArray( static_cast<std::vector<std::uint8_t> const&>( digest ) ) );
}

void SingleUseRequestController::HandleCreateRequest( DatabaseConnectionPool& pool,
                                                      HTTPRequest const& request,
                                                      HTTPResponse& response,
                                                      std::string const& session ) {
    response.m_body.clear();
    if ( request.m_method != HTTP::POST ) {
        response.m_statusCode = HTTP::MethodNotAllowed;
        return;
    }
    try {
        std::string const token =
            CreateRequest( pool, request.m_body, session, TimeDifference( kLifetimeSeconds ) );
        response.m_statusCode = HTTP::OK;
        response.m_body = "{ \"token\": \"" + token + "\" }";
    } catch ( ... ) {
        KORVEL_LOG( 40, "SingleUseRequestController: Creating new single use request failed: "
                            << WhatOfCaughtException() );
        response.m_statusCode = HTTP::BadRequest;
        response.m_body.clear();
    }
}

std::string SingleUseRequestController::CreateRequest( DatabaseConnectionPool& pool,
                                                       std::string const& body,
                                                       std::string const& session,
                                                       TimeDifference lifetime ) {
    if ( body.empty() ) {
        throw InvalidSingleUseRequest();
    }
    SessionIds const ids = ParseSession( session );
    std::string const url = ParseURL( body );
    SimpleURL const parsed( url, SimpleURL::kAbsoluteOrPath );
    KORVEL_LOG( 80, "SingleUseRequestController: Creating new single use request for url: "
                        << url );
    std::string token;
    SQLQueryRetry::Execute<void>(
        pool,
        [&]( SAConnection& connection ) {
            SADateTime const expiration = DatabaseNowPlus( connection, lifetime );
            // A retried statement gets a token of its own.
            token = RandomString( kTokenBytes );
            SQLCommand command(
                connection,
                KorvelDatabaseQuery().All(
                    "INSERT INTO single_use_requests ( url, token, user_id, session_id, "
                    "expiration_time, consumed_flag ) VALUES ( :url, :token, :user_id, "
                    ":session_id, :expiration_time, 0 )",
                    0 ) );
            command.SetParam( "url", url );
            command.SetParam( "token", TokenDigest( token ) );
            command.SetParam( "user_id", ids.userId );
            command.SetParam( "session_id", ids.sessionId );
            command.Param( "expiration_time" ).setAsDateTime() = expiration;
            command.Execute();
        },
        SQLQueryRetry::Runs::InTransaction );
    return token;
}

Potential<std::string> SingleUseRequestController::GetTokenFromURL( std::string const& url ) {
    try {
        SimpleURL const parsed( url, SimpleURL::kAbsoluteOrPath );
        auto const parameters = parsed.GetQueryParameters();
        auto const found = parameters.find( "token" );
        if ( found == parameters.end() ) {
            KORVEL_LOG( 60, "SingleUseRequestController: Invalid request, token not found." );
            return {};
        }
        try {
            return found->second.DecodeString();
        } catch ( ... ) {
            // The decoder's message quotes the token.
            KORVEL_LOG( 40, "SingleUseRequestController: Invalid request, token is not "
                            "percent-encoded." );
            return {};
        }
    } catch ( SimpleURL::InvalidURL const& error ) {
        // Never the URL: its query may hold a live token.
        KORVEL_LOG( 40, "SingleUseRequestController: Failed to parse the request URL: "
                            << error.what() );
        return {};
    }
}

HTTPRequest SingleUseRequestController::GetRequest( DatabaseConnectionPool& pool,
                                                    std::string const& token ) {
    std::string const digest = TokenDigest( token );
    // The token is never logged: the start of its digest tells requests apart.
    std::string const label = "(digest " + digest.substr( 0, 12 ) + "...)";
    std::string url;
    unsigned userId = 0;
    unsigned sessionId = 0;
    std::string sessionToken;
    {
        DatabaseConnectionPool::Connection connector = pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        // Each statement runs once: a claim is never repeated by a retry.
        SAConnection& connection = connector->GetConnection( lock );
        try {
            if ( Rows( connection, "UPDATE single_use_requests SET consumed_flag = 1 "
                                   "WHERE token = :token AND consumed_flag = 0",
                       digest ) == 0 ) {
                KORVEL_LOG( 40, "SingleUseRequestController: Request "
                                    << label << " not found or already consumed." );
            } else {
                SACommand select(
                    &connection,
                    KorvelDatabaseQuery()
                        .All( "SELECT r.url, r.user_id, r.session_id, r.expiration_time, "
                              "s.session_token FROM single_use_requests r "
                              "JOIN sessions_soap s ON s.id = r.session_id AND s.user_id = "
                              "r.user_id WHERE r.token = :token AND r.expiration_time > "
                              "GETUTCDATE() AND s.deleted_flag = 0",
                              0 )
                        .Get( connection ) );
                select.Param( "token" ).setAsString() = digest;
                select.Execute();
                if ( !select.FetchNext() ) {
                    KORVEL_LOG( 40, "SingleUseRequestController: Consumed request not found, "
                                    "session expired, or request expired." );
                } else {
                    url = select.Field( "url" ).asString();
                    userId = ClampedId( select.Field( "user_id" ) );
                    sessionId = ClampedId( select.Field( "session_id" ) );
                    sessionToken = select.Field( "session_token" ).asString();
                    Rows( connection, "DELETE FROM single_use_requests WHERE token = :token",
                          digest );
                }
            }
        } catch ( SAException const& error ) {
            throw SQLException( error.ErrText() );
        }
    }
    if ( url.empty() ) {
        throw SingleUseRequestNotFound();
    }
    HTTPRequest request( HTTP::GET, url, std::string() );
    request.m_headers.SetHeader( "session", std::to_string( userId ) + "-" +
                                                std::to_string( sessionId ) + "-" + sessionToken );
    return request;
}

std::uint32_t SingleUseRequestController::CleanExpiredRequests( DatabaseConnectionPool& pool ) {
    long deleted = 0;
    SQLQueryRetry::Execute<void>( pool, [&]( SAConnection& connection ) {
        SACommand command( &connection, KorvelDatabaseQuery()
                                            .All( "DELETE FROM single_use_requests WHERE "
                                                  "expiration_time < GETUTCDATE()",
                                                  0 )
                                            .Get( connection ) );
        command.Execute();
        deleted = command.RowsAffected();
    } );
    KORVEL_LOG( 40, "Deleted " << deleted << " expired requests." );
    return static_cast<std::uint32_t>( deleted );
}
