// OpenSSLDisposers.h - the disposers with which Owned releases OpenSSL objects.

#pragma once

#include <openssl/types.h>

#include "Foundation/Owned.h"

struct BASIC_CONSTRAINTS_st;
struct GENERAL_NAME_st;
struct X509_extension_st;
struct bio_method_st;
struct ec_group_st;
struct ECDSA_SIG_st;
struct X509_req_st;
struct pkcs8_priv_key_info_st;
struct stack_st_GENERAL_NAME;
struct stack_st_X509;

// Each frees a non-null pointer with the OpenSSL function it is named after and ignores null.
// Defined out of line so that holders need no more of OpenSSL than its type names.
#define KORVEL_OPENSSL_DISPOSER( Name, Type )   \
    struct Name {                               \
        void operator()( Type* pointer ) const; \
    }

KORVEL_OPENSSL_DISPOSER( DisposeByX509_free, X509 );
KORVEL_OPENSSL_DISPOSER( DisposeX509Stack, stack_st_X509 );
KORVEL_OPENSSL_DISPOSER( DisposeX509_STORE, X509_STORE );
KORVEL_OPENSSL_DISPOSER( DisposeX509_STORE_CTX, X509_STORE_CTX );
KORVEL_OPENSSL_DISPOSER( DisposeByX509_NAME_free, X509_NAME );
KORVEL_OPENSSL_DISPOSER( DisposeByX509_EXTENSION_free, X509_extension_st );
KORVEL_OPENSSL_DISPOSER( DisposeByX509_REQ_free, X509_req_st );
KORVEL_OPENSSL_DISPOSER( DisposeByX509_CRL_free, X509_CRL );
KORVEL_OPENSSL_DISPOSER( DisposeByX509_REVOKED_free, X509_REVOKED );
KORVEL_OPENSSL_DISPOSER( DisposeByASN1_STRING_free, ASN1_STRING );
KORVEL_OPENSSL_DISPOSER( DisposeByASN1_INTEGER_free, ASN1_INTEGER );
KORVEL_OPENSSL_DISPOSER( DisposeByASN1_TIME_free, ASN1_TIME );
KORVEL_OPENSSL_DISPOSER( DisposeByASN1_ENUMERATED_free, ASN1_ENUMERATED );
KORVEL_OPENSSL_DISPOSER( DisposeByASN1_OBJECT_free, ASN1_OBJECT );
KORVEL_OPENSSL_DISPOSER( DisposeByASN1_TYPE_free, ASN1_TYPE );
KORVEL_OPENSSL_DISPOSER( DisposeByBASIC_CONSTRAINTS_free, BASIC_CONSTRAINTS_st );
KORVEL_OPENSSL_DISPOSER( DisposeByBN_free, BIGNUM );
KORVEL_OPENSSL_DISPOSER( DisposeByGENERAL_NAME_free, GENERAL_NAME_st );
KORVEL_OPENSSL_DISPOSER( DisposeByGENERAL_NAMES_free, stack_st_GENERAL_NAME );
KORVEL_OPENSSL_DISPOSER( DisposeByBIO_free, BIO );
KORVEL_OPENSSL_DISPOSER( DisposeByEVP_PKEY_free, EVP_PKEY );
KORVEL_OPENSSL_DISPOSER( DisposeByEVP_PKEY_CTX_free, EVP_PKEY_CTX );
KORVEL_OPENSSL_DISPOSER( DisposeByEVP_MD_CTX_destroy, EVP_MD_CTX );
KORVEL_OPENSSL_DISPOSER( DisposeByEVP_MD_free, EVP_MD );
KORVEL_OPENSSL_DISPOSER( DisposeByEVP_CIPHER_CTX_free, EVP_CIPHER_CTX );
KORVEL_OPENSSL_DISPOSER( DisposeByEC_KEY_free, EC_KEY );
KORVEL_OPENSSL_DISPOSER( DisposeByEC_GROUP_free, ec_group_st );
KORVEL_OPENSSL_DISPOSER( DisposeByECDSA_SIG_free, ECDSA_SIG_st );
KORVEL_OPENSSL_DISPOSER( DisposeByRSA_free, RSA );
KORVEL_OPENSSL_DISPOSER( DisposeByPKCS8_PRIV_KEY_INFO_free, pkcs8_priv_key_info_st );
KORVEL_OPENSSL_DISPOSER( DisposeByENGINE_free, ENGINE );
KORVEL_OPENSSL_DISPOSER( DisposeByOSSL_PROVIDER_unload, OSSL_PROVIDER );

#undef KORVEL_OPENSSL_DISPOSER

// Frees memory that OpenSSL allocated (OPENSSL_free).
struct DisposeByOPENSSL_free {
    void operator()( void* pointer ) const;
};
