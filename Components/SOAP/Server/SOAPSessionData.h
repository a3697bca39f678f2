// SOAPSessionData.h - what one API request carries through its processing: the server, the
// request and its response, the caller's address, the outcome of its authentication, a database
// connection reserved for the whole request, and its stop signal.

#pragma once

#include <memory>
#include <string>

#include "Network/ClientAddress.h"
#include "Runtime/StopInterface.h"
#include "SOAP/Admin/SOAPUser.h"
#include "SOAP/Requests/SOAPOptions.h"
#include "SOAP/Server/SOAPAuthentication.h"
#include "Server/Database/DatabaseConnectionPool.h"

class HTTPRequest;
class HTTPResponse;
class SOAPAuthenticator;
class SOAPServer;
class SOAPStreamPumpConfig;
class SQLConnector;
class SQLStringHashes;

// Belongs to one request on one thread and holds no lock. A connector is taken from the server's
// pool when it is made and goes back when it is destroyed, so a pool serves as many requests at a
// time as it has connectors. The server, the request, the response, the address and the stop
// signal must outlive it. Also the stop signal of the request's long operations: stopped when the
// server or the job that runs the request stops.
class SOAPSessionData : public StopInterface {
public:
    // Throws what the pool throws when no connector can be had (nothing stays reserved then).
    SOAPSessionData( SOAPServer& server,
                     HTTPRequest& request,
                     HTTPResponse& response,
                     ClientAddress const& address,
                     StopInterface* stop );
    ~SOAPSessionData() override;

    SOAPSessionData( SOAPSessionData const& ) = delete;
    SOAPSessionData& operator=( SOAPSessionData const& ) = delete;

    bool IsStopped() const override;

    StopInterface& GetStopper() { return *this; }

    SOAPServer& GetServer() const { return m_server; }

    HTTPRequest& Request() const { return m_request; }

    HTTPResponse& Response() const { return m_response; }

    ClientAddress const& GetAddress() const { return m_address; }

    // Starts as "not performed"; the request handler stores the authenticator's outcome.
    AuthenticationHandlerResult const& GetAuthentication() const { return m_authentication; }

    void SetAuthentication( AuthenticationHandlerResult result ) {
        m_authentication = std::move( result );
    }

    SOAPUser const& GetUser() const { return m_authentication.user; }

    std::string const& GetSessionID() const { return m_authentication.sessionID; }

    void SetPumpConfig( std::shared_ptr<SOAPStreamPumpConfig> config ) {
        m_pumpConfig = std::move( config );
    }

    // Empty until SetPumpConfig.
    std::shared_ptr<SOAPStreamPumpConfig> GetPumpConfig() const { return m_pumpConfig; }

    SQLConnector* GetSQL() const { return m_connector.Get(); }

    // Loads the request's options from its options element.
    void SetSOAPOptions( KorvelSOAPTagData const& optionsElement ) {
        m_options.SetOptionsTag( optionsElement );
    }

    // Defaults until SetSOAPOptions.
    SOAPOptions const& GetOptions() const { return m_options; }

    SQLStringHashes& GetStringCache() const;
    SOAPAuthenticator& Authenticator() const;

private:
    SOAPOptions m_options;
    SOAPServer& m_server;
    HTTPResponse& m_response;
    HTTPRequest& m_request;
    AuthenticationHandlerResult m_authentication;
    ClientAddress const& m_address;
    StopInterface* m_stop;
    std::shared_ptr<SOAPStreamPumpConfig> m_pumpConfig;
    DatabaseConnectionPool::Connection m_connector;
};
