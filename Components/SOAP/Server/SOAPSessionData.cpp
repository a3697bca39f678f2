// SOAPSessionData.cpp - the state of one API request.

#include "SOAP/Server/SOAPSessionData.h"

#include "SOAP/Server/SOAPServer.h"
#include "SOAP/Server/SOAPSettings.h"

SOAPSessionData::SOAPSessionData( SOAPServer& server,
                                  HTTPRequest& request,
                                  HTTPResponse& response,
                                  ClientAddress const& address,
                                  StopInterface* stop )
    : m_server( server ),
      m_response( response ),
      m_request( request ),
      m_address( address ),
      m_stop( stop ),
      m_connector( server.GetDatabaseConnectionPool()->GetConection() ) {}

// The connector goes back to the pool before the pump configuration is let go.
SOAPSessionData::~SOAPSessionData() {
    DatabaseConnectionPool::Dispose( m_connector );
    m_pumpConfig.reset();
}

bool SOAPSessionData::IsStopped() const {
    return m_server.IsStopped() || ( m_stop != nullptr && m_stop->IsStopped() );
}

SQLStringHashes& SOAPSessionData::GetStringCache() const {
    return m_server.GetStringHashes();
}

SOAPAuthenticator& SOAPSessionData::Authenticator() const {
    return m_server.GetAuthenticator();
}
