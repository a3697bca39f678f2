// SingleUseRequestController.h - single-use tokens that let a program without credentials fetch
// one of the server's URLs once, as the API session that deposited it.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Potential.h"
#include "Runtime/TimeDifference.h"

class DatabaseConnectionPool;
class HTTPRequest;
class HTTPResponse;

class InvalidSingleUseRequest : public BasicException {};
class InvalidSingleUseRequestURL : public BasicException {};
class SingleUseRequestNotFound : public BasicException {};

// Keeps no state in memory: each request is a row of single_use_requests holding the SHA-256 of
// its token, never the token, and any number of threads may call at once. The claim of a token
// is one conditional update, so a token is served at most once. Tokens are never logged.
class SingleUseRequestController {
public:
    static constexpr double kLifetimeSeconds = 60;

    // 405 for a method other than POST, 400 with an empty body for any failure, else 200 and
    // { "token": "<token>" }.
    static void HandleCreateRequest( DatabaseConnectionPool& pool,
                                     HTTPRequest const& request,
                                     HTTPResponse& response,
                                     std::string const& session );
    // Validates the JSON body {"url": ...} and the session "<user>-<session>-<token>", stores the
    // request and returns its token: 128 lower-case hexadecimal characters.
    static std::string CreateRequest( DatabaseConnectionPool& pool,
                                      std::string const& body,
                                      std::string const& session,
                                      TimeDifference lifetime );
    // The URL's query parameter "token"; absent when there is none or the URL does not parse.
    static Potential<std::string> GetTokenFromURL( std::string const& url );
    // Claims the token and returns a GET of the stored URL carrying the depositor's session in
    // the header "session". SingleUseRequestNotFound for an unknown, used or expired token or a
    // deleted session; a claimed token stays claimed whatever follows.
    static HTTPRequest GetRequest( DatabaseConnectionPool& pool, std::string const& token );
    // Deletes the expired rows, claimed or not; their number.
    static std::uint32_t CleanExpiredRequests( DatabaseConnectionPool& pool );

    // The lower-case hexadecimal SHA-256 of the token, as stored.
    static std::string TokenDigest( std::string const& token );
};
