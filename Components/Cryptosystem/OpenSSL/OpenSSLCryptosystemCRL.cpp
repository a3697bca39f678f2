// OpenSSLCryptosystemCRL.cpp - the revocation lists of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

std::unique_ptr<OpenSSLCRL> OpenSSLCryptosystem::ReadCRL( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "ReadCRL" );
}

std::unique_ptr<OpenSSLCRLBuilder> OpenSSLCryptosystem::CreateCRLBuilder(
    Certificate const& ) const {
    throw CryptosystemFeatureUnavailable( "CreateCRLBuilder" );
}

std::unique_ptr<OpenSSLCRLBuilder> OpenSSLCryptosystem::CreateCRLBuilder(
    OpenSSLCRL const& ) const {
    throw CryptosystemFeatureUnavailable( "CreateCRLBuilder" );
}
