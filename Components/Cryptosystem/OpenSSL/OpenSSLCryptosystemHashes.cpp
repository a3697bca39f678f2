// OpenSSLCryptosystemHashes.cpp - the hash creators and verifiers of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"

AuthenticationCreator* OpenSSLCryptosystem::NewHashCreator(
    Crypto::HashAlgorithm algorithm ) const {
    return new OpenSSLHashCreator( algorithm );
}

AuthenticationVerifier* OpenSSLCryptosystem::NewHashVerifier(
    Crypto::HashAlgorithm algorithm ) const {
    return new OpenSSLHashVerifier( algorithm );
}
