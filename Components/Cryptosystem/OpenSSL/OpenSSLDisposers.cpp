// OpenSSLDisposers.cpp - the disposers with which Owned releases OpenSSL objects.

#define OPENSSL_SUPPRESS_DEPRECATED  // RSA, EC_KEY and ENGINE handles are still held here.

#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/engine.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#define KORVEL_OPENSSL_DISPOSER_BODY( Name, Type, Free ) \
    void Name::operator()( Type* pointer ) const {       \
        if ( pointer != nullptr ) {                      \
            Free( pointer );                             \
        }                                                \
    }

namespace {

void FreeX509Stack( stack_st_X509* stack ) {
    sk_X509_pop_free( stack, X509_free );
}

void FreeGeneralNames( stack_st_GENERAL_NAME* names ) {
    GENERAL_NAMES_free( names );
}

void UnloadProvider( OSSL_PROVIDER* provider ) {
    OSSL_PROVIDER_unload( provider );
}

}  // namespace

KORVEL_OPENSSL_DISPOSER_BODY( DisposeByX509_free, X509, X509_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeX509Stack, stack_st_X509, FreeX509Stack )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeX509_STORE, X509_STORE, X509_STORE_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeX509_STORE_CTX, X509_STORE_CTX, X509_STORE_CTX_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByX509_NAME_free, X509_NAME, X509_NAME_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByX509_EXTENSION_free, X509_EXTENSION, X509_EXTENSION_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByX509_REQ_free, X509_REQ, X509_REQ_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByX509_CRL_free, X509_CRL, X509_CRL_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByX509_REVOKED_free, X509_REVOKED, X509_REVOKED_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByASN1_STRING_free, ASN1_STRING, ASN1_STRING_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByASN1_INTEGER_free, ASN1_INTEGER, ASN1_INTEGER_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByASN1_TIME_free, ASN1_TIME, ASN1_TIME_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByASN1_ENUMERATED_free, ASN1_ENUMERATED, ASN1_ENUMERATED_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByASN1_OBJECT_free, ASN1_OBJECT, ASN1_OBJECT_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByASN1_TYPE_free, ASN1_TYPE, ASN1_TYPE_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByBASIC_CONSTRAINTS_free,
                              BASIC_CONSTRAINTS,
                              BASIC_CONSTRAINTS_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByBN_free, BIGNUM, BN_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByGENERAL_NAME_free, GENERAL_NAME, GENERAL_NAME_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByGENERAL_NAMES_free, stack_st_GENERAL_NAME, FreeGeneralNames )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByBIO_free, BIO, BIO_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEVP_PKEY_free, EVP_PKEY, EVP_PKEY_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEVP_PKEY_CTX_free, EVP_PKEY_CTX, EVP_PKEY_CTX_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEVP_MD_CTX_destroy, EVP_MD_CTX, EVP_MD_CTX_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEVP_MD_free, EVP_MD, EVP_MD_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEVP_CIPHER_CTX_free, EVP_CIPHER_CTX, EVP_CIPHER_CTX_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEC_KEY_free, EC_KEY, EC_KEY_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByEC_GROUP_free, EC_GROUP, EC_GROUP_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByECDSA_SIG_free, ECDSA_SIG, ECDSA_SIG_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByRSA_free, RSA, RSA_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByPKCS8_PRIV_KEY_INFO_free,
                              PKCS8_PRIV_KEY_INFO,
                              PKCS8_PRIV_KEY_INFO_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByENGINE_free, ENGINE, ENGINE_free )
KORVEL_OPENSSL_DISPOSER_BODY( DisposeByOSSL_PROVIDER_unload, OSSL_PROVIDER, UnloadProvider )

void DisposeByOPENSSL_free::operator()( void* pointer ) const {
    OPENSSL_free( pointer );
}
