// SOAPAuthentication.h - the API's authentication as request processing sees it: the options of
// one attempt, its result, the authenticator and the per-request handler, and the SAML handler.
// Until the authentication service lands they deny every request that needs authentication;
// tests register sessions and outcomes through the authenticator's test seam.

#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "SOAP/Admin/SOAPUser.h"

class BruteForceLock;
class Certificate;
class SOAPServer;
class ServerDiagnosticData;
class SOAPSessionData;

// Which ways of authenticating one attempt may try.
struct AuthenticationOptions {
    bool httpAuth = false;
    bool certificateAuth = false;
    bool sessionAuth = false;
    bool userAuth = false;
    bool soapAuth = false;
    bool samlAuth = false;
    bool allowNTLM = false;
    bool allowBasic = false;
};

struct AuthenticationHandlerResult {
    enum Code : int {
        Success = 0,
        LoggedOut = 1,
        MoreDataRequired = 2,
        Failed = 3,
        Error = 4,
        BadRequest = 5,
        NotPerformed = 6
    };

    AuthenticationHandlerResult() = default;

    AuthenticationHandlerResult( Code resultCode, std::string text )
        : code( resultCode ), message( std::move( text ) ) {}

    Code code = NotPerformed;
    std::string message;
    std::string sessionID;
    SOAPUser user;
};

// Knows the API's users and sessions. Safe from any thread.
class SOAPAuthenticator {
public:
    SOAPAuthenticator() = default;

    SOAPAuthenticator( SOAPAuthenticator const& ) = delete;
    SOAPAuthenticator& operator=( SOAPAuthenticator const& ) = delete;

    // No authentication plug-in is configured, so NTLM may be offered.
    bool UsingAuthPlugin() const { return false; }

    // No client certificate is accepted yet.
    bool VerifyCert( Certificate const* certificate, SOAPServer& server ) const;

    bool IsLoaded() const;

    // "Sessions": the sessions known.
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    // The outcome for the session a request names in its "session" header: registered sessions
    // succeed as their user, registered outcomes come back as they are, anything else fails.
    AuthenticationHandlerResult AuthenticateSession( std::string const& session,
                                                     SOAPUser& user ) const;

    void RegisterSessionForTesting( std::string const& session, SOAPUser const& user );
    void RegisterOutcomeForTesting( std::string const& session,
                                    AuthenticationHandlerResult const& result );
    void SetLoadedForTesting( bool loaded );

private:
    mutable std::mutex m_mutex;
    std::map<std::string, SOAPUser> m_sessions;
    std::map<std::string, AuthenticationHandlerResult> m_outcomes;
    bool m_loaded = true;
};

// One authentication attempt of one request.
class SOAPAuthenticationHandler {
public:
    SOAPAuthenticationHandler( SOAPAuthenticator& authenticator,
                               Certificate const* peerCertificate,
                               BruteForceLock& lock );

    // On success the result holds the user and the session identifier.
    AuthenticationHandlerResult ProcessAuthentication( SOAPSessionData& session,
                                                       AuthenticationOptions const& options );

private:
    SOAPAuthenticator& m_authenticator;
    Certificate const* m_peerCertificate;
    BruteForceLock& m_lock;
};

// The single sign-on paths; no identity provider is configured, so every request is refused.
class SAMLHandler {
public:
    SAMLHandler( SOAPSessionData& session, std::vector<std::string> elements );

    // Fills the session's response.
    void Dispatch();

private:
    SOAPSessionData& m_session;
    std::vector<std::string> m_elements;
};
