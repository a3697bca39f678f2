// OpenSSLSSLContext.cpp - TLS contexts over OpenSSL: versions, ciphers, verification, identities,
// session cache and session tickets.

#include "Cryptosystem/OpenSSL/OpenSSLSSLContext.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <ctime>
#include <typeinfo>

#include "Cryptosystem/CertificateName.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLConnection.h"
#include "Cryptosystem/SSLConnection.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/UnmangleTypeInfoName.h"

namespace {

unsigned char const kSessionIdContext[] = { 'K', 'O', 'R', 'V', 'E', 'L', '_', 'S', 'S', 'L' };

bool LibraryIsInFIPSMode() {
    return EVP_default_properties_is_fips_enabled( nullptr ) == 1;
}

std::atomic<OpenSSLSSLContext::FIPSModeQuery> g_fipsModeQuery{ &LibraryIsInFIPSMode };

// Contexts and connections are made with an empty error queue, so that the errors an exception
// reports belong to the step that failed.
SSL_CTX* NewContext( bool isClient ) {
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new( isClient ? TLS_client_method() : TLS_server_method() );
    if ( context == nullptr ) {
        throw OpenSSLError( "Failed to create new SSL Context" );
    }
    return context;
}

// TLS 1.2 is both floor and ceiling: cipher lists and tickets behave as configured only there.
void SetProtocolVersions( SSL_CTX* context, SSLContextConfiguration::TLSVersion minimum ) {
    if ( minimum < SSLContextConfiguration::TLSv1_2 ) {
        char const* const name =
            minimum == SSLContextConfiguration::TLSv1_1 ? "TLSv1_1" : "TLSv1_0";
        KORVEL_LOG( 1, "TLS minimum version "
                           << name << " raised to TLSv1_2: TLS 1.0 and TLS 1.1 are not offered" );
    }
    if ( SSL_CTX_set_min_proto_version( context, TLS1_2_VERSION ) != 1 ||
         SSL_CTX_set_max_proto_version( context, TLS1_2_VERSION ) != 1 ) {
        throw OpenSSLError( "Failed to set TLS protocol versions" );
    }
}

void SetCipherList( SSL_CTX* context, SSLContextConfiguration const& configuration ) {
    std::string list;
    if ( g_fipsModeQuery.load()() ) {
        // FIPS mode overrides the configuration, its order flag included.
        list = kFIPSDefaultSSLCipherSuite;
    } else {
        if ( configuration.GetHonorCipherOrderFlag() ) {
            SSL_CTX_set_options( context, SSL_OP_CIPHER_SERVER_PREFERENCE );
        }
        list = configuration.GetCipherSuite().empty() ? kDefaultSSLCipherSuite
                                                      : configuration.GetCipherSuite();
    }
    // A list without one usable cipher would leave the library's defaults in place unnoticed.
    if ( SSL_CTX_set_cipher_list( context, list.c_str() ) != 1 ) {
        throw OpenSSLError( "Failed to set cipher list '" + list + "'" );
    }
}

int InitialVerifyMode( SSLContextConfiguration const& configuration, bool isClient ) {
    if ( configuration.GetFailIfNoClientCert() ) {
        return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
    }
    return isClient ? SSL_VERIFY_PEER : SSL_VERIFY_NONE;
}

void AddTrustedCertificates( SSL_CTX* context, SSLContextConfiguration const& configuration ) {
    for ( auto const& certificate : configuration.GetTrustedCertificates() ) {
        auto const* real = dynamic_cast<OpenSSLCertificate const*>( certificate.get() );
        if ( real == nullptr ) {
            throw IncorrectCertificateType( "Found type: " +
                                            RuntimeTypeName( typeid( *certificate ) ) );
        }
        if ( X509_STORE_add_cert( SSL_CTX_get_cert_store( context ), real->GetX509() ) != 1 ) {
            throw OpenSSLError( "Failed to add cert to cert store" );
        }
        if ( SSL_CTX_add_client_CA( context, real->GetX509() ) != 1 ) {
            throw OpenSSLError( "Failed to add cert as client CA: " +
                                real->GetSubject().MakeString()->GetString() );
        }
    }
}

}  // namespace

std::string RuntimeTypeName( std::type_info const& type ) {
    return ReadableTypeName( type );
}

int const OpenSSLSSLContext::kInstanceIndex =
    SSL_CTX_get_ex_new_index( 0,
                              const_cast<char*>( "Korvel: OpenSSLSSLContext::kInstanceIndex" ),
                              nullptr,
                              nullptr,
                              nullptr );

int const OpenSSLSSLContext::kSessionTicketManagerIndex = SSL_CTX_get_ex_new_index(
    0,
    const_cast<char*>( "Korvel: OpenSSLSSLContext::kSessionTicketManagerIndex" ),
    nullptr,
    nullptr,
    nullptr );

OpenSSLSSLContext::FIPSModeQuery OpenSSLSSLContext::SetFIPSModeQueryForTesting(
    FIPSModeQuery query ) {
    return g_fipsModeQuery.exchange( query != nullptr ? query : &LibraryIsInFIPSMode );
}

void OpenSSLSSLContext::DisposeBySSL_CTX_free::operator()( SSL_CTX* context ) const {
    if ( context != nullptr ) {
        SSL_CTX_free( context );
    }
}

