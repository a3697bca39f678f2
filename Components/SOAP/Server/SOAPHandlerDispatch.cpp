// SOAPHandlerDispatch.cpp - processing one request of a connection: preparation, single-use
// replays, the URL map, client certificates, the readiness gate, authentication, cross-origin
// access and the handling of each path.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>
#include <limits.h>
#include <stdlib.h>

#include <memory>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Certificate.h"
#include "Foundation/Assertions.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "Messages/StringHashMessage.h"
#include "Network/MessageEndpoint.h"
#include "Network/SSLPipe.h"
#include "Runtime/Clock.h"
#include "SOAP/Admin/SOAPPrivileges.h"
#include "SOAP/Server/SOAPHandler.h"
#include "SOAP/Server/SOAPRequestProcessing.h"
#include "SOAP/Server/SOAPServer.h"
#include "SOAP/Server/SOAPSessionData.h"
#include "SOAP/Server/SOAPSettings.h"
#include "Server/FileChunks/SingleUseRequestController.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

char const kNotFound[] = "HTTP 404: Not found.";

std::string RedactedHead( HTTPRequest const& request ) {
    HTTPRequest copy = request;
    for ( char const* name : { "password", "authorization", "www-authenticate", "session" } ) {
        if ( copy.m_headers.HasHeader( name ) ) {
            copy.m_headers.RemoveHeader( name );
            copy.m_headers.AddHeader( name, "<redacted>" );
        }
    }
    copy.m_body.clear();
    return SOAPHandler::RedactTokens( copy.GetHTTPSHeader() );
}

bool FileExists( std::string const& path ) {
    std::unique_ptr<char, decltype( &free )> resolved( realpath( path.c_str(), nullptr ), &free );
    return resolved != nullptr;
}

std::string JoinSkippingDots( std::vector<std::string> const& elements, std::size_t first ) {
    std::string path;
    for ( std::size_t i = first; i < elements.size(); ++i ) {
        if ( elements[i] == "." || elements[i] == ".." ) {
            continue;
        }
        if ( !path.empty() ) {
            path += '/';
        }
        path += elements[i];
    }
    return path;
}

void SetAnswer( HTTPResponse& response, HTTP::StatusCode status, std::string const& body ) {
    response.m_statusCode = status;
    response.m_body = body;
}

bool HasAdministrator( SOAPSessionData const& session ) {
    return session.GetUser().HasFlagForAnyContentSet( SOAPPrivileges::Administrator, true );
}

}  // namespace

void SOAPHandler::DoHandleRequest( std::uint64_t generation ) {
    std::shared_ptr<HTTPRequest> front;
    std::shared_ptr<MessageEndpoint> endpoint;
    std::shared_ptr<SOAPStreamPumpConfig> pumpConfig;
    TimeDifference timeout;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        m_lastActivityTime = m_clock.NowMonotonic();
        if ( generation != m_generation ) {
            return;
        }
        if ( m_pendingRequests.empty() ) {
            KORVEL_LOG( 0, "SOAPHandler - no requests on http request queue" );
            return;
        }
        front = m_pendingRequests.front();
        endpoint = m_endpoint;
        pumpConfig = m_pumpConfig;
        timeout = m_inactivityTimeout;
    }
    KORVEL_ASSERT( endpoint );
    if ( pumpConfig ) {
        pumpConfig->SetInactivityTimeout( timeout );
    }
    HTTPRequest& request = *front;
    HTTPResponse response( request, m_server.UseCompression() );
    SOAPSessionData session( m_server, request, response, endpoint->GetSendAddress(), this );
    session.SetPumpConfig( pumpConfig );
    std::string const uid = GetUID();
    KORVEL_LOG( 40, "SOAPHandler[" << uid << "]: HTTP Request: " << RedactedHead( request ) );
    m_server.SetDefaultHeaders( response.m_headers );
    response.m_headers.AddHeader( "x-korvel-handler-uid", uid );
    KORVEL_LOG( 30, "SOAPHandler[" << uid << "]: Processing request." );

    if ( request.m_method == HTTP::GET && request.GetTopLevelPath() == "single-use-request" &&
         !ProcessSingleUseRequest( session, *endpoint, uid ) ) {
        return;
    }

    std::vector<std::string> elements = request.GetURLParts();
    if ( elements.empty() ) {
        elements.push_back( "index.html" );
    }
    if ( elements.size() == 1 && elements[0] == "index.html" &&
         !FileExists( m_server.GetHTTPPath() + "/index.html" ) ) {
        elements[0] = "installing.html";
    }
    Dispatch( session, *endpoint, uid, elements );
}

