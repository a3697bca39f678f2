// OpenSSLSSLContext.h - TLS contexts over OpenSSL's SSL_CTX.

#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>
#include <typeinfo>

#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLIdentity.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLSession.h"
#include "Cryptosystem/OpenSSL/OpenSSLSessionTicketManager.h"
#include "Cryptosystem/SSLContext.h"
#include "Foundation/Exceptions.h"

class SSLContextConfiguration;

// The readable (demangled) type name: the texts of the type-mismatch exceptions below and of the
// connection's.
std::string RuntimeTypeName( std::type_info const& type );

// A server context was given neither an identity nor a selector.
class InvalidCertificateChain : public DetailedException {
public:
    explicit InvalidCertificateChain( std::string const& detail )
        : DetailedException( "InvalidCertificateChain:  " + detail ) {}
};

// A trusted certificate of another implementation.
class IncorrectCertificateType : public DetailedException {
public:
    explicit IncorrectCertificateType( std::string const& detail )
        : DetailedException( "IncorrectCertificateType:  " + detail ) {}
};

// A context of one side made from a configuration: TLS 1.2 only, the configured (or default, or
// in FIPS mode the FIPS) cipher list, verification against the trusted certificates and the
// configuration's validator, identities installed per connection, the session cache and the
// session-ticket keys. Complete when made; afterwards only Reset changes it, and it may run
// concurrently with the handshakes of its connections.
class OpenSSLSSLContext : public SSLContext {
public:
    // The SSL_CTX extra-data indices of the context and of its ticket manager.
    static int const kInstanceIndex;
    static int const kSessionTicketManagerIndex;

    // Whether the library is in FIPS mode; replaceable so tests can see the FIPS cipher list.
    using FIPSModeQuery = bool ( * )();
    // Gives the previous query; null restores the library's own.
    static FIPSModeQuery SetFIPSModeQueryForTesting( FIPSModeQuery query );

    OpenSSLSSLContext( SSLContextConfiguration const& configuration, bool isClient );
    ~OpenSSLSSLContext() override;

    OpenSSLSSLContext( OpenSSLSSLContext const& ) = delete;
    OpenSSLSSLContext& operator=( OpenSSLSSLContext const& ) = delete;

    bool IsClientContext() const override { return m_isClient; }

    void Reset() override;
    SSLConnection* NewSSLConnection() const override;

    // Not used by the system's TLS users, which install identities per connection.
    void AddChainCert( OpenSSLCertificate const& certificate );
    void SetUseCert( OpenSSLCertificate const& certificate );

    // Hands a session the library made on a connection of this context to the session
    // callback; releases it when there is no callback or no connection object.
    void NewSession( SSL* connection, OwnedSSL_SESSION session );

    SSL_CTX* GetContext() const { return m_context.Get(); }

    OpenSSLSessionTicketManager& GetSessionTicketManager() { return m_ticketManager; }

    // What the library calls for every new session: finds the context and passes the session
    // on; the library's reference is always taken.
    static int NewSessionCallback( SSL* connection, SSL_SESSION* session );

    // Judges peer certificates with the configuration's validator, or takes the library's
    // verdict when there is none.
    class VerifyCertCallback : public OpenSSLVerifyCertCallback {
    public:
        explicit VerifyCertCallback( std::shared_ptr<CertificateChainValidator> validator );

        bool IsCertValid( bool preverified, X509_STORE_CTX* context ) override;

    private:
        std::shared_ptr<CertificateChainValidator> m_validator;
    };

private:
    struct DisposeBySSL_CTX_free {
        void operator()( SSL_CTX* context ) const;
    };

    bool m_isClient;
    Owned<SSL_CTX*, DisposeBySSL_CTX_free> m_context;
    VerifyCertCallback m_verifyCallback;
    std::shared_ptr<SSLSessionCallback> m_sessionCallback;
    OpenSSLSessionTicketManager m_ticketManager;
    OpenSSLIdentityManager m_identityManager;
};
