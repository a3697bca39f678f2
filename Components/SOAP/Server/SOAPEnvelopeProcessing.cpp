// SOAPEnvelopeProcessing.cpp - one SOAP request: parse, command lookup, the authentication
// check, the command run, and the success or error envelope around its reply.

#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"
#include "HTTP/HTTPCodes.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "SOAP/Commands/SOAPCommandMap.h"
#include "SOAP/RBAC/RBACException.h"
#include "SOAP/Requests/SOAPRequestData.h"
#include "SOAP/Server/SOAPHandler.h"
#include "SOAP/Server/SOAPRequestProcessing.h"
#include "SOAP/Server/SOAPSessionData.h"
#include "XML/SOAPExceptions.h"

namespace {

std::string const& ReplyNamespace() {
    static std::string const replyNamespace = GetSOAPNameSpaceString();
    return replyNamespace;
}

// The declaration and the envelope's start tag: pieces 1 and 2 of both envelopes.
std::string EnvelopeHead() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
           "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\""
           " soap:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">\n";
}

char const* OpeningWrapper( bool requestElementUsed ) {
    return requestElementUsed ? "<t:Response><return>" : "<t:return>";
}

char const* ClosingWrapper( bool requestElementUsed ) {
    return requestElementUsed ? "</return></t:Response>\n" : "</t:return>";
}

constexpr char kEnvelopeEnd[] = "</soap:Body>\n</soap:Envelope>\n";

std::string SuccessEnvelope( std::string const& reply, bool requestElementUsed ) {
    return EnvelopeHead() + "<soap:Body xmlns:t=\"" + ReplyNamespace() +
           "\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n" +
           OpeningWrapper( requestElementUsed ) + reply + ClosingWrapper( requestElementUsed ) +
           kEnvelopeEnd;
}

// Replaces the whole response body.
void ReplyWithError( SOAPSessionData& session,
                     SOAPRequestData const& data,
                     std::string const& message ) {
    bool const capitalized = data.CapitalizedNames();
    std::string const command = capitalized ? "Command" : "command";
    std::string const sessionElement = capitalized ? "Session" : "session";
    bool const requestUsed = data.RequestElementUsed();
    session.Response().m_body =
        EnvelopeHead() + "<soap:Body xmlns:t=\"" + ReplyNamespace() + "\">\n" +
        OpeningWrapper( requestUsed ) + "<" + command + ">ERROR: " + HTMLEscapeString( message ) +
        "</" + command + ">\n<" + sessionElement + ">" + session.GetSessionID() + "</" +
        sessionElement + ">\n" +
        "<object_list></object_list>\n<options></options>\n<ResultXML></ResultXML>\n"
        "<result_object></result_object>\n" +
        ClosingWrapper( requestUsed ) + kEnvelopeEnd;
}

// Steps 3 to 14; every exception passes to the caller.
void Process( SOAPSessionData& session, SOAPRequestData& data, std::string const& requestText ) {
    ParseXML( data );
    if ( data.GetStatus() != 1 ) {
        KORVEL_LOG( 40, "SOAP XML Parse Error " << data.GetErrorString() );
        KORVEL_LOG( 40, "SOAP XML Parse Error Parsing: " << SOAPHandler::RedactForLog(
                            requestText.empty() ? session.Request().m_body : requestText ) );
        ReplyWithError( session, data,
                        "400 Bad Request\n\nXML Parsing Error: " + data.GetErrorString() );
        return;
    }
    KORVEL_LOG( 90, "SOAP XML Parse complete.  Entering DoProcess. " );

    KorvelSOAPTagData const& request = *data.GetRequestTag();
    std::string command = request.GetElementTextUnescaped( "command" );
    if ( command.empty() ) {
        data.SetCapitalizedNames( true );
        command = request.GetElementTextUnescaped( "Command" );
        if ( command.empty() ) {
            throw NoSOAPCommand();
        }
    }
    auto const found = GetCommandToFunctionMap().find( command );
    if ( found == GetCommandToFunctionMap().end() ) {
        throw UnknownSOAPCommand();
    }
    if ( request.HasTag( "options" ) ) {
        session.SetSOAPOptions( request.GetElementTag( "options" ) );
    }
    if ( session.GetAuthentication().code != AuthenticationHandlerResult::Success ) {
        ReplyWithError( session, data, "403 Forbidden\nProvided Credentials Incorrect\n" );
        return;
    }
    KORVEL_LOG( 80, "SOAP Executing command: " << command );
    SOAPFunctionResult result = found->second( session, request, data.CapitalizedNames() );

    HTTPResponse& response = session.Response();
    std::string reply =
        result.result_text.empty() ? std::move( response.m_body ) : std::move( result.result_text );
    if ( requestText.empty() && !result.skip_envelope ) {
        response.m_body = SuccessEnvelope( reply, data.RequestElementUsed() );
    } else {
        response.m_body = std::move( reply );
    }
}

}  // namespace

void ProcessSOAPRequest( SOAPSessionData& session, std::string const& requestText ) {
    session.Response().m_statusCode = HTTP::OK;
    std::string const& text = requestText.empty() ? session.Request().m_body : requestText;
    SOAPRequestData data( text );
    try {
        Process( session, data, requestText );
    } catch ( RBACException const& e ) {
        std::string const reference = "(Ref# " + e.GetReferenceID() + ")";
        KORVEL_LOG_TO( 0, LogName::Rbac, 0,
                       "RBAC Exception " << reference
                                         << " thrown during SOAP request processing: "
                                         << e.GetDetails() );
        ReplyWithError( session, data,
                        "400 Bad Request\n\nRBAC Exception " + reference + ": " + e.GetType() +
                            "\n" );
    } catch ( SOAPProcessingException const& e ) {
        KORVEL_LOG( 40, "SOAP Processing Exception thrown during SOAP request processing. "
                            << e.what() );
        ReplyWithError( session, data,
                        std::string( "400 Bad Request\n\nSOAP Processing Exception: " ) + e.what() +
                            "\n" );
    } catch ( SOAPParsingException const& e ) {
        KORVEL_LOG( 40, "SOAP Parsing Exception thrown during SOAP XML Parsing. " << e.what() );
        ReplyWithError( session, data,
                        std::string( "400 Bad Request\n\nXML Parse Error: SOAP Parsing Exception: " ) +
                            e.what() + "\n" );
    } catch ( ... ) {
        std::string const what = WhatOfCaughtException();
        KORVEL_LOG( 10, "Exception thrown during SOAP request processing: " << what );
        ReplyWithError( session, data,
                        "500 Internal Server Error\n\nSOAP Processing Exception: " + what + "\n" );
    }
}
