// OpenSSLCryptosystemSymmetric.cpp - the symmetric ciphers of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

Encryptor* OpenSSLCryptosystem::NewEncryptor() const {
    throw CryptosystemFeatureUnavailable( "NewEncryptor" );
}

Decryptor* OpenSSLCryptosystem::NewDecryptor() const {
    throw CryptosystemFeatureUnavailable( "NewDecryptor" );
}

unsigned OpenSSLCryptosystem::GetSymmetricKeyLength( SymmetricCipher::Cipher ) const {
    throw CryptosystemFeatureUnavailable( "GetSymmetricKeyLength" );
}
