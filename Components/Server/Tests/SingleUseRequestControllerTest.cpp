// SingleUseRequestControllerTest.cpp - single-use tokens over HTTP requests and a real database:
// created, consumed once, expired, refused, raced, and never written to the log.

#include "Server/FileChunks/SingleUseRequestController.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Tests/DatabaseTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "Server/Tests/ServerSchema.h"
#include "TestSupport/CapturedLog.h"

namespace {

class SingleUseRequestControllerTest : public DatabaseTest {
protected:
    SingleUseRequestControllerTest()
        : DatabaseTest( ServerSchema() ), m_pool( m_clock, m_threads, m_stop, m_strings, m_config, 4 ) {
        m_session = AddSession( 12, "secrettoken" );
    }

    // A live API session of the user; its session string.
    std::string AddSession( unsigned user, std::string const& token ) {
        ExecuteFromOutside( m_strings, "insert into sessions_soap ( user_id, session_token ) "
                                       "values ( " +
                                           std::to_string( user ) + ", " + Quoted( token ) + " )" );
        std::string const id =
            RowsFromOutside( "select max(id) from korvel.sessions_soap" ).front();
        return std::to_string( user ) + "-" + id + "-" + token;
    }

    HTTPResponse Create( HTTP::Method method, std::string const& body, std::string const& session ) {
        HTTPRequest const request( method, "/api/v2/single-use-request", body );
        HTTPResponse response;
        response.m_body = "left over";
        SingleUseRequestController::HandleCreateRequest( m_pool, request, response, session );
        return response;
    }

    // The token of a created request for the URL.
    std::string Deposit( std::string const& url ) {
        HTTPResponse const response = Create( HTTP::POST, "{\"url\": \"" + url + "\"}", m_session );
        EXPECT_EQ( response.m_statusCode, HTTP::OK );
        std::string const prefix = "{ \"token\": \"";
        EXPECT_EQ( response.m_body.substr( 0, prefix.size() ), prefix );
        return response.m_body.substr( prefix.size(), 128 );
    }

    // The request the token is exchanged for, or "404".
    std::string Consume( std::string const& url ) {
        Potential<std::string> const token = SingleUseRequestController::GetTokenFromURL( url );
        if ( !token.Exists() ) {
            return "404";
        }
        try {
            HTTPRequest const request = SingleUseRequestController::GetRequest( m_pool, token.Get() );
            return HTTP::GetMethodString( request.m_method ) + " " + request.GetURL() + " " +
                   request.m_headers.GetHeaderValue( "session" );
        } catch ( SingleUseRequestNotFound const& ) {
            return "404";
        }
    }

    long Rows() { return CountFromOutside( "single_use_requests" ); }

