// HTTPServerConfig.cpp - reading and refreshing the HTTPS server's configuration.

#include "HTTP/HTTPServerConfig.h"

#include <sys/stat.h>

#include <algorithm>
#include <memory>

#include "Config/AppConfig.h"
#include "Config/KeyLoaderSettings.h"
#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/KeyLoader.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/UnixFileSource.h"
#include "Network/CertificateValidators.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

void EmptyPrivateKey::WritePKCS8( OctetSink&, Range<std::uint8_t const*> ) const {
    throw NotImplemented();
}

void EmptyPrivateKey::WritePEM( OctetSink&, Range<std::uint8_t const*> ) const {
    throw NotImplemented();
}

PrivateKey* EmptyPrivateKey::NewClone() const {
    return new EmptyPrivateKey();
}

PublicKey* EmptyPrivateKey::NewPublicKey() const {
    throw NotImplemented();
}

AuthenticationCreator* EmptyPrivateKey::NewSigner( Crypto::HashAlgorithm ) const {
    throw NotImplemented();
}

CertificateSigner* EmptyPrivateKey::NewCertificateSigner( Crypto::HashAlgorithm ) const {
    throw NotImplemented();
}

HTTPServerConfig::HTTPServerConfig( AppConfig& config, ThreadModel& threadModel )
    : m_config( config ),
      m_honorCipherOrder( true ),
      m_pumpTimeout( 240 ),
      m_handlerTimeout( 60 ),
      m_lock( threadModel.NewReadWriteLock() ),
      m_keyLoader( new KeyLoader( threadModel, ExecutableInfo::GetExecutableFolderPath() ) ),
      m_workerThreads( std::max( 32u, 2 * GetProcessorCount() ) ),
      m_maxQueuedJobs( 2 ) {}

HTTPServerConfig::~HTTPServerConfig() = default;

void HTTPServerConfig::RefreshConfig() {
    std::string const folder =
        m_config.GetStringOr( "Path", ExecutableInfo::GetExecutableFolderPath() );
    m_honorCipherOrder.exchange( m_config.GetBoolOr( "SSLHonorCipherOrder", true ) );
    m_pumpTimeout.exchange( m_config.GetNumericWith( "PumpTimeoutSeconds", m_pumpTimeout.load() )
                                .Min( 30 )
                                .Max( 3600 )
                                .Get() );
    m_handlerTimeout.exchange(
        m_config.GetNumericWith( "HandlerTimeoutSeconds", m_handlerTimeout.load() )
            .Min( 30 )
            .Max( 3600 )
            .Get() );
    m_workerThreads.exchange( m_config.GetNumericWith( "WorkerThreadCount", m_workerThreads.load() )
                                  .Min( 16 )
                                  .Max( 256 )
                                  .Get() );
    m_maxQueuedJobs.exchange(
        m_config.GetNumericWith( "MaxQueuedHTTPRequests", m_maxQueuedJobs.load() )
            .Min( 0 )
            .Max( 4294967295u )
            .Get() );
    bool const useSchannel = m_config.GetBoolOr( "UseSchannel", false );

    WriteLock const lock = LockForWriting( *m_lock );
    m_serverKey =
        m_keyLoader->LoadKey( AppConfigKeyLoadSpec( m_config, "SSLKey", folder + "/ssl.key" ) );
    m_cipherSuite = m_config.GetStringOr( "SSLCipherSuite", kDefaultSSLCipherSuite );

    SSLContextConfiguration configuration;
    configuration.SetHonorCipherOrderFlag( m_honorCipherOrder.load() )
        .SetCipherSuite( m_cipherSuite )
        .SetUseSchannel( useSchannel );

    std::string const certificatePath = m_config.GetStringOr( "SSLCertPath", folder + "/ssl.crt" );
    try {
        UnixFileSource source( certificatePath );
        m_serverCertificates.Reset( KorvelCryptosystem()->NewCertificateCollection( source ) );
        // Without a key there is no identity to present; refusing here keeps the previous
        // configuration in force.
        if ( m_serverKey.Get() == nullptr ) {
            throw DetailedException( "No SSL private key configured" );
        }
        configuration.SetIdentity( *m_serverKey, *m_serverCertificates );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load SSL certificate from file: " << certificatePath << " - "
                                                                    << WhatOfCaughtException() );
        throw;
    }

    Potential<std::string> const trustedServerPath = m_config.GetString( "TrustedServerCertsPath" );
    m_trustedCertificatesPath =
        trustedServerPath.Exists() ? trustedServerPath.Get() : std::string();
    if ( m_trustedCertificatesPath.empty() ) {
        m_trustedCertificatesPath =
            m_config.GetStringOr( "TrustedCertPath", folder + "/trusted.crt" );
    }
    try {
        struct stat status;
        if ( m_trustedCertificatesPath.empty() ||
             stat( m_trustedCertificatesPath.c_str(), &status ) != 0 ) {
            KORVEL_LOG( 0, "Trusted server certificates files do not exist: "
                               << m_trustedCertificatesPath );
            OctetRangeSource empty( Range<std::uint8_t const*>{} );
            m_trustedCertificates.Reset( KorvelCryptosystem()->NewCertificateCollection( empty ) );
        } else {
            UnixFileSource source( m_trustedCertificatesPath );
            m_trustedCertificates.Reset( KorvelCryptosystem()->NewCertificateCollection( source ) );
        }
        configuration.SetCertChainValidator(
            std::make_shared<PinnedCertificateValidator>( *m_trustedCertificates ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load server certificates from file: "
                           << m_trustedCertificatesPath
                           << " Verify trusted.crt contains all Korvel Server certificates and is "
                              "readable. - "
                           << WhatOfCaughtException() );
        throw;
    }
    m_sslConfiguration = configuration;
}

Owned<PrivateKey*, DisposeByDeleting> HTTPServerConfig::GetSSLPrivateKey() const {
    ReadLock const lock = LockForReading( *m_lock );
    if ( m_serverKey.Get() == nullptr ) {
        return Owned<PrivateKey*, DisposeByDeleting>( new EmptyPrivateKey() );
    }
    return Owned<PrivateKey*, DisposeByDeleting>( m_serverKey->NewClone() );
}

Owned<CertificateCollection*, DisposeByDeleting> HTTPServerConfig::GetSSLCerts() const {
    ReadLock const lock = LockForReading( *m_lock );
    if ( m_serverCertificates.Get() == nullptr ) {
        throw DetailedException( "No SSL server certs configured" );
    }
    return Owned<CertificateCollection*, DisposeByDeleting>( m_serverCertificates->NewClone() );
}

std::string HTTPServerConfig::GetTrustedServerCertsPath() const {
    ReadLock const lock = LockForReading( *m_lock );
    return m_trustedCertificatesPath;
}

Owned<CertificateCollection*, DisposeByDeleting> HTTPServerConfig::GetTrustedServerCerts() const {
    ReadLock const lock = LockForReading( *m_lock );
    if ( m_trustedCertificates.Get() == nullptr ) {
        throw DetailedException( "No trusted server certs configured" );
    }
    return Owned<CertificateCollection*, DisposeByDeleting>( m_trustedCertificates->NewClone() );
}

SSLContextConfiguration HTTPServerConfig::GetSSLContextConfiguration() const {
    ReadLock const lock = LockForReading( *m_lock );
    return m_sslConfiguration;
}
