// SSLContextConfiguration.h - the description of a TLS context and the cipher lists the system
// puts into it.

#pragma once

#include <memory>
#include <string>
#include <vector>

#include "Cryptosystem/SSLIdentity.h"
#include "Foundation/Exceptions.h"
#include "Runtime/TimeDifference.h"

class Certificate;
class CertificateCollection;
class PrivateKey;
class SSLSessionCallback;

// Used when a configuration names no cipher suite and the library is not in FIPS mode.
extern char const* const kDefaultSSLCipherSuite;
// Used by every context while the library is in FIPS mode (ECDSA keys only).
extern char const* const kFIPSDefaultSSLCipherSuite;
// The suite of the peer protocol's own connections.
extern char const* const kKorvelInternalSSLCipherSuite;

// A session duration that is neither 0 (the library's default) nor at least one second.
class InvalidSessionDuration : public DetailedException {
public:
    explicit InvalidSessionDuration( std::string const& detail )
        : DetailedException( "InvalidSessionDuration:  " + detail ) {}
};

// What a TLS context is made from. A plain value: copies share the identity, selector,
// validator, trusted certificates and session callback (all held by shared pointers) but have
// lists of their own. Filled by one thread, then copied or read. Every setter returns the
// configuration, so calls chain.
class SSLContextConfiguration {
public:
    // The lowest protocol version a context accepts. Contexts never go below TLS 1.2 nor above
    // it: a lower value is raised (and logged) when the context is made.
    enum TLSVersion : int { TLSv1_0 = 0, TLSv1_1 = 1, TLSv1_2 = 2 };

    SSLContextConfiguration() = default;
    SSLContextConfiguration( SSLContextConfiguration const& ) = default;
    SSLContextConfiguration& operator=( SSLContextConfiguration const& ) = default;
    virtual ~SSLContextConfiguration() = default;

    SSLContextConfiguration& SetHonorCipherOrderFlag( bool honor );

    bool GetHonorCipherOrderFlag() const { return m_honorCipherOrder; }

    // OpenSSL cipher-list syntax; empty selects kDefaultSSLCipherSuite.
    SSLContextConfiguration& SetCipherSuite( std::string const& suite );

    std::string const& GetCipherSuite() const { return m_cipherSuite; }

    SSLContextConfiguration& SetFailIfNoClientCert( bool fail );

    bool GetFailIfNoClientCert() const { return m_failIfNoClientCert; }

    // Stores a clone of the identity, releasing the one held before.
    SSLContextConfiguration& SetIdentity( SSLIdentity const& identity );
    // The identity the process-wide cryptosystem makes from the key and the certificates.
    SSLContextConfiguration& SetIdentity( PrivateKey const& key,
                                          CertificateCollection const& certificates );

    std::shared_ptr<SSLIdentity> const& GetIdentity() const { return m_identity; }

    // A context prefers an identity to a selector when both are set.
    SSLContextConfiguration& SetIdentitySelector(
        std::shared_ptr<SSLIdentitySelector> const& selector );

    std::shared_ptr<SSLIdentitySelector> const& GetIdentitySelector() const {
        return m_identitySelector;
    }

    SSLContextConfiguration& SetCertChainValidator(
        std::shared_ptr<CertificateChainValidator> const& validator );

    std::shared_ptr<CertificateChainValidator> const& GetCertChainValidator() const {
        return m_certChainValidator;
    }

    // Appends a clone of the certificate.
    SSLContextConfiguration& AddTrustedCertificate( Certificate const& certificate );
    // Appends a clone of each certificate, index 0 first.
    SSLContextConfiguration& AddTrustedCertificates( CertificateCollection const& certificates );

    std::vector<std::shared_ptr<Certificate>> const& GetTrustedCertificates() const {
        return m_trustedCertificates;
    }

    SSLContextConfiguration& SetSessionCacheDisabled( bool disabled );

    bool GetSessionCacheDisabled() const { return m_sessionCacheDisabled; }

    // 0 means the library's own time-out; otherwise at least one second, or
    // InvalidSessionDuration and the stored duration stays. NaN passes here and fails when a
    // context is made from it.
    SSLContextConfiguration& SetSessionDuration( TimeDifference duration );

    TimeDifference GetSessionDuration() const { return m_sessionDuration; }

    SSLContextConfiguration& SetSessionCallback(
        std::shared_ptr<SSLSessionCallback> const& callback );

    std::shared_ptr<SSLSessionCallback> const& GetSessionCallback() const {
        return m_sessionCallback;
    }

    SSLContextConfiguration& SetMinTLSVersion( TLSVersion version );

    TLSVersion GetMinTLSVersion() const { return m_minTLSVersion; }

    // Stored and returned only; no context reads it.
    SSLContextConfiguration& SetUseSchannel( bool use );

    bool GetUseSchannel() const { return m_useSchannel; }

private:
    bool m_honorCipherOrder = false;
    std::string m_cipherSuite;
    bool m_failIfNoClientCert = false;
    std::shared_ptr<SSLIdentity> m_identity;
    std::shared_ptr<SSLIdentitySelector> m_identitySelector;
    std::shared_ptr<CertificateChainValidator> m_certChainValidator;
    std::vector<std::shared_ptr<Certificate>> m_trustedCertificates;
    bool m_sessionCacheDisabled = false;
    TimeDifference m_sessionDuration;
    std::shared_ptr<SSLSessionCallback> m_sessionCallback;
    // TLS 1.0 and 1.1 are refused by the library at its default security level and deprecated.
    TLSVersion m_minTLSVersion = TLSv1_2;
    bool m_useSchannel = false;
};
