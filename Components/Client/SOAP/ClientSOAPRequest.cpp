// ClientSOAPRequest.cpp - parsing a local API request and dispatching its command.

#include "Client/SOAP/ClientSOAPRequest.h"

#include <optional>

#include "Client/SOAP/ClientSOAPServer.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"

namespace {

// The body's namespace prefix as expat reports it: the URI and the separator.
std::string const& NamespacePrefix() {
    static std::string const prefix = GetSOAPNameSpaceString() + ":";
    return prefix;
}

std::string Stripped( std::string const& name ) {
    std::string const& prefix = NamespacePrefix();
    if ( name.compare( 0, prefix.size(), prefix ) == 0 ) {
        return name.substr( prefix.size() );
    }
    return name;
}

char const ENVELOPE_HEAD[] =
    "<?xml version=\"1.0\"?>\n"
    "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
    "soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";

std::string ErrorContent( std::string const& error, bool capitalized ) {
    char const* const c = capitalized ? "Command" : "command";
    char const* const s = capitalized ? "Session" : "session";
    std::string escaped = error;
    AddHTMLEscapes( escaped );
    std::string content;
    content.reserve( escaped.size() + 200 );
    content.append( "<" ).append( c ).append( ">ERROR: " ).append( escaped );
    content.append( "</" ).append( c ).append( ">\n<" ).append( s ).append( ">0</" );
    content.append( s ).append(
        ">\n<object_list></object_list>\n<options></options>\n<ResultXML></ResultXML>\n"
        "<result_object></result_object>\n" );
    return content;
}

}  // namespace

void ClientSOAPRequestData::Start( std::string const& name ) {
    if ( m_openElements.size() >= MAX_ELEMENT_DEPTH ) {
        throw SOAPParsingException( "Elements are nested too deeply" );
    }
    m_openElements.emplace_back( Stripped( name ) );
}

void ClientSOAPRequestData::Characters( std::string const& text ) {
    if ( !m_openElements.empty() ) {
        m_openElements.back().text += text;
    }
}

void ClientSOAPRequestData::End( std::string const& name ) {
    std::string const stripped = Stripped( name );
    if ( m_openElements.empty() ) {
        throw MismatchedTagError();
    }
    KorvelClientSOAPTagData element = std::move( m_openElements.back() );
    m_openElements.pop_back();
    if ( element.tag != stripped ) {
        throw MismatchedTagError();
    }
    bool const request = element.tag == "Request" || element.tag == "korvel_soap_request";
    if ( element.tag == "Request" ) {
        m_sawRequestElement = true;
    }
    if ( m_openElements.empty() ) {
        // The document element has no parent to join: taken over rather than copied.
        if ( request ) {
            m_requestElement = std::move( element );
        }
        return;
    }
    if ( request ) {
        m_requestElement = element;
    }
    std::string const tag = element.tag;
    m_openElements.back().children[tag].push_back( std::move( element ) );
}

namespace {

std::string Dispatch( ClientSOAPRequestData& data,
                      ClientSOAPServer* server,
                      std::string const& token ) {
    KorvelClientSOAPTagData* request = &data.m_requestElement;
    auto const inner = request->children.find( "korvel_soap_request" );
    if ( inner != request->children.end() && inner->second.size() == 1 ) {
        request = &inner->second.front();
    }
    std::string command = request->GetElementTextUnescaped( "command" );
    if ( command.empty() ) {
        data.m_capitalizedNames = true;
        command = request->GetElementTextUnescaped( "Command" );
        if ( command.empty() ) {
            return MakeClientSOAPErrorResponse( "500 Internal Server Error\n\nNo command\n",
                                                data.m_sawRequestElement, true );
        }
    }
    ClientSOAPCommandMap const& commands = GetClientSOAPCommandMap();
    auto const found = commands.find( command );
    if ( found == commands.end() ) {
        return MakeClientSOAPErrorResponse( "500 Internal Server Error\n\nUnknown command\n",
                                            data.m_sawRequestElement, data.m_capitalizedNames );
    }
    std::string session = request->GetElementTextUnescaped( "session" );
    if ( session.empty() && data.m_capitalizedNames ) {
        session = request->GetElementTextUnescaped( "Session" );
    }
    ClientSOAPSessionData sessionData;
    sessionData.m_server = server;
    if ( !token.empty() && session != token ) {
        try {
            return MakeClientSOAPErrorResponse( "403 Forbidden\nSession ID Not Found or Timed Out\n",
                                                data.m_sawRequestElement,
                                                data.m_capitalizedNames );
        } catch ( ... ) {
            return MakeClientSOAPErrorResponse( "500 Internal Server Error\n\nSession Query Failed\n",
                                                data.m_sawRequestElement,
                                                data.m_capitalizedNames );
        }
    }
    return MakeClientSOAPResponse(
        found->second( sessionData, *request, data.m_capitalizedNames ),
        data.m_sawRequestElement );
}

}  // namespace

