// OpenSSLSSLConnection.h - a TLS connection over an OpenSSL SSL object with two memory BIOs.

#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "Cryptosystem/SSLConnection.h"
#include "Foundation/Exceptions.h"

// The SSLConnection over OpenSSL. The read BIO holds the peer's encoded bytes, the write BIO
// the encoded bytes for the peer; both belong to the SSL object. Clear data the library cannot
// write yet waits in a queue, oldest first. The queue and the write BIO together are bounded:
// a submission that would pass the bound is refused with PendingOutputLimitExceeded.
class OpenSSLSSLConnection : public SSLConnection {
public:
    // The SSL extra-data index under which the connection finds itself.
    static int const kInstanceIndex;

    // Enough for many records of the largest submissions the networking drivers make (64 KiB).
    static constexpr std::size_t kDefaultPendingOutputLimit = 4 * 1024 * 1024;

    class IncorrectSSLSessionType : public DetailedException {
    public:
        explicit IncorrectSSLSessionType( std::string const& detail )
            : DetailedException( "IncorrectSSLSessionType:  " + detail ) {}
    };

    // OpenSSLError "Failed to create new SSL object" / "Failed to set SSL instance pointer".
    OpenSSLSSLConnection( SSL_CTX* context, bool isClient );
    ~OpenSSLSSLConnection() override;

    OpenSSLSSLConnection( OpenSSLSSLConnection const& ) = delete;
    OpenSSLSSLConnection& operator=( OpenSSLSSLConnection const& ) = delete;

    bool Connect() override;
    SSLResult SubmitIncomingEncodedData( Range<std::uint8_t const*> bytes ) override;
    SSLResult ReadIncomingClearData( SplitRange<std::uint8_t*>& buffer ) override;
    // PendingOutputLimitExceeded, keeping nothing of the bytes, when the queued clear data, the
    // encoded data not yet taken and these bytes together pass the bound.
    SSLResult SubmitOutgoingClearData( Range<std::uint8_t const*> bytes ) override;
    SSLResult ReadOutgoingEncodedData( SplitRange<std::uint8_t*>& buffer ) override;
    bool HasOutgoingEncodedData() override;
    bool HasPendingData() override;
    void ClearPendingData() override;
    bool IsPendingShutdown() override;
    SSLResult Shutdown() override;
    Owned<Certificate*, DisposeByDeleting> GetPeerCertificate() override;
    OwnedSSLSession GetCurrentSession() const override;
    void SetClientSession( SSLSession const& session ) override;
    void SetClientSession( Range<std::uint8_t const*> encoded ) override;
    bool IsSessionReused() const override;
    void SetServerNameIndication( std::string const& name ) const override;

    void SetPendingOutputLimit( std::size_t bytes ) { m_pendingOutputLimit = bytes; }

    std::size_t GetPendingOutputLimit() const { return m_pendingOutputLimit; }

    SSL* GetSSL() const { return m_ssl; }

private:
    struct PendingSend {
        std::size_t written;
        std::vector<std::uint8_t> bytes;
    };

    SSLResult DoPendingSends();
    // The result for a library call that returned ret <= 0; throws for the other errors.
    SSLResult ResultOfFailure( int ret ) const;

    SSL* m_ssl;
    BIO* m_writeBIO;
    bool m_isClientConnection;
    bool m_startedHandshake = false;
    std::deque<PendingSend> m_pending;
    // Bytes of the queue not yet written.
    std::size_t m_pendingBytes = 0;
    std::size_t m_pendingOutputLimit = kDefaultPendingOutputLimit;
};
