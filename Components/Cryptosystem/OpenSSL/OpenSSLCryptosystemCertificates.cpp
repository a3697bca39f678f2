// OpenSSLCryptosystemCertificates.cpp - the certificates, names and signing requests of the OpenSSL
// cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

Certificate* OpenSSLCryptosystem::NewCertificate( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "NewCertificate" );
}

CertificateCollection* OpenSSLCryptosystem::NewCertificateCollection( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "NewCertificateCollection" );
}

CertificateChain* OpenSSLCryptosystem::NewCertificateChain( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "NewCertificateChain" );
}

CertificateSigningRequest* OpenSSLCryptosystem::NewCertificateSigningRequest(
    PublicKey const& ) const {
    throw CryptosystemFeatureUnavailable( "NewCertificateSigningRequest" );
}

CertificateSigningRequest* OpenSSLCryptosystem::NewCertificateSigningRequest( OctetSource& ) const {
    throw CryptosystemFeatureUnavailable( "NewCertificateSigningRequest" );
}

CertificateName* OpenSSLCryptosystem::NewCertificateName() const {
    throw CryptosystemFeatureUnavailable( "NewCertificateName" );
}
