// OpenSSLCryptosystemPKCS11.cpp - the PKCS#11 engine and token keys of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

EngineFactory PKCS11EngineFactory() {
    return []( EngineParameters const& ) -> Engine* {
        throw CryptosystemFeatureUnavailable( "The PKCS#11 engine" );
    };
}

PrivateKey* OpenSSLCryptosystem::NewPrivateKeyFromPKCS11( std::string const&,
                                                          Range<std::uint8_t const*>,
                                                          Engine& ) const {
    throw CryptosystemFeatureUnavailable( "NewPrivateKeyFromPKCS11" );
}

PublicKey* OpenSSLCryptosystem::NewPublicKeyFromPKCS11( std::string const&,
                                                        Range<std::uint8_t const*>,
                                                        Engine& ) const {
    throw CryptosystemFeatureUnavailable( "NewPublicKeyFromPKCS11" );
}

PKCS11KeyBuilder* OpenSSLCryptosystem::NewKeyBuilderForPKCS11( Crypto::KeyType,
                                                               std::string const&,
                                                               Engine& ) const {
    throw CryptosystemFeatureUnavailable( "NewKeyBuilderForPKCS11" );
}
