// OpenSSLSSLIdentity.cpp - TLS identities over OpenSSL and their installation on a connection.

#include "Cryptosystem/OpenSSL/OpenSSLSSLIdentity.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <typeinfo>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/KorvelOpenSSLErrors.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Cryptosystem/OpenSSL/OpenSSLX509Name.h"
#include "Foundation/Assertions.h"

namespace {

std::unique_ptr<OpenSSLKey> CloneOpenSSLKey( PrivateKey const& key ) {
    return dynamic_cast<OpenSSLKey const&>( key ).CloneKey();
}

template <typename Real, typename Abstract>
Real* CloneAs( Abstract const& object ) {
    auto* clone = object.NewClone();
    Real* real = dynamic_cast<Real*>( clone );
    if ( real == nullptr ) {
        delete clone;
    }
    return real;
}

// Queues the failure of SelectCertificate and gives the callback's failure value.
int FailSelection( KorvelReasonCodes reason ) {
    KorvelOpenSSLErr( KORVEL_F_SELECT_CERTIFICATE, reason );
    return 0;
}

SSLIdentity const* ChooseClientIdentity( SSL* connection, SSLIdentitySelector const& selector ) {
    STACK_OF( X509_NAME ) const* names = SSL_get_client_CA_list( connection );
    if ( names == nullptr || sk_X509_NAME_num( names ) == 0 ) {
        return selector.SelectClientIdentity();
    }
    for ( int i = 0; i < sk_X509_NAME_num( names ); ++i ) {
        OpenSSLX509NameRef name( sk_X509_NAME_value( names, i ) );
        if ( SSLIdentity const* identity = selector.SelectClientIdentity( name ) ) {
            return identity;
        }
    }
    return nullptr;
}

// Certificate first: the chain certificates go to the slot of the certificate's key type.
int InstallCertificates( SSL* connection, OpenSSLSSLIdentity const& identity ) {
    if ( OpenSSLCertificateChain const* chain = identity.GetCertChain();
         chain != nullptr && chain->GetCertificateCount() > 0 ) {
        if ( SSL_use_certificate( connection, chain->GetRealCertificate( 0 ).GetX509() ) != 1 ) {
            return FailSelection( KORVEL_R_FAILED_TO_SET_SSL_CERTIFICATE );
        }
        for ( unsigned i = 1; i < chain->GetCertificateCount(); ++i ) {
            if ( SSL_add1_chain_cert( connection, chain->GetRealCertificate( i ).GetX509() ) !=
                 1 ) {
                return FailSelection( KORVEL_R_FAILED_TO_ADD_CHAIN_CERTIFICATE );
            }
        }
        return 1;
    }
    OpenSSLCertificateCollection const* collection = identity.GetCertCollection();
    if ( collection == nullptr || collection->GetCertificateCount() == 0 ) {
        return FailSelection( KORVEL_R_EMPTY_SSL_IDENTITY_SELECTED );
    }
    unsigned const count = collection->GetCertificateCount();
    // The first certificate that is no authority; with authorities only, the first of them,
    // which then also travels as a chain certificate.
    unsigned leaf = 0;
    bool foundLeaf = false;
    for ( unsigned i = 0; i < count && !foundLeaf; ++i ) {
        if ( !collection->GetRealCertificate( i ).IsCA() ) {
            leaf = i;
            foundLeaf = true;
        }
    }
    if ( SSL_use_certificate( connection, collection->GetRealCertificate( leaf ).GetX509() ) !=
         1 ) {
        return FailSelection( KORVEL_R_FAILED_TO_SET_SSL_CERTIFICATE );
    }
    for ( unsigned i = 0; i < count; ++i ) {
        if ( foundLeaf && i == leaf ) {
            continue;
        }
        if ( SSL_add1_chain_cert( connection, collection->GetRealCertificate( i ).GetX509() ) !=
             1 ) {
            return FailSelection( KORVEL_R_FAILED_TO_ADD_CHAIN_CERTIFICATE );
        }
    }
    return 1;
}

}  // namespace

OpenSSLSSLIdentity::OpenSSLSSLIdentity( PrivateKey const& key,
                                        CertificateCollection const& certificates )
    : m_key( CloneOpenSSLKey( key ) ),
      m_certCollection( CloneAs<OpenSSLCertificateCollection>( certificates ) ) {
    KORVEL_ASSERT( m_certCollection.Get() != nullptr );
}