OpenSSLSSLContext::OpenSSLSSLContext( SSLContextConfiguration const& configuration, bool isClient )
    : m_isClient( isClient ),
      m_context( NewContext( isClient ) ),
      m_verifyCallback( configuration.GetCertChainValidator() ),
      m_sessionCallback( configuration.GetSessionCallback() ),
      m_identityManager( isClient ) {
    SSL_CTX* const context = m_context.Get();
    SetProtocolVersions( context, configuration.GetMinTLSVersion() );
    SetCipherList( context, configuration );
    m_ticketManager.Install( context );

    long const cacheMode = SSL_SESS_CACHE_BOTH | SSL_SESS_CACHE_NO_AUTO_CLEAR;
    bool const noInternalStore = isClient || configuration.GetSessionCacheDisabled();
    SSL_CTX_set_session_cache_mode(
        context, noInternalStore ? cacheMode | SSL_SESS_CACHE_NO_INTERNAL_STORE : cacheMode );
    SSL_CTX_sess_set_new_cb( context, &OpenSSLSSLContext::NewSessionCallback );
    if ( SSL_CTX_set_session_id_context( context, kSessionIdContext, sizeof kSessionIdContext ) !=
         1 ) {
        throw OpenSSLError( "Failed to set SSL session id context" );
    }
    if ( configuration.GetSessionDuration() != TimeDifference( 0 ) ) {
        SSL_CTX_set_timeout( context,
                             Nearby<long>( configuration.GetSessionDuration().Seconds() ) );
    }

    SSL_CTX_set_cert_cb( context, &OpenSSLIdentityManager::SelectCertificateCallback,
                         &m_identityManager );
    if ( configuration.GetIdentity() != nullptr ) {
        m_identityManager.SetIdentitySelector(
            std::make_shared<OpenSSLFixedIdentitySelector>( *configuration.GetIdentity() ) );
    } else if ( configuration.GetIdentitySelector() != nullptr ) {
        m_identityManager.SetIdentitySelector( configuration.GetIdentitySelector() );
    } else if ( !isClient ) {
        throw InvalidCertificateChain(
            "Server SSL context requires a certificate chain and private key" );
    }

    if ( SSL_CTX_set_ex_data( context, kInstanceIndex, this ) != 1 ) {
        throw OpenSSLError( "Failed to set SSLContext instance pointer" );
    }

    // A configuration names no expected host and pins no identity: the chain validator that the
    // connection's owner supplies judges the peer's names, so nothing of the kind is set on the
    // connections here.
    int mode = InitialVerifyMode( configuration, isClient );
    if ( !configuration.GetTrustedCertificates().empty() ) {
        mode |= SSL_VERIFY_PEER;
    }
    AddTrustedCertificates( context, configuration );
    if ( configuration.GetCertChainValidator() != nullptr ) {
        mode |= SSL_VERIFY_PEER;
    }
    m_verifyCallback.Install( context, mode );
}

OpenSSLSSLContext::~OpenSSLSSLContext() = default;

void OpenSSLSSLContext::Reset() {
    SSL_CTX_flush_sessions( m_context.Get(), static_cast<long>( std::time( nullptr ) ) );
    m_ticketManager.RotateSessionKeys();
}

SSLConnection* OpenSSLSSLContext::NewSSLConnection() const {
    return new OpenSSLSSLConnection( m_context.Get(), m_isClient );
}

void OpenSSLSSLContext::AddChainCert( OpenSSLCertificate const& certificate ) {
    OwnedX509 copy = DuplicateX509( *certificate.GetX509() );
    if ( SSL_CTX_add_extra_chain_cert( m_context.Get(), copy.Get() ) != 1 ) {
        throw OpenSSLError( "Failed to add chain cer" );
    }
    // The context took the copy.
    copy.Release();
}

void OpenSSLSSLContext::SetUseCert( OpenSSLCertificate const& certificate ) {
    OwnedX509 copy = DuplicateX509( *certificate.GetX509() );
    if ( SSL_CTX_use_certificate( m_context.Get(), copy.Get() ) != 1 ) {
        throw OpenSSLError( "Setting SSL certificate" );
    }
}

void OpenSSLSSLContext::NewSession( SSL* connection, OwnedSSL_SESSION session ) {
    if ( m_sessionCallback == nullptr ) {
        return;
    }
    auto const* owner = static_cast<OpenSSLSSLConnection const*>(
        SSL_get_ex_data( connection, OpenSSLSSLConnection::kInstanceIndex ) );
    if ( owner == nullptr ) {
        return;
    }
    m_sessionCallback->OnNewSession(
        *owner, OwnedSSLSession( new OpenSSLSSLSession( std::move( session ) ) ) );
}

int OpenSSLSSLContext::NewSessionCallback( SSL* connection, SSL_SESSION* session ) {
    OwnedSSL_SESSION owned( session );
    try {
        auto* self = static_cast<OpenSSLSSLContext*>(
            SSL_CTX_get_ex_data( SSL_get_SSL_CTX( connection ), kInstanceIndex ) );
        if ( self != nullptr ) {
            self->NewSession( connection, std::move( owned ) );
        }
    } catch ( ... ) {
        // A failing owner must not fail the handshake; the session is simply not kept.
    }
    return 1;
}

OpenSSLSSLContext::VerifyCertCallback::VerifyCertCallback(
    std::shared_ptr<CertificateChainValidator> validator )
    : m_validator( std::move( validator ) ) {}

bool OpenSSLSSLContext::VerifyCertCallback::IsCertValid( bool preverified,
                                                         X509_STORE_CTX* context ) {
    if ( m_validator == nullptr ) {
        return preverified;
    }
    OpenSSLCertificateChainValidationContext validation( context );
    return m_validator->IsValid( preverified, validation );
}
