// SOAPSessionData.cpp - the state of one API request.

#include "SOAP/Server/SOAPSessionData.h"

#include "SOAP/Server/SOAPSettings.h"

SOAPSessionData::SOAPSessionData( SOAPServer& server,
                                  HTTPRequest& request,
                                  HTTPResponse& response,
                                  ClientAddress const& address,
                                  StopInterface& stop )
    : m_server( server ),
      m_request( request ),
      m_response( response ),
      m_address( address ),
      m_stop( stop ) {}
