// SOAPRequestProcessing.h - the entry points request processing hands a request to: the SOAP
// envelope and the plug-ins' REST paths. Until the plug-ins land, their paths are answered with
// 404.

#pragma once

#include <string>
#include <vector>

class MessageEndpoint;
class SOAPHandler;
class SOAPSessionData;

// Parses the request text (with an empty one, the request's body), runs the command it names
// and leaves the reply in the session's response with status 200: the command's output in the
// SOAP envelope (bare for a given text), or an error envelope whose text begins like a status
// line. Nothing is thrown once the text has been taken.
void ProcessSOAPRequest( SOAPSessionData& session, std::string const& requestText );

// True when the plug-in has sent its whole answer through the handler.
bool HandleRESTPluginRequest( MessageEndpoint& endpoint,
                              SOAPHandler& handler,
                              SOAPSessionData& session,
                              std::vector<std::string> const& elements );
