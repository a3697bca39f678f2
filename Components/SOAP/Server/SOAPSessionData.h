// SOAPSessionData.h - what one API request carries through its processing: the server, the
// request and its response, the caller's address and user, and the stop interface.

#pragma once

#include <memory>
#include <string>

#include "Network/ClientAddress.h"
#include "SOAP/Admin/SOAPUser.h"

class HTTPRequest;
class HTTPResponse;
class SOAPServer;
class SOAPStreamPumpConfig;
class StopInterface;

// Belongs to one request on one thread.
class SOAPSessionData {
public:
    SOAPSessionData( SOAPServer& server,
                     HTTPRequest& request,
                     HTTPResponse& response,
                     ClientAddress const& address,
                     StopInterface& stop );

    SOAPSessionData( SOAPSessionData const& ) = delete;
    SOAPSessionData& operator=( SOAPSessionData const& ) = delete;

    SOAPServer& GetServer() const { return m_server; }

    HTTPRequest& GetRequest() const { return m_request; }

    HTTPResponse& GetResponse() const { return m_response; }

    ClientAddress const& GetAddress() const { return m_address; }

    StopInterface& GetStopInterface() const { return m_stop; }

    SOAPUser const& GetUser() const { return m_user; }

    void SetUser( SOAPUser user ) { m_user = std::move( user ); }

    std::string const& GetSessionID() const { return m_sessionID; }

    void SetSessionID( std::string session ) { m_sessionID = std::move( session ); }

    void SetPumpConfig( std::shared_ptr<SOAPStreamPumpConfig> config ) {
        m_pumpConfig = std::move( config );
    }

    std::shared_ptr<SOAPStreamPumpConfig> const& GetPumpConfig() const { return m_pumpConfig; }

private:
    SOAPServer& m_server;
    HTTPRequest& m_request;
    HTTPResponse& m_response;
    ClientAddress m_address;
    StopInterface& m_stop;
    SOAPUser m_user;
    std::string m_sessionID;
    std::shared_ptr<SOAPStreamPumpConfig> m_pumpConfig;
};
