// SOAPAuthentication.cpp - the deny-by-default authentication of the API.

#include "SOAP/Server/SOAPAuthentication.h"

#include "Foundation/ServerDiagnosticData.h"
#include "HTTP/HTTPCodes.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "SOAP/Server/SOAPSessionData.h"

bool SOAPAuthenticator::VerifyCert( Certificate const*, SOAPServer& ) const {
    return false;
}

bool SOAPAuthenticator::IsLoaded() const {
    std::lock_guard<std::mutex> const lock( m_mutex );
    return m_loaded;
}

void SOAPAuthenticator::GetDiagnostics( ServerDiagnosticData& data ) const {
    std::lock_guard<std::mutex> const lock( m_mutex );
    data.AddKeyValue( "Sessions", static_cast<unsigned>( m_sessions.size() ) );
}

AuthenticationHandlerResult SOAPAuthenticator::AuthenticateSession( std::string const& session,
                                                                    SOAPUser& user ) const {
    std::lock_guard<std::mutex> const lock( m_mutex );
    AuthenticationHandlerResult result;
    auto const outcome = m_outcomes.find( session );
    if ( outcome != m_outcomes.end() ) {
        return outcome->second;
    }
    auto const found = m_sessions.find( session );
    if ( session.empty() || found == m_sessions.end() ) {
        result.code = AuthenticationHandlerResult::Failed;
        return result;
    }
    user = found->second;
    result.code = AuthenticationHandlerResult::Success;
    return result;
}

void SOAPAuthenticator::RegisterSessionForTesting( std::string const& session,
                                                   SOAPUser const& user ) {
    std::lock_guard<std::mutex> const lock( m_mutex );
    m_sessions[session] = user;
}

void SOAPAuthenticator::RegisterOutcomeForTesting( std::string const& session,
                                                   AuthenticationHandlerResult const& result ) {
    std::lock_guard<std::mutex> const lock( m_mutex );
    m_outcomes[session] = result;
}

void SOAPAuthenticator::SetLoadedForTesting( bool loaded ) {
    std::lock_guard<std::mutex> const lock( m_mutex );
    m_loaded = loaded;
}

SOAPAuthenticationHandler::SOAPAuthenticationHandler( SOAPAuthenticator& authenticator,
                                                      Certificate const* peerCertificate,
                                                      BruteForceLock& lock )
    : m_authenticator( authenticator ), m_peerCertificate( peerCertificate ), m_lock( lock ) {}

AuthenticationHandlerResult SOAPAuthenticationHandler::ProcessAuthentication(
    SOAPSessionData& session, AuthenticationOptions const& options ) {
    AuthenticationHandlerResult result;
    if ( !options.sessionAuth ) {
        return result;
    }
    std::string const id = session.Request().m_headers.GetHeaderValue( "session" );
    SOAPUser user;
    result = m_authenticator.AuthenticateSession( id, user );
    if ( result.code == AuthenticationHandlerResult::Success ) {
        result.user = std::move( user );
        result.sessionID = id;
    }
    return result;
}

SAMLHandler::SAMLHandler( SOAPSessionData& session, std::vector<std::string> elements )
    : m_session( session ), m_elements( std::move( elements ) ) {}

void SAMLHandler::Dispatch() {
    HTTPResponse& response = m_session.Response();
    response.m_statusCode = HTTP::Forbidden;
    response.m_body = "HTTP 403: Forbidden.";
}
