// HTTPServerConfig.h - the HTTPS server's settings, key, certificates and TLS configuration, read
// from the role's settings store and refreshed while others read them.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"

class AppConfig;
class CertificateCollection;
class KeyLoader;
class ReadWriteLock;
class ThreadModel;

// The key handed out while none is loaded: it can be cloned and destroyed, nothing else.
class EmptyPrivateKey : public PrivateKey {
public:
    class NotImplemented : public BasicException {};

    void WritePKCS8( OctetSink&, Range<std::uint8_t const*> ) const override;
    void WritePEM( OctetSink&, Range<std::uint8_t const*> ) const override;
    PrivateKey* NewClone() const override;
    PublicKey* NewPublicKey() const override;
    AuthenticationCreator* NewSigner( Crypto::HashAlgorithm ) const override;
    CertificateSigner* NewCertificateSigner( Crypto::HashAlgorithm ) const override;
};

// The numbers and the flag are atomics read without a lock; the key, certificates, paths and TLS
// configuration sit behind a read/write lock, and getters hand out copies and clones, so a
// refresh never invalidates what a caller holds. The stored TLS configuration is replaced only
// by a refresh that completes.
class HTTPServerConfig {
public:
    HTTPServerConfig( AppConfig& config, ThreadModel& threadModel );
    ~HTTPServerConfig();

    HTTPServerConfig( HTTPServerConfig const& ) = delete;
    HTTPServerConfig& operator=( HTTPServerConfig const& ) = delete;

    void RefreshConfig();

    Owned<PrivateKey*, DisposeByDeleting> GetSSLPrivateKey() const;
    // DetailedException "No SSL server certs configured" while none are loaded.
    Owned<CertificateCollection*, DisposeByDeleting> GetSSLCerts() const;
    std::string GetTrustedServerCertsPath() const;
    // DetailedException "No trusted server certs configured" while none are loaded.
    Owned<CertificateCollection*, DisposeByDeleting> GetTrustedServerCerts() const;

    std::uint32_t GetPumpTimeoutSeconds() const { return m_pumpTimeout.load(); }

    std::uint32_t GetHandlerTimeoutSeconds() const { return m_handlerTimeout.load(); }

    std::uint32_t GetWorkerThreadCount() const { return m_workerThreads.load(); }

    std::uint32_t GetMaxQueuedJobs() const { return m_maxQueuedJobs.load(); }

    SSLContextConfiguration GetSSLContextConfiguration() const;

private:
    AppConfig& m_config;
    std::atomic<bool> m_honorCipherOrder;
    std::atomic<std::uint32_t> m_pumpTimeout;
    std::atomic<std::uint32_t> m_handlerTimeout;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    Owned<KeyLoader*, DisposeByDeleting> m_keyLoader;
    Owned<CertificateCollection*, DisposeByDeleting> m_serverCertificates;
    Owned<PrivateKey*, DisposeByDeleting> m_serverKey;
    std::string m_trustedCertificatesPath;
    Owned<CertificateCollection*, DisposeByDeleting> m_trustedCertificates;
    std::string m_cipherSuite;
    SSLContextConfiguration m_sslConfiguration;
    std::atomic<std::uint32_t> m_workerThreads;
    std::atomic<std::uint32_t> m_maxQueuedJobs;
};
