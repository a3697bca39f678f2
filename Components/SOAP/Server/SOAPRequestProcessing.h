// SOAPRequestProcessing.h - the entry points request processing hands a request to: the SOAP
// envelope and the plug-ins' REST paths. Until the command layer and the plug-ins land, the
// envelope is answered with an error envelope and the plug-in paths with 404.

#pragma once

#include <string>
#include <vector>

class MessageEndpoint;
class SOAPHandler;
class SOAPSessionData;

// Fills the session's response; with an empty body text the request's body is read.
void ProcessSOAPRequest( SOAPSessionData& session, std::string const& body );

// True when the plug-in has sent its whole answer through the handler.
bool HandleRESTPluginRequest( MessageEndpoint& endpoint,
                              SOAPHandler& handler,
                              SOAPSessionData& session,
                              std::vector<std::string> const& elements );
