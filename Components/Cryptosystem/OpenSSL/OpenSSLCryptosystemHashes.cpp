// OpenSSLCryptosystemHashes.cpp - the hash creators and verifiers of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

AuthenticationCreator* OpenSSLCryptosystem::NewHashCreator( Crypto::HashAlgorithm ) const {
    throw CryptosystemFeatureUnavailable( "NewHashCreator" );
}

AuthenticationVerifier* OpenSSLCryptosystem::NewHashVerifier( Crypto::HashAlgorithm ) const {
    throw CryptosystemFeatureUnavailable( "NewHashVerifier" );
}
