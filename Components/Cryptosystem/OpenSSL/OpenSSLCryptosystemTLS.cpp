// OpenSSLCryptosystemTLS.cpp - the TLS contexts and identities of the OpenSSL cryptosystem.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLContext.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLIdentity.h"

SSLContext* OpenSSLCryptosystem::NewSSLContext( SSLContextConfiguration const& configuration,
                                                bool isClient ) const {
    return new OpenSSLSSLContext( configuration, isClient );
}

SSLIdentity* OpenSSLCryptosystem::NewSSLIdentity(
    PrivateKey const& key, CertificateCollection const& certificates ) const {
    return new OpenSSLSSLIdentity( key, certificates );
}

SSLIdentity* OpenSSLCryptosystem::NewSSLIdentity( PrivateKey const& key,
                                                  CertificateChain const& chain ) const {
    return new OpenSSLSSLIdentity( key, chain );
}
