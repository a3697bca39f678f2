// OpenSSLCryptosystemKeys.cpp - the keys and key builders of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"

PrivateKey* OpenSSLCryptosystem::NewPrivateKey( OctetSource& source,
                                                Range<std::uint8_t const*> password ) const {
    return new OpenSSLPrivateKey( source, password );
}

PublicKey* OpenSSLCryptosystem::NewPublicKey( OctetSource& source ) const {
    return new OpenSSLPublicKey( source );
}

KeyBuilder* OpenSSLCryptosystem::NewKeyBuilder( Crypto::KeyType type ) const {
    return new OpenSSLKeyBuilder( type );
}
