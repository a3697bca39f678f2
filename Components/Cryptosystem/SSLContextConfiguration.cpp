// SSLContextConfiguration.cpp - the description of a TLS context and the system's cipher lists.

#include "Cryptosystem/SSLContextConfiguration.h"

#include "Cryptosystem/Certificate.h"
#include "Runtime/Cryptosystem.h"

char const* const kDefaultSSLCipherSuite =
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:kEDH+AESGCM:ECDHE-RSA-AES128-SHA256:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES256-SHA384:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:ECDHE-ECDSA-AES256-SHA:AES128-GCM-SHA256:"
    "AES256-GCM-SHA384:AES128-SHA256:AES256-SHA256:AES128-SHA:AES256-SHA:AES:CAMELLIA:"
    "DES-CBC3-SHA:!aNULL:!eNULL:!EXPORT:!DES:!RC4:!MD5:!PSK:!aECDH:!EDH-DSS-DES-CBC3-SHA:"
    "!EDH-RSA-DES-CBC3-SHA:!KRB5-DES-CBC3-SHA";

char const* const kFIPSDefaultSSLCipherSuite =
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384";

char const* const kKorvelInternalSSLCipherSuite =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-ECDSA-AES128-SHA256:"
    "ECDHE-RSA-AES128-SHA256";

SSLContextConfiguration& SSLContextConfiguration::SetHonorCipherOrderFlag( bool honor ) {
    m_honorCipherOrder = honor;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetCipherSuite( std::string const& suite ) {
    m_cipherSuite = suite;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetFailIfNoClientCert( bool fail ) {
    m_failIfNoClientCert = fail;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetIdentity( SSLIdentity const& identity ) {
    m_identity.reset( identity.NewClone() );
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetIdentity(
    PrivateKey const& key, CertificateCollection const& certificates ) {
    m_identity.reset( KorvelCryptosystem()->NewSSLIdentity( key, certificates ) );
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetIdentitySelector(
    std::shared_ptr<SSLIdentitySelector> const& selector ) {
    m_identitySelector = selector;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetCertChainValidator(
    std::shared_ptr<CertificateChainValidator> const& validator ) {
    m_certChainValidator = validator;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::AddTrustedCertificate(
    Certificate const& certificate ) {
    m_trustedCertificates.emplace_back( certificate.NewClone() );
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::AddTrustedCertificates(
    CertificateCollection const& certificates ) {
    for ( unsigned i = 0; i < certificates.GetCertificateCount(); ++i ) {
        AddTrustedCertificate( certificates.GetCertificate( i ) );
    }
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetSessionCacheDisabled( bool disabled ) {
    m_sessionCacheDisabled = disabled;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetSessionDuration( TimeDifference duration ) {
    // NaN fails both comparisons and is stored; the context refuses it.
    if ( duration != TimeDifference( 0 ) && duration < TimeDifference( 1 ) ) {
        throw InvalidSessionDuration( "Session duration must be at least one second" );
    }
    m_sessionDuration = duration;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetSessionCallback(
    std::shared_ptr<SSLSessionCallback> const& callback ) {
    m_sessionCallback = callback;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetMinTLSVersion( TLSVersion version ) {
    m_minTLSVersion = version;
    return *this;
}

SSLContextConfiguration& SSLContextConfiguration::SetUseSchannel( bool use ) {
    m_useSchannel = use;
    return *this;
}
