// PKCS11KeyBuilder.h - generating key pairs inside a PKCS#11 token.

#pragma once

#include <cstdint>
#include <string>

#include "Cryptosystem/Keys.h"
#include "Foundation/Potential.h"

// A private key that lives in a token, with the URI that names it there.
class PrivateKeyURIPair {
public:
    virtual ~PrivateKeyURIPair() = default;
    // Stays owned by the pair; null after ReleasePrivateKey.
    virtual PrivateKey* GetPrivateKey() = 0;
    virtual OwnedPrivateKey ReleasePrivateKey() = 0;
    virtual std::string const& GetURI() const = 0;
};

// Makes one key pair inside a token, configured by its setters first. Used by one thread.
class PKCS11KeyBuilder {
public:
    virtual ~PKCS11KeyBuilder() = default;
    virtual PKCS11KeyBuilder& SetKeySize( unsigned bits ) = 0;
    virtual PKCS11KeyBuilder& SetEllipticCurve( Crypto::EllipticCurveName curve ) = 0;
    virtual PKCS11KeyBuilder& SetPIN( Potential<Range<std::uint8_t const*>> pin ) = 0;
    virtual PKCS11KeyBuilder& SetSlotID( Potential<unsigned> slot ) = 0;
    virtual PKCS11KeyBuilder& SetCustomUserType( Potential<unsigned> userType ) = 0;
    virtual PKCS11KeyBuilder& SetIgnoreUninitializedToken( bool ignore ) = 0;
    virtual Owned<PrivateKeyURIPair*, DisposeByDeleting> Generate() = 0;
};
