// SSLContext.h - TLS contexts, the sessions a client keeps and offers again, and the hook that
// hands each new session to its owner.

#pragma once

#include <cstdint>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Runtime/Cryptosystem.h"

class SSLConnection;

// A TLS session as a value: its identifier and its DER encoding, which can be stored and
// decoded again to be offered for resumption.
class SSLSession {
public:
    virtual ~SSLSession() = default;
    // At most 32 bytes, held by the session.
    virtual Range<std::uint8_t const*> GetSessionID() const = 0;
    // The encoding holds the session's master secret: keep it as a secret.
    virtual OwnedCryptoLibraryString Encode() const = 0;
};

using OwnedSSLSession = Owned<SSLSession*, DisposeByDeleting>;

// Receives every new session of a context's connections. May be called from several
// connection threads at once; implementations guard their own state.
class SSLSessionCallback {
public:
    virtual ~SSLSessionCallback() = default;
    // The callback takes the session over.
    virtual void OnNewSession( SSLConnection const& connection, OwnedSSLSession session ) = 0;
};

// The fixed settings of all TLS connections of one side: versions, ciphers, verification,
// identities, session cache and session-ticket keys. Shared by its connections, which may run on
// different threads; it must outlive every connection made from it.
class SSLContext {
public:
    virtual ~SSLContext() = default;
    virtual bool IsClientContext() const = 0;
    // Drops expired sessions from the cache and rotates the session-ticket keys; safe while
    // connections of the context are in their handshakes.
    virtual void Reset() = 0;
    virtual SSLConnection* NewSSLConnection() const = 0;
};