// False when the replay has been answered.
bool SOAPHandler::ProcessSingleUseRequest( SOAPSessionData& session,
                                           MessageEndpoint& endpoint,
                                           std::string const& uid ) {
    HTTPRequest& request = session.Request();
    HTTPResponse& response = session.Response();
    Potential<std::string> const token =
        SingleUseRequestController::GetTokenFromURL( request.GetURL() );
    if ( !token.Exists() ) {
        SetAnswer( response, HTTP::NotFound, kNotFound );
        DoSend( endpoint, response, *this );
        return false;
    }
    try {
        HTTPRequest stored = SingleUseRequestController::GetRequest(
            *m_server.GetDatabaseConnectionPool(), token.Get() );
        stored.SetMaxBodySize( request.GetMaxBodySize() );
        request = std::move( stored );
    } catch ( ... ) {
        KORVEL_LOG( 40, "SOAPHandler[" << uid << "]: Single use request failed: "
                                       << RedactTokens( request.GetURL() ) << " - "
                                       << WhatOfCaughtException() );
        SetAnswer( response, HTTP::NotFound, kNotFound );
        DoSend( endpoint, response, *this );
        return false;
    }
    return true;
}

void SOAPHandler::Dispatch( SOAPSessionData& session,
                            MessageEndpoint& endpoint,
                            std::string const& uid,
                            std::vector<std::string>& elements ) {
    HTTPRequest& request = session.Request();
    HTTPResponse& response = session.Response();
    SOAPPathRoute const route = RouteSOAPPath( m_server.GetURLMap(), elements );
    if ( route.kind == SOAPPathRoute::NotFound ) {
        SetAnswer( response, HTTP::NotFound, kNotFound );
        DoSend( endpoint, response, *this );
        return;
    }
    bool const mapped = route.kind == SOAPPathRoute::Mapped;
    std::string const& first = elements.front();

    Owned<Certificate*, DisposeByDeleting> peerCertificate;
    bool const clientAuth = m_usingClientAuth.load() != 0;
    if ( clientAuth ) {
        std::shared_ptr<SSLPipeStream> pipe;
        {
            MutexLock const lock = LockMutex( *m_mutex );
            pipe = m_sslPipeClientAuth;
        }
        KORVEL_ASSERT( m_sslPipeClientAuth );
        peerCertificate = pipe->GetPipe()->GetPeerCertificate();
        if ( m_clientCertVerified.load() == 0 ) {
            if ( peerCertificate.Get() != nullptr &&
                 m_server.GetAuthenticator().VerifyCert( peerCertificate.Get(), m_server ) ) {
                m_clientCertVerified.exchange( 1 );
            } else {
                SetAnswer( response, HTTP::Forbidden, "Client certificate cannot be verified." );
                DoSend( endpoint, response, *this );
                return;
            }
        }
    }

    if ( !request.m_headers.HasHeader( "ignore-cache-check" ) &&
         ( first == "auth" || first == "api" || first == "saml2" ) && !m_server.IsLoaded() ) {
        SetAnswer( response, HTTP::ServiceUnavailable, "HTTP 503: Server not ready." );
        DoSend( endpoint, response, *this );
        return;
    }

    if ( mapped && route.info.m_requiresAuth ) {
        if ( elements.size() >= 2 && first == "saml2" ) {
            SAMLHandler( session, std::vector<std::string>( elements.begin() + 1, elements.end() ) )
                .Dispatch();
            DoSend( endpoint, response, *this );
            return;
        }
        AuthenticationOptions options;
        options.httpAuth = !clientAuth && route.info.m_allowHTTPAuth;
        options.certificateAuth = clientAuth;
        options.sessionAuth = true;
        options.userAuth = !clientAuth;
        options.soapAuth = first == "soap";
        options.samlAuth = false;
        options.allowNTLM = !clientAuth && m_useNTLM.load() != 0;
        options.allowBasic = m_useBasicAuth.load() != 0;
        SOAPAuthenticationHandler authentication(
            m_server.GetAuthenticator(), peerCertificate.Get(), m_server.GetBruteForceLock() );
        AuthenticationHandlerResult const result =
            authentication.ProcessAuthentication( session, options );
        session.SetAuthentication( result );
        switch ( result.code ) {
        case AuthenticationHandlerResult::Success:
            if ( first == "auth" ) {
                AddNoCacheHeaders( response.m_headers );
                SetAnswer( response, HTTP::OK, session.GetSessionID() );
                DoSend( endpoint, response, *this );
                return;
            }
            break;
        case AuthenticationHandlerResult::LoggedOut:
            SetAnswer( response, HTTP::OK, "" );
            break;
        case AuthenticationHandlerResult::MoreDataRequired:
            SetAnswer( response, HTTP::Unauthorized, "HTTP 401: Unauthorized." );
            break;
        case AuthenticationHandlerResult::Error:
            SetAnswer( response, HTTP::InternalServerError,
                       "HTTP 500: Internal Server Error.  Check logs for more information." );
            break;
        case AuthenticationHandlerResult::BadRequest:
            SetAnswer( response, HTTP::BadRequest, "HTTP 400: Bad request. " + result.message );
            break;
        default:
            SetAnswer( response, HTTP::Forbidden, "HTTP 403: Forbidden." );
            break;
        }
        if ( result.code != AuthenticationHandlerResult::Success ) {
            DoSend( endpoint, response, *this );
            return;
        }
    }

    if ( request.m_headers.HasHeader( HTTPHeaders::Origin ) ) {
        std::string const origin = request.m_headers.GetHeaderValue( HTTPHeaders::Origin );
        if ( m_server.IsOriginAllowed( origin ) ) {
            response.m_headers.AddHeader( HTTPHeaders::AccessControlAllowOrigin, origin );
        }
    }

    auto const send = [this, &endpoint, &session]( Range<std::uint8_t const*> data ) {
        SendData( endpoint, data, session.GetStopper() );
    };
    // An element that decodes to a separator or NUL would leave the folder it is joined into.
    bool const servesFiles = !mapped || first == "file" || first == "cache" || first == "export";
    if ( servesFiles && HasUnsafePathElement( request.GetURL() ) ) {
        SetAnswer( response, HTTP::NotFound, kNotFound );
        DoSend( endpoint, response, *this );
        return;
    }
    bool cleanUp = false;
    if ( !mapped || first == "file" ) {
        std::string const path = JoinSkippingDots( elements, mapped ? 1 : 0 );
        if ( !m_server.GetFileRequestHandler().HandleFileRequest( send, request, response,
                                                                  m_server.GetHTTPPath(), path ) ) {
            DoSend( endpoint, response, *this );
        }
        return;
    } else if ( first == "hash" ) {
        AddNoCacheHeaders( response.m_headers );
        response.m_headers.SetHeader( HTTPHeaders::ContentType, "text/plain" );
        SetAnswer( response, HTTP::OK,
                   std::to_string( HashedString::HashWithCaseFlag( elements[1], false ) ) );
    } else if ( first == "cache" ) {
        if ( elements[1].find( '.' ) != std::string::npos ) {
            SetAnswer( response, HTTP::NotFound, kNotFound );
        } else if ( m_server.GetFileRequestHandler().HandleFileRequest(
                        send, request, response, m_server.GetDownloadCachePath(), elements[1] ) ) {
            return;
        }
    } else if ( request.m_method == HTTP::OPTIONS ) {
        response.m_headers.AddHeader( HTTPHeaders::AccessControlAllowMethods,
                                      "POST, OPTIONS, GET, HEAD" );
        response.m_headers.AddHeader( HTTPHeaders::AccessControlAllowHeaders,
                                      m_server.GetAllowedAccessControlHeaders() );
        response.m_statusCode = HTTP::OK;
    } else if ( first == "plugin" || first == "module" ) {
        cleanUp = true;
        try {
            if ( HandleRESTPluginRequest( endpoint, *this, session, elements ) ) {
                response.CleanStorage();
                return;
            }
        } catch ( ... ) {
            SetAnswer( response, HTTP::InternalServerError, WhatOfCaughtException() );
        }
    } else if ( first == "export" ) {
        cleanUp = true;
        AddNoCacheHeaders( response.m_headers );
        try {
            if ( HandleExportRequest( endpoint, session, elements ) ) {
                response.CleanStorage();
                return;
            }
        } catch ( ... ) {
            SetAnswer( response, HTTP::InternalServerError, WhatOfCaughtException() );
        }
    } else if ( first == "soap" ) {
        AddNoCacheHeaders( response.m_headers );
        if ( request.m_method != HTTP::POST ) {
            KORVEL_LOG( 0, "SOAPHandler: 405 Method Not Allowed: Only POST method supported." );
            static char const kRefusal[] = "HTTP/1.1 405 Method Not Allowed\n\nInvalid Request\n";
            DoSend( endpoint,
                    Range<std::uint8_t const*>(
                        reinterpret_cast<std::uint8_t const*>( kRefusal ),
                        reinterpret_cast<std::uint8_t const*>( kRefusal ) + sizeof kRefusal - 1 ),
                    *this );
            // The answer has no length: its end is the connection's.
            endpoint.Shutdown();
            return;
        }
        cleanUp = true;
        KORVEL_LOG( 80, "SOAPHandler: DoHandleRequest2: "
                            << " msgEndpointPtr==" << &endpoint << " Calling ProcessSOAPRequest" );
        response.m_headers.SetHeader( HTTPHeaders::ContentType, "text/xml;charset=UTF-8" );
        ProcessSOAPRequest( session, "" );
    } else if ( first == "info" ) {
        cleanUp = true;
        AddNoCacheHeaders( response.m_headers );
        if ( !HasAdministrator( session ) ) {
            SetAnswer( response, HTTP::Unauthorized, "Unauthorized" );
        } else if ( m_server.GetInfoPagePath().empty() ) {
            response.m_headers.SetHeader( HTTPHeaders::ContentType, route.info.m_contentType );
            SetAnswer( response, HTTP::OK, m_server.WriteSOAPInfo() );
        } else if ( m_server.GetFileRequestHandler().HandleFileRequest(
                        send, request, response, m_server.GetHTTPPath(),
                        m_server.GetInfoPagePath() ) ) {
            return;
        }
    } else if ( first == "info.json" || first == "sensor-stats.json" || first == "thread" ) {
        cleanUp = true;
        AddNoCacheHeaders( response.m_headers );
        if ( !HasAdministrator( session ) ) {
            SetAnswer( response, HTTP::Unauthorized, "Unauthorized" );
        } else {
            response.m_headers.SetHeader( HTTPHeaders::ContentType, route.info.m_contentType );
            SetAnswer( response, HTTP::OK,
                       first == "info.json"           ? m_server.WriteDiagnosticJSON()
                       : first == "sensor-stats.json" ? m_server.WriteSensorStatsJSON()
                                                      : m_server.WriteSOAPThreadInfo() );
        }
    } else if ( first == "string" ) {
        cleanUp = true;
        AddNoCacheHeaders( response.m_headers );
        unsigned hash = 0;
        if ( !HasAdministrator( session ) ) {
            SetAnswer( response, HTTP::Unauthorized, "Unauthorized" );
        } else if ( !GetObjectFromString( elements[1], hash ) || hash == 0 ) {
            SetAnswer( response, HTTP::NotFound, "HTTP 404: Hash invalid." );
        } else {
            std::string body;
            for ( auto const& match :
                  m_server.GetStringHashes().GetAllStringsMatchingHash( hash ) ) {
                body += match.second + "\n";
            }
            if ( body.empty() ) {
                SetAnswer( response, HTTP::NotFound, "HTTP 404: Hash not found." );
            } else {
                SetAnswer( response, HTTP::OK, body );
            }
        }
    } else if ( first == "string.json" ) {
        AddNoCacheHeaders( response.m_headers );
        Json::Value events;
        Json::CharReaderBuilder builder;
        std::unique_ptr<Json::CharReader> const reader( builder.newCharReader() );
        std::string const& body = request.m_body;
        if ( !session.GetUser().HasFlagForAnyContentSet( SOAPPrivileges::ReadSensor, true ) ) {
            SetAnswer( response, HTTP::Forbidden, "Sensor Read Privilege Required." );
        } else if ( body.empty() ||
                    !reader->parse( body.data(), body.data() + body.size(), &events, nullptr ) ||
                    !events.isArray() ) {
            SetAnswer( response, HTTP::BadRequest, "Invalid JSON" );
        } else {
            for ( Json::Value& event : events ) {
                if ( !event.isObject() || !event.isMember( "what" ) || !event.isMember( "how" ) ||
                     !event["what"].isConvertibleTo( Json::uintValue ) ||
                     !event["how"].isConvertibleTo( Json::uintValue ) ) {
                    continue;
                }
                EventID id;
                id.whatHash = event["what"].asUInt();
                id.valueHash = event["how"].asUInt();
                std::string text;
                if ( m_server.GetStringHashes().GetStringByWhatHowNoExcept( id, 0, text ) ) {
                    event["string"] = text;
                }
            }
            Json::StreamWriterBuilder writer;
            writer["indentation"] = "";
            SetAnswer( response, HTTP::OK, Json::writeString( writer, events ) + "\n" );
        }
    } else if ( first == "single-use-request" ) {
        SingleUseRequestController::HandleCreateRequest(
            *m_server.GetDatabaseConnectionPool(), request, response, session.GetSessionID() );
        DoSend( endpoint, response, *this );
        if ( m_server.HoldsClusterBaton() ) {
            try {
                SingleUseRequestController::CleanExpiredRequests(
                    *m_server.GetDatabaseConnectionPool() );
            } catch ( ... ) {
                KORVEL_LOG( 10, "SingleUseRequestController failed to clean expired requests: "
                                    << WhatOfCaughtException() );
            }
        }
        return;
    } else {
        cleanUp = true;
        SetAnswer( response, HTTP::NotFound, kNotFound );
    }
    DoSend( endpoint, response, *this );
    if ( cleanUp ) {
        response.CleanStorage();
        KORVEL_LOG( 80, "SOAPHandler[" << uid << "]: DoHandleRequest2: "
                                       << " msgEndpointPtr==" << &endpoint
                                       << " Returned from ProcessSOAPRequest" );
    }
}

// Exports are not written yet: no user has an export to fetch.
bool SOAPHandler::HandleExportRequest( MessageEndpoint&,
                                       SOAPSessionData& session,
                                       std::vector<std::string> const& ) {
    SetAnswer( session.Response(), HTTP::NotFound, kNotFound );
    return false;
}
