// ClientSOAPRequest.h - the body of one local API request parsed into elements, the command
// map, and the HTTP answer built around a command's result or an error.

#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "Client/ExpatElementParser.h"
#include "Client/KorvelClientSOAPTagData.h"

class ClientSOAPServer;

// What a command learns of the request beyond its element: the server it arrived at.
class ClientSOAPSessionData {
public:
    ClientSOAPServer* m_server = nullptr;
};

// A command: the session, the request element and whether the request named its command
// "Command" (capitalised element names in the reply); the XML placed inside the reply.
using ClientSOAPCommandFunction =
    std::function<std::string( ClientSOAPSessionData&, KorvelClientSOAPTagData&, bool )>;
using ClientSOAPCommandMap = std::map<std::string, ClientSOAPCommandFunction>;

// Collects the elements expat reports: names in the API's namespace lose it, text is kept raw,
// attributes are dropped. The last closed "Request" or "korvel_soap_request" element is the
// request element. Nesting is bounded: the tree is copied and destroyed recursively.
class ClientSOAPRequestData : public ElementEventReceiver {
public:
    static constexpr std::size_t MAX_ELEMENT_DEPTH = 256;

    void Start( std::string const& name ) override;
    void Characters( std::string const& text ) override;
    void End( std::string const& name ) override;
    // The whole HTTP answer once the body has parsed.
    std::string DoProcess( ClientSOAPServer& server );

    bool m_sawRequestElement = false;
    bool m_capitalizedNames = false;
    std::vector<KorvelClientSOAPTagData> m_openElements;
    KorvelClientSOAPTagData m_requestElement;
};

// The complete HTTP answer for one request body; every failure is answered, with status 200.
std::string ProcessClientSOAPRequest( ClientSOAPServer& server, std::string const& body );
// The same over the session token alone: what the request parser sees of the server.
std::string ProcessClientSOAPRequest( ClientSOAPServer* server,
                                      std::string const& sessionToken,
                                      std::string const& body );

// "HTTP/1.0 200 OK" with the envelope whose content is the error element for the text.
std::string MakeClientSOAPErrorResponse( std::string const& error,
                                         bool sawRequest,
                                         bool capitalized );
// The head and envelope around a command's content.
std::string MakeClientSOAPResponse( std::string const& content, bool sawRequest );

// The process-wide map, made on first use. Filled before any server listens, read afterwards.
ClientSOAPCommandMap& GetClientSOAPCommandMap();
// A name already present keeps its function.
void AddToCommandToFunctionMap( std::string const& name, ClientSOAPCommandFunction function );
bool HasClientSOAPHandlerForCommand( std::string const& name );

// The text with every occurrence of the token replaced by as many asterisks; unchanged when the
// token is empty.
std::string MaskSessionToken( std::string text, std::string const& token );
