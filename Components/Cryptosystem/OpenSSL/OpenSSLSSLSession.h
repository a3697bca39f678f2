// OpenSSLSSLSession.h - a TLS session held as an OpenSSL SSL_SESSION.

#pragma once

#include <openssl/types.h>

#include <cstdint>

struct ssl_session_st;
using SSL_SESSION = ssl_session_st;

#include "Cryptosystem/SSLContext.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"

struct DisposeBySSL_SESSION_free {
    void operator()( SSL_SESSION* session ) const;
};

using OwnedSSL_SESSION = Owned<SSL_SESSION*, DisposeBySSL_SESSION_free>;

// Owns one reference to an OpenSSL session, which nobody changes while it is held.
class OpenSSLSSLSession : public SSLSession {
public:
    class NoSSLSessionFound : public BasicException {};

    // Takes the reference over; NoSSLSessionFound for a null session.
    explicit OpenSSLSSLSession( OwnedSSL_SESSION session );
    // Decodes the DER form; OpenSSLError "Failed to decode" when it is not one.
    explicit OpenSSLSSLSession( Range<std::uint8_t const*> encoded );

    OpenSSLSSLSession( OpenSSLSSLSession const& ) = delete;
    OpenSSLSSLSession& operator=( OpenSSLSSLSession const& ) = delete;

    // Null when the connection has no session; otherwise a reference of its own.
    static Owned<OpenSSLSSLSession*, DisposeByDeleting> GetSessionFromSSL( SSL* connection );

    Range<std::uint8_t const*> GetSessionID() const override;
    // The DER encoding. Intermediate copies of the master secret are wiped.
    OwnedCryptoLibraryString Encode() const override;

    SSL_SESSION* GetSession() const { return m_session.Get(); }

private:
    OwnedSSL_SESSION m_session;
};
