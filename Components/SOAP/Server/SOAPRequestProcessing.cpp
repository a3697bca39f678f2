// SOAPRequestProcessing.cpp - the plug-in paths, missing until the plug-ins land.

#include "SOAP/Server/SOAPRequestProcessing.h"

#include "HTTP/HTTPCodes.h"
#include "HTTP/HTTPResponse.h"
#include "SOAP/Server/SOAPSessionData.h"

bool HandleRESTPluginRequest( MessageEndpoint&,
                              SOAPHandler&,
                              SOAPSessionData& session,
                              std::vector<std::string> const& ) {
    HTTPResponse& response = session.Response();
    response.m_statusCode = HTTP::NotFound;
    response.m_body = "HTTP 404: Not found.";
    return false;
}