OpenSSLSSLIdentity::OpenSSLSSLIdentity( PrivateKey const& key, CertificateChain const& chain )
    : m_key( CloneOpenSSLKey( key ) ), m_certChain( CloneAs<OpenSSLCertificateChain>( chain ) ) {
    KORVEL_ASSERT( m_certChain.Get() != nullptr );
}

OpenSSLSSLIdentity::OpenSSLSSLIdentity( OpenSSLSSLIdentity const& other )
    : SSLIdentity(), m_key( other.m_key->CloneKey() ) {
    if ( other.m_certCollection.Get() != nullptr ) {
        m_certCollection.Reset( CloneAs<OpenSSLCertificateCollection>( *other.m_certCollection ) );
    }
    if ( other.m_certChain.Get() != nullptr ) {
        m_certChain.Reset( CloneAs<OpenSSLCertificateChain>( *other.m_certChain ) );
    }
}

OpenSSLSSLIdentity::~OpenSSLSSLIdentity() = default;

SSLIdentity* OpenSSLSSLIdentity::NewClone() const {
    return new OpenSSLSSLIdentity( *this );
}

OpenSSLCertificate const& OpenSSLSSLIdentity::GetLeafCert() const {
    if ( m_certChain.Get() != nullptr && m_certChain->GetCertificateCount() > 0 ) {
        return m_certChain->GetRealCertificate( 0 );
    }
    if ( m_certCollection.Get() != nullptr ) {
        // Each mismatch queues its reason; none of them is an error of a later call.
        ERR_set_mark();
        for ( unsigned i = 0; i < m_certCollection->GetCertificateCount(); ++i ) {
            OpenSSLCertificate const& certificate = m_certCollection->GetRealCertificate( i );
            if ( X509_check_private_key( certificate.GetX509(), m_key->GetKey() ) == 1 ) {
                ERR_pop_to_mark();
                return certificate;
            }
        }
        ERR_pop_to_mark();
    }
    throw DetailedException( "No matching leaf certificate found" );
}

OpenSSLFixedIdentitySelector::OpenSSLFixedIdentitySelector( SSLIdentity const& identity )
    : m_identity( dynamic_cast<OpenSSLSSLIdentity const&>( identity ) ) {}

SSLIdentity const* OpenSSLFixedIdentitySelector::SelectServerIdentity( char const* ) const {
    return &m_identity;
}

SSLIdentity const* OpenSSLFixedIdentitySelector::SelectClientIdentity(
    CertificateName const& ) const {
    return &m_identity;
}

SSLIdentity const* OpenSSLFixedIdentitySelector::SelectClientIdentity() const {
    return &m_identity;
}

OpenSSLIdentityManager::OpenSSLIdentityManager( bool isClient ) : m_isClient( isClient ) {}

int OpenSSLIdentityManager::SelectCertificate( SSL* connection ) const {
    SSLIdentitySelector const* selector = m_identitySelector.get();
    if ( selector == nullptr ) {
        return m_isClient ? 1 : FailSelection( KORVEL_R_NO_SSL_IDENTITY_SELECTOR_CONFIGURED );
    }
    SSLIdentity const* chosen = m_isClient ? ChooseClientIdentity( connection, *selector )
                                           : selector->SelectServerIdentity( SSL_get_servername(
                                                 connection, TLSEXT_NAMETYPE_host_name ) );
    if ( chosen == nullptr ) {
        return m_isClient ? 1 : FailSelection( KORVEL_R_NO_SSL_IDENTITY_SELECTED );
    }
    auto const& identity = dynamic_cast<OpenSSLSSLIdentity const&>( *chosen );
    if ( InstallCertificates( connection, identity ) != 1 ) {
        return 0;
    }
    if ( SSL_use_PrivateKey( connection, identity.GetKey().GetKey() ) != 1 ) {
        return FailSelection( KORVEL_R_FAILED_TO_SET_SSL_PRIVATE_KEY );
    }
    return 1;
}

int OpenSSLIdentityManager::SelectCertificateCallback( SSL* connection, void* manager ) {
    if ( manager == nullptr ) {
        KorvelOpenSSLErr( KORVEL_F_SELECT_CERTIFICATE_CALLBACK,
                          KORVEL_R_CALLBACK_SELF_POINTER_IS_NULL );
        return 0;
    }
    try {
        return static_cast<OpenSSLIdentityManager const*>( manager )->SelectCertificate(
            connection );
    } catch ( ... ) {
        KorvelOpenSSLErr( KORVEL_F_SELECT_CERTIFICATE_CALLBACK, KORVEL_R_EXCEPTION_THROWN );
        ERR_add_error_data( 1, WhatOfCaughtException().c_str() );
        return 0;
    }
}
