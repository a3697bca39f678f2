// SOAPRequestProcessing.cpp - the error envelope and the missing plug-in paths.

#include "SOAP/Server/SOAPRequestProcessing.h"

#include "HTTP/HTTPCodes.h"
#include "HTTP/HTTPResponse.h"
#include "SOAP/Server/SOAPSessionData.h"

void ProcessSOAPRequest( SOAPSessionData& session, std::string const& ) {
    HTTPResponse& response = session.Response();
    response.m_statusCode = HTTP::OK;
    response.m_body =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
        "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
        "xmlns:t=\"urn:KorvelSOAP\"><soap:Body><t:return><command>ERROR: 400 Bad Request: "
        "no command is available</command></t:return></soap:Body></soap:Envelope>";
}

bool HandleRESTPluginRequest( MessageEndpoint&,
                              SOAPHandler&,
                              SOAPSessionData& session,
                              std::vector<std::string> const& ) {
    HTTPResponse& response = session.Response();
    response.m_statusCode = HTTP::NotFound;
    response.m_body = "HTTP 404: Not found.";
    return false;
}
