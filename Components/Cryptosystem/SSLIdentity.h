// SSLIdentity.h - TLS identities, the chooser of an identity per connection and the judge of a
// peer's certificate chain.

#pragma once

class CertificateChainValidationContext;
class CertificateName;

// A private key with the certificates that go with it.
class SSLIdentity {
public:
    virtual ~SSLIdentity() = default;
    virtual SSLIdentity* NewClone() const = 0;
};

// Chooses the identity a connection presents. Each answer is owned by the selector and valid
// while it lives; null means none. Called from the threads of all connections of a context at
// once, so implementations must answer concurrent calls.
class SSLIdentitySelector {
public:
    virtual ~SSLIdentitySelector() = default;
    // The host name the client sent in its server name indication; null when it sent none.
    virtual SSLIdentity const* SelectServerIdentity( char const* serverName ) const = 0;
    // One of the certificate-authority names the server said it accepts.
    virtual SSLIdentity const* SelectClientIdentity(
        CertificateName const& acceptedIssuer ) const = 0;
    // The server named no authorities.
    virtual SSLIdentity const* SelectClientIdentity() const = 0;
};

// Judges the peer's chain during the handshake, once per certificate depth.
class CertificateChainValidator {
public:
    virtual ~CertificateChainValidator() = default;
    // preverified is the library's own verdict at the current depth; true accepts the
    // certificate at that depth, false fails the handshake.
    virtual bool IsValid( bool preverified,
                          CertificateChainValidationContext const& context ) const = 0;
};
