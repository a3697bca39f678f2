// OpenSSLCryptosystemPKCS11.cpp - the PKCS#11 engine and token keys of the OpenSSL cryptosystem.

#include "Cryptosystem/DataProtection.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Key.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11KeyBuilder.h"

namespace {

OpenSSLPKCS11Engine& PKCS11EngineOf( Engine& engine ) {
    auto* pkcs11 = dynamic_cast<OpenSSLPKCS11Engine*>( &engine );
    if ( pkcs11 == nullptr ) {
        throw OpenSSLCryptosystem::InvalidEngine();
    }
    return *pkcs11;
}

ProtectedString ProtectPIN( Range<std::uint8_t const*> pin ) {
    return ProtectedString( NewZeroingData( pin ), DataProtection::GetDefaultProtectorType() );
}

}  // namespace

EngineFactory PKCS11EngineFactory() {
    return NewPKCS11Engine;
}

PrivateKey* OpenSSLCryptosystem::NewPrivateKeyFromPKCS11( std::string const& keyId,
                                                          Range<std::uint8_t const*> pin,
                                                          Engine& engine ) const {
    ProtectedString const protectedPIN = ProtectPIN( pin );
    return new OpenSSLPKCS11PrivateKey( PKCS11EngineOf( engine ), keyId, protectedPIN );
}

PublicKey* OpenSSLCryptosystem::NewPublicKeyFromPKCS11( std::string const& keyId,
                                                        Range<std::uint8_t const*> pin,
                                                        Engine& engine ) const {
    ProtectedString const protectedPIN = ProtectPIN( pin );
    return new OpenSSLPKCS11PublicKey( PKCS11EngineOf( engine ), keyId, protectedPIN );
}

PKCS11KeyBuilder* OpenSSLCryptosystem::NewKeyBuilderForPKCS11( Crypto::KeyType type,
                                                               std::string const& keyId,
                                                               Engine& engine ) const {
    return new OpenSSLPKCS11KeyBuilder( PKCS11EngineOf( engine ), type, keyId );
}