std::string ClientSOAPRequestData::DoProcess( ClientSOAPServer& server ) {
    return Dispatch( *this, &server, server.GetSessionToken() );
}

std::string ProcessClientSOAPRequest( ClientSOAPServer& server, std::string const& body ) {
    return ProcessClientSOAPRequest( &server, server.GetSessionToken(), body );
}

std::string ProcessClientSOAPRequest( ClientSOAPServer* server,
                                      std::string const& sessionToken,
                                      std::string const& body ) {
    ClientSOAPRequestData data;
    try {
        if ( std::optional<std::string> const error = ParseElements( body, data, true ) ) {
            KORVEL_LOG( 0, "ClientSOAP XML Parse Error " << *error << std::endl );
            // The body is a local program's request: only at the step-by-step level, and never
            // with the session token.
            KORVEL_LOG( 90, "ClientSOAP XML Parse Error Parsing: "
                                << MaskSessionToken( body, sessionToken ) << std::endl );
            return MakeClientSOAPErrorResponse( "500 Internal Server Error\n\nXML Parse Error\n",
                                                data.m_sawRequestElement,
                                                data.m_capitalizedNames );
        }
        return Dispatch( data, server, sessionToken );
    } catch ( ... ) {
        std::string const what = WhatOfCaughtException();
        KORVEL_LOG( 0, "Exception thrown during ClientSOAP XML Parsing:"
                           << MaskSessionToken( what, sessionToken ) << std::endl );
        return MakeClientSOAPErrorResponse(
            "500 Internal Server Error\n\nXML Parse Error: Exception: " + what + "\n",
            data.m_sawRequestElement, data.m_capitalizedNames );
    }
}

std::string MakeClientSOAPResponse( std::string const& content, bool sawRequest ) {
    // The body's length is known before it is written, so the answer is built in one piece.
    std::string const bodyHead = std::string( ENVELOPE_HEAD ) + "<soap:Body xmlns:t=\"" +
                                 GetSOAPNameSpaceString() + "\">\n" +
                                 ( sawRequest ? "<t:Response><return>" : "<t:return>" );
    std::string const bodyTail = std::string( sawRequest ? "</return></t:Response>\n"
                                                         : "</t:return>" ) +
                                 "</soap:Body>\n</soap:Envelope>\n";
    std::string const header =
        "HTTP/1.0 200 OK\nContent-Type: text/xml; charset=utf-8\nContent-Length: " +
        std::to_string( bodyHead.size() + content.size() + bodyTail.size() ) + "\n\n";
    std::string answer;
    answer.reserve( header.size() + bodyHead.size() + content.size() + bodyTail.size() );
    answer.append( header ).append( bodyHead ).append( content ).append( bodyTail );
    return answer;
}

std::string MakeClientSOAPErrorResponse( std::string const& error,
                                         bool sawRequest,
                                         bool capitalized ) {
    return MakeClientSOAPResponse( ErrorContent( error, capitalized ), sawRequest );
}

ClientSOAPCommandMap& GetClientSOAPCommandMap() {
    static ClientSOAPCommandMap map;
    return map;
}

void AddToCommandToFunctionMap( std::string const& name, ClientSOAPCommandFunction function ) {
    GetClientSOAPCommandMap().emplace( name, std::move( function ) );
}

bool HasClientSOAPHandlerForCommand( std::string const& name ) {
    return GetClientSOAPCommandMap().count( name ) != 0;
}

std::string MaskSessionToken( std::string text, std::string const& token ) {
    if ( token.empty() ) {
        return text;
    }
    std::string const stars( token.size(), '*' );
    for ( std::size_t at = text.find( token ); at != std::string::npos;
          at = text.find( token, at + token.size() ) ) {
        text.replace( at, token.size(), stars );
    }
    return text;
}
