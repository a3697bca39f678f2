// SOAPSessionDataTest.cpp - the state of one API request: its stop signal, its starting
// authentication and the database connection it holds for its whole life.

#include "SOAP/Server/SOAPSessionData.h"

#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "SOAP/Server/SOAPSettings.h"
#include "SOAP/Tests/APIServerFixture.h"

namespace {

struct Flag : StopInterface {
    bool IsStopped() const override { return stopped; }

    bool stopped = false;
};

class SOAPSessionDataTest : public APIServerTest {
protected:
    SOAPSessionDataTest() : m_response( m_request, false ) {
        Make( false );
        m_pool.SetMaxConnectionCount( 2 );
    }

    std::unique_ptr<SOAPSessionData> NewSession( StopInterface* stop = nullptr ) {
        return std::make_unique<SOAPSessionData>( *m_server, m_request, m_response, m_address,
                                                  stop );
    }

    HTTPRequest m_request;
    HTTPResponse m_response;
    ClientAddress m_address = ClientAddress::LoopBack();
};

TEST_F( SOAPSessionDataTest, StartsUnauthenticatedWithoutPumpConfiguration ) {
    std::unique_ptr<SOAPSessionData> const session = NewSession();
    EXPECT_EQ( session->GetAuthentication().code, AuthenticationHandlerResult::NotPerformed );
    EXPECT_EQ( static_cast<int>( session->GetAuthentication().code ), 6 );
    EXPECT_TRUE( session->GetSessionID().empty() );
    EXPECT_FALSE( session->GetPumpConfig() );
    EXPECT_EQ( &session->Request(), &m_request );
    EXPECT_EQ( &session->Response(), &m_response );
    EXPECT_EQ( &session->GetStringCache(), &m_stringHashes );
    EXPECT_EQ( &session->GetStopper(), session.get() );
}

TEST_F( SOAPSessionDataTest, StoppedWithTheServerOrTheJob ) {
    Flag job;
    std::unique_ptr<SOAPSessionData> const alone = NewSession();
    std::unique_ptr<SOAPSessionData> const withJob = NewSession( &job );
    EXPECT_FALSE( alone->IsStopped() );
    EXPECT_FALSE( withJob->IsStopped() );
    job.stopped = true;
    EXPECT_FALSE( alone->IsStopped() );
    EXPECT_TRUE( withJob->IsStopped() );
    job.stopped = false;
    m_stopEvent.RequestStop();
    EXPECT_TRUE( alone->IsStopped() );
    EXPECT_TRUE( withJob->IsStopped() );
}

TEST_F( SOAPSessionDataTest, HoldsItsOwnConnectorUntilDestroyed ) {
    std::unique_ptr<SOAPSessionData> first = NewSession();
    std::unique_ptr<SOAPSessionData> const second = NewSession();
    ASSERT_NE( first->GetSQL(), nullptr );
    ASSERT_NE( second->GetSQL(), nullptr );
    EXPECT_NE( first->GetSQL(), second->GetSQL() );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 2u );
    try {
        NewSession();
        FAIL() << "a third session found a connector";
    } catch ( MaxDatabaseConnectionsReached const& e ) {
        EXPECT_STREQ( e.what(),
                      "MaxDatabaseConnectionsReached: The maximum number of database connections "
                      "has been reached." );
    }
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 2u );
    SQLConnector* const released = first->GetSQL();
    first.reset();
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 1u );
    EXPECT_EQ( NewSession()->GetSQL(), released );
}

}  // namespace
