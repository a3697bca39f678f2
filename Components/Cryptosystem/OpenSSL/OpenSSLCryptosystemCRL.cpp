// OpenSSLCryptosystemCRL.cpp - the revocation lists of the OpenSSL cryptosystem and of the
// wrapper that forwards to it (kept here, where the list classes are known).

#include "Cryptosystem/KorvelCryptoLibraryCryptosystem.h"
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

// The wrapper forwards unchanged (m_inner) once the list classes exist.
std::unique_ptr<OpenSSLCRL> KorvelCryptoLibraryCryptosystem::ReadCRL( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "ReadCRL" );
}

std::unique_ptr<OpenSSLCRLBuilder> KorvelCryptoLibraryCryptosystem::CreateCRLBuilder(
    Certificate const& ) const {
    throw CryptosystemFeatureUnavailable( "CreateCRLBuilder" );
}

std::unique_ptr<OpenSSLCRLBuilder> KorvelCryptoLibraryCryptosystem::CreateCRLBuilder(
    OpenSSLCRL const& ) const {
    throw CryptosystemFeatureUnavailable( "CreateCRLBuilder" );
}