    bool m_cryptosystem = StartFileServiceCryptosystem();
    DatabaseConnectionPool m_pool;
    std::string m_session;
};

TEST_F( SingleUseRequestControllerTest, TokenServesTheURLOnceUnderTheDepositorsSession ) {
    CapturedLog log;
    std::string const token = Deposit( "/api/v2/export/42?format=csv" );
    ASSERT_EQ( token.size(), 128u );
    EXPECT_EQ( token.find_first_not_of( "0123456789abcdef" ), std::string::npos );
    // Only the token's digest is stored.
    EXPECT_EQ( RowsFromOutside( "select token from korvel.single_use_requests" ),
               std::vector<std::string>{ SingleUseRequestController::TokenDigest( token ) } );

    EXPECT_EQ( Consume( "/single-use-request?token=" + token ),
               "GET /api/v2/export/42?format=csv " + m_session );
    EXPECT_EQ( Rows(), 0 );
    EXPECT_EQ( Consume( "/single-use-request?token=" + token ), "404" );
    EXPECT_TRUE( log.Contains( "not found or already consumed." ) );
    EXPECT_EQ( Consume( "/single-use-request?other=1" ), "404" );
    EXPECT_TRUE( log.Contains( "SingleUseRequestController: Invalid request, token not found." ) );
    EXPECT_FALSE( log.Contains( token ) );
}

TEST_F( SingleUseRequestControllerTest, BadCreateRequestsGetTheirStatusAndStoreNothing ) {
    struct Case {
        HTTP::Method method;
        std::string body;
        std::string session;
        HTTP::StatusCode status;
        std::string logged;
    };
    Case const cases[] = {
        { HTTP::GET, "{\"url\": \"/a\"}", m_session, HTTP::MethodNotAllowed, "" },
        { HTTP::POST, "", m_session, HTTP::BadRequest, "InvalidSingleUseRequest" },
        { HTTP::POST, "not json", m_session, HTTP::BadRequest,
          "Invalid JSON provided for single use request." },
        { HTTP::POST, "{}", m_session, HTTP::BadRequest,
          "Empty URL provided for single use request." },
        { HTTP::POST, "{\"url\": \"\"}", m_session, HTTP::BadRequest,
          "Empty URL provided for single use request." },
        // A number reads as its text, which is no URL; an object as no text at all.
        { HTTP::POST, "{\"url\": 5}", m_session, HTTP::BadRequest, "InvalidURL" },
        { HTTP::POST, "{\"url\": {}}", m_session, HTTP::BadRequest,
          "Empty URL provided for single use request." },
        { HTTP::POST, "{\"url\": \"/a\\tb\"}", m_session, HTTP::BadRequest,
          "Invalid URL provided for single use request." },
        { HTTP::POST, "{\"url\": \"no scheme\"}", m_session, HTTP::BadRequest, "InvalidURL" },
        { HTTP::POST, "{\"url\": \"/a\"}", "12-1", HTTP::BadRequest,
          "Invalid session provided for single use request." },
        { HTTP::POST, "{\"url\": \"/a\"}", "12-1-x-y", HTTP::BadRequest,
          "Invalid session provided for single use request." },
        { HTTP::POST, "{\"url\": \"/a\"}", "twelve-1-x", HTTP::BadRequest,
          "Invalid session provided for single use request." },
        // The all-ones id is no id.
        { HTTP::POST, "{\"url\": \"/a\"}", "4294967295-1-x", HTTP::BadRequest,
          "Invalid session provided for single use request." },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.body + " / " + c.session );
        CapturedLog log;
        HTTPResponse const response = Create( c.method, c.body, c.session );
        EXPECT_EQ( response.m_statusCode, c.status );
        EXPECT_EQ( response.m_body, "" );
        if ( c.status == HTTP::BadRequest ) {
            EXPECT_TRUE( log.Contains(
                "SingleUseRequestController: Creating new single use request failed: " ) );
            EXPECT_TRUE( log.Contains( c.logged ) );
        }
    }
    EXPECT_EQ( Rows(), 0 );
}

TEST_F( SingleUseRequestControllerTest, ExpiredRequestsAndDeletedSessionsAreRefused ) {
    // Expired: refused, and the claimed row stays until the cleaning.
    std::string const expired = SingleUseRequestController::CreateRequest(
        m_pool, "{\"url\": \"/a\"}", m_session, TimeDifference( -61 ) );
    std::string const live = Deposit( "/b" );
    EXPECT_EQ( Consume( "/single-use-request?token=" + expired ), "404" );
    EXPECT_EQ( RowsFromOutside( "select consumed_flag from korvel.single_use_requests order by id" ),
               ( std::vector<std::string>{ "1", "0" } ) );
    CapturedLog log;
    EXPECT_EQ( SingleUseRequestController::CleanExpiredRequests( m_pool ), 1u );
    EXPECT_TRUE( log.Contains( "Deleted 1 expired requests." ) );
    EXPECT_EQ( Rows(), 1 );

    // The depositing session deleted, the user's other live session does not stand in for it.
    AddSession( 12, "another" );
    ExecuteFromOutside( m_strings, "update sessions_soap set deleted_flag = 1 where id = " +
                                       m_session.substr( 3, m_session.find( '-', 3 ) - 3 ) );
    EXPECT_EQ( Consume( "/single-use-request?token=" + live ), "404" );
    EXPECT_EQ( Consume( "/single-use-request?token=" + live ), "404" );
}

TEST_F( SingleUseRequestControllerTest, OfTwoConsumersRacingForATokenOneIsServed ) {
    for ( int round = 0; round < 5; ++round ) {
        std::string const token = Deposit( "/race" );
        std::atomic<int> served{ 0 };
        std::vector<std::thread> consumers;
        for ( int i = 0; i < 2; ++i ) {
            consumers.emplace_back( [&] {
                try {
                    SingleUseRequestController::GetRequest( m_pool, token );
                    ++served;
                } catch ( SingleUseRequestNotFound const& ) {
                }
            } );
        }
        for ( std::thread& consumer : consumers ) {
            consumer.join();
        }
        EXPECT_EQ( served.load(), 1 );
    }
}

}  // namespace
