// OpenSSLCryptosystemCertificates.cpp - the certificates, names and signing requests of the OpenSSL
// cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"

Certificate* OpenSSLCryptosystem::NewCertificate( OctetSource& source ) const {
    return new OpenSSLCertificate( source );
}

CertificateCollection* OpenSSLCryptosystem::NewCertificateCollection( OctetSource& source ) const {
    return new OpenSSLCertificateCollection( source );
}

CertificateChain* OpenSSLCryptosystem::NewCertificateChain( OctetSource& source ) const {
    return new OpenSSLCertificateChain( source );
}

CertificateSigningRequest* OpenSSLCryptosystem::NewCertificateSigningRequest(
    PublicKey const& key ) const {
    return new OpenSSLCertificateSigningRequest( key );
}

CertificateSigningRequest* OpenSSLCryptosystem::NewCertificateSigningRequest(
    OctetSource& source ) const {
    return new OpenSSLCertificateSigningRequest( source );
}

CertificateName* OpenSSLCryptosystem::NewCertificateName() const {
    return new OpenSSLX509NameOwned();
}
