// OpenSSLCryptosystemKeys.cpp - the keys and key builders of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

PrivateKey* OpenSSLCryptosystem::NewPrivateKey( OctetSource&, Range<std::uint8_t const*> ) const {
    throw CryptosystemFeatureUnavailable( "NewPrivateKey" );
}

PublicKey* OpenSSLCryptosystem::NewPublicKey( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "NewPublicKey" );
}

KeyBuilder* OpenSSLCryptosystem::NewKeyBuilder( Crypto::KeyType ) const {
    throw CryptosystemFeatureUnavailable( "NewKeyBuilder" );
}
