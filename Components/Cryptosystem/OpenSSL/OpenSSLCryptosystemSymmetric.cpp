// OpenSSLCryptosystemSymmetric.cpp - the symmetric ciphers of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLSymmetricCipher.h"

Encryptor* OpenSSLCryptosystem::NewEncryptor() const {
    return new OpenSSLEncryptor();
}

Decryptor* OpenSSLCryptosystem::NewDecryptor() const {
    return new OpenSSLDecryptor();
}

unsigned OpenSSLCryptosystem::GetSymmetricKeyLength( SymmetricCipher::Cipher cipher ) const {
    return OpenSSLCiphers::GetKeyLength( cipher );
}
