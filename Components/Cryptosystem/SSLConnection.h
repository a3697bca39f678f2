// SSLConnection.h - one TLS connection driven through memory buffers, never touching a socket.

#pragma once

#include <cstdint>
#include <string>

#include "Cryptosystem/Certificate.h"
#include "Cryptosystem/SSLContext.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"

// The outcome of one attempt to move data.
enum class SSLResult : int {
    // Completed; for reads, bytes were delivered.
    Success = 0,
    // The library needs more encoded bytes from the peer.
    WantRead = 1,
    // The library needs its output taken.
    WantWrite = 2,
    // The peer closed the TLS layer with a close notify.
    Closed = 3,
    // The library moved nothing yet reports no error.
    NoError = 4,
};

// Any other failure of a handshake, read, write or shutdown: "SSLReadWriteError: ", the
// library's queued errors, " ErrorCode=" and the library's error code. The connection is
// unusable afterwards.
class SSLReadWriteError : public BasicException {
public:
    SSLReadWriteError( std::string const& errors, int code )
        : m_text( "SSLReadWriteError: " + errors + " ErrorCode=" + std::to_string( code ) ),
          m_code( code ) {}

    char const* what() const noexcept override { return m_text.c_str(); }

    int ErrorCode() const { return m_code; }

private:
    std::string m_text;
    int m_code;
};

// Clear data waiting to be encrypted plus encoded data waiting to be taken would pass the
// connection's bound: the peer (or the driver) is not taking what is sent. Nothing of the
// refused submission is kept; the driver closes the connection.
class PendingOutputLimitExceeded : public DetailedException {
public:
    explicit PendingOutputLimitExceeded( std::string const& detail )
        : DetailedException( "PendingOutputLimitExceeded:  " + detail ) {}
};

// One TLS connection whose driver feeds it the peer's encoded bytes, takes the encoded bytes
// for the peer, hands it clear data and takes the decrypted data out. Not locked: one thread at
// a time (drivers hold their own lock). Connecting side: Connect() until it returns true,
// sending what ReadOutgoingEncodedData yields and feeding replies in. Accepting side: feed bytes
// and call ReadIncomingClearData, which drives the handshake. Clear data submitted before the
// library can write stays pending and goes out with the next send attempt.
class SSLConnection {
public:
    virtual ~SSLConnection() = default;

    // True when the handshake is complete; false when it waits for the peer.
    virtual bool Connect() = 0;
    // Always Success.
    virtual SSLResult SubmitIncomingEncodedData( Range<std::uint8_t const*> bytes ) = 0;
    // At most one record's worth; the buffer's fore part grows by the clear bytes read.
    virtual SSLResult ReadIncomingClearData( SplitRange<std::uint8_t*>& buffer ) = 0;
    // Queues a copy and tries to send everything queued.
    virtual SSLResult SubmitOutgoingClearData( Range<std::uint8_t const*> bytes ) = 0;
    // Always Success; the fore part grows by the encoded bytes taken.
    virtual SSLResult ReadOutgoingEncodedData( SplitRange<std::uint8_t*>& buffer ) = 0;
    virtual bool HasOutgoingEncodedData() = 0;
    virtual bool HasPendingData() = 0;
    // Drops the queued clear data; none of it is ever sent.
    virtual void ClearPendingData() = 0;
    // A close notify was sent or received.
    virtual bool IsPendingShutdown() = 0;
    // Success when both close notifies are done.
    virtual SSLResult Shutdown() = 0;
    // Null when the peer presented none.
    virtual Owned<Certificate*, DisposeByDeleting> GetPeerCertificate() = 0;
    // Null when there is none.
    virtual OwnedSSLSession GetCurrentSession() const = 0;
    // Offers the session for resumption; connecting side, before the handshake.
    virtual void SetClientSession( SSLSession const& session ) = 0;
    virtual void SetClientSession( Range<std::uint8_t const*> encoded ) = 0;
    virtual bool IsSessionReused() const = 0;
    // The host name the client sends; connecting side, before the handshake.
    virtual void SetServerNameIndication( std::string const& name ) const = 0;
};
