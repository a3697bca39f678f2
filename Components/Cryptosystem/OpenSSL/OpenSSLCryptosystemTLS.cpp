// OpenSSLCryptosystemTLS.cpp - the TLS contexts and identities of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

SSLContext* OpenSSLCryptosystem::NewSSLContext( SSLContextConfiguration const&, bool ) const {
    throw CryptosystemFeatureUnavailable( "NewSSLContext" );
}

SSLIdentity* OpenSSLCryptosystem::NewSSLIdentity( PrivateKey const&,
                                                  CertificateCollection const& ) const {
    throw CryptosystemFeatureUnavailable( "NewSSLIdentity" );
}

SSLIdentity* OpenSSLCryptosystem::NewSSLIdentity( PrivateKey const&,
                                                  CertificateChain const& ) const {
    throw CryptosystemFeatureUnavailable( "NewSSLIdentity" );
}
