// OpenSSLCryptosystemCRL.cpp - the revocation lists of the OpenSSL cryptosystem and of the
// wrapper that forwards to it (kept here, where the list classes are known).

#include "Cryptosystem/KorvelCryptoLibraryCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

std::unique_ptr<OpenSSLCRL> OpenSSLCryptosystem::ReadCRL( OctetSource& source ) const {
    return std::make_unique<OpenSSLCRL>( source );
}

std::unique_ptr<OpenSSLCRLBuilder> OpenSSLCryptosystem::CreateCRLBuilder(
    Certificate const& issuer ) const {
    return std::make_unique<OpenSSLCRLBuilder>( issuer );
}

std::unique_ptr<OpenSSLCRLBuilder> OpenSSLCryptosystem::CreateCRLBuilder(
    OpenSSLCRL const& crl ) const {
    return std::make_unique<OpenSSLCRLBuilder>( crl );
}

std::unique_ptr<OpenSSLCRL> KorvelCryptoLibraryCryptosystem::ReadCRL( OctetSource& source ) const {
    return m_inner.ReadCRL( source );
}

std::unique_ptr<OpenSSLCRLBuilder> KorvelCryptoLibraryCryptosystem::CreateCRLBuilder(
    Certificate const& issuer ) const {
    return m_inner.CreateCRLBuilder( issuer );
}

std::unique_ptr<OpenSSLCRLBuilder> KorvelCryptoLibraryCryptosystem::CreateCRLBuilder(
    OpenSSLCRL const& crl ) const {
    return m_inner.CreateCRLBuilder( crl );
}
