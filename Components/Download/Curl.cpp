// Curl.cpp - one libcurl transfer of one URL, configured from the settings store.

#include "Download/Curl.h"

#include <curl/curl.h>
#include <sys/socket.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <atomic>
#include <mutex>

#include "Config/AppConfig.h"
#include "Cryptosystem/OpenSSL/OpenSSLCRL.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLIdentity.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Download/PrivateTargets.h"
#include "Download/ProxySettings.h"
#include "Foundation/Assertions.h"
#include "Foundation/ExternalCertificateStore.h"
#include "Foundation/LogStream.h"
#include "Foundation/OctetSink.h"
#include "Foundation/Range.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "XML/SimpleURL.h"

namespace {

// Set at program start-up before any transfer is made (see SetUserAgent).
std::string g_userAgent;
std::atomic<std::uint32_t> g_maxDownloadBytesPerSecond{ 0 };

char const* const kLoopbackHostName = "localhost";

// Redirects followed at most; a longer chain fails the transfer.
long const kMaxRedirects = 10;

// Protocols a transfer may use, and the smaller set a redirect may lead to.
char const* const kAllowedProtocols = "http,https,ftp,ftps";
char const* const kAllowedRedirectProtocols = "http,https";

bool IsHTTPURL( std::string const& url ) {
    std::string upper;
    for ( char c : url.substr( 0, 7 ) ) {
        upper.push_back( static_cast<char>( toupper( static_cast<unsigned char>( c ) ) ) );
    }
    return upper == "HTTP://";
}

std::string NameText( CertificateName const& name ) {
    try {
        return name.MakeString()->GetString();
    } catch ( ... ) {
        return "[unreadable name]";
    }
}

void AddCertificatesToStore( X509_STORE* store,
                             OwnedVector<Certificate> const& certificates,
                             bool isRootStore ) {
    std::string kind = isRootStore ? "root" : "intermediate";
    for ( std::size_t i = 0; i < certificates.size(); ++i ) {
        Certificate* certificate = &certificates[i];
        auto* openSSL = dynamic_cast<OpenSSLCertificate*>( certificate );
        if ( openSSL == nullptr ) {
            KORVEL_LOG(
                0, "Error adding trusted " << kind << " certificate: Not an OpenSSL certificate" );
            continue;
        }
        if ( !isRootStore && certificate->GetSubject().Equals( certificate->GetIssuer() ) ) {
            KORVEL_LOG( 10, "Skipping root certificate in non-root certificate store" );
            continue;
        }
        if ( X509_STORE_add_cert( store, openSSL->GetX509() ) != 1 ) {
            unsigned long error = ERR_peek_last_error();
            if ( ERR_GET_REASON( error ) == X509_R_CERT_ALREADY_IN_HASH_TABLE ) {
                KORVEL_LOG( 60, "Skipping duplicate " << kind << " certificate: "
                                                      << OpenSSLErrors::GetErrorString() );
            } else {
                KORVEL_LOG( 0, "Error adding "
                                   << kind << " certificate: " << OpenSSLErrors::GetErrorString() );
            }
        }
        KORVEL_LOG( 90,
                    "Added " << kind << " certificate: " << NameText( certificate->GetSubject() ) );
    }
}

void AddCRLToStore( X509_STORE* store, OpenSSLCRL const& crl ) {
    if ( X509_STORE_add_crl( store, crl.GetCRL() ) != 1 ) {
        unsigned long error = ERR_peek_last_error();
        if ( ERR_GET_REASON( error ) == X509_R_CERT_ALREADY_IN_HASH_TABLE ) {
            KORVEL_LOG( 60, "Skipping duplicate CRL: " << OpenSSLErrors::GetErrorString() );
        } else {
            KORVEL_LOG( 0, "Error adding CRL: " << OpenSSLErrors::GetErrorString() );
        }
    }
    KORVEL_LOG( 90, "Added CRL: " << NameText( crl.GetIssuer() ) );
}

// Authorisation headers never reach the log, whichever way they travel.
bool IsAuthorizationHeader( std::string const& line ) {
    static char const* const names[] = { "authorization:", "proxy-authorization:" };
    for ( char const* name : names ) {
        std::string prefix = line.substr( 0, std::char_traits<char>::length( name ) );
        if ( EqualIgnoringCase( prefix, name ) ) {
            return true;
        }
    }
    return false;
}

}  // namespace

// Records the chain OpenSSL built and whether every step passed; OpenSSL's verdict stands.
class Curl::CurlSSLVerifyCallback : public OpenSSLVerifyCertCallback {
public:
    bool IsCertValid( bool preverified, X509_STORE_CTX* context ) override {
        // OpenSSL calls from the top of the chain down to the leaf; the top starts a new check.
        STACK_OF( X509 )* chain = X509_STORE_CTX_get0_chain( context );
        int depth = X509_STORE_CTX_get_error_depth( context );
        if ( chain == nullptr || depth + 1 >= sk_X509_num( chain ) ) {
            m_verified = true;
        }
        if ( !preverified ) {
            m_verified = false;
        }
        OpenSSLCertificateChainValidationContext validation( context );
        m_chain.reset( validation.GetChain().NewClone() );
        return preverified;
    }

    std::unique_ptr<CertificateChain> m_chain;
    bool m_verified = false;
};

struct Curl::Trampolines {
    static std::size_t Header( char* data, std::size_t size, std::size_t count, void* user ) {
        return static_cast<Curl*>( user )->HeaderCallback( data, size * count );
    }

    static std::size_t Data( char* data, std::size_t size, std::size_t count, void* user ) {
        return static_cast<Curl*>( user )->DataCallback( data, size * count );
    }

    static int Progress(
        void* user, curl_off_t downloadTotal, curl_off_t downloadNow, curl_off_t, curl_off_t ) {
        return static_cast<Curl*>( user )->ProgressCallback( static_cast<double>( downloadTotal ),
                                                             static_cast<double>( downloadNow ) );
    }

    static int Verbose( CURL*, curl_infotype type, char* data, std::size_t size, void* user ) {
        return static_cast<Curl*>( user )->VerboseCallback( type, data, size );
    }

    static curl_socket_t OpenSocket( void* user, curlsocktype, curl_sockaddr* address ) {
        return static_cast<Curl*>( user )->OpenSocketCallback( address );
    }

    static CURLcode SSL( CURL*, void* sslContext, void* user ) {
        return static_cast<CURLcode>(
            static_cast<Curl*>( user )->SSLContextCallback( sslContext ) );
    }
};

Curl::Curl( std::string url,
            RequestMode requestMode,
            Potential<ClientAuthentication> const& auth,
            AppConfig const& config,
            ProxyMode proxyMode )
    : m_url( std::move( url ) ),
      m_requestMode( requestMode ),
      m_auth( auth ),
      m_verifyCallback( std::make_unique<CurlSSLVerifyCallback>() ) {
    m_errorBuffer[0] = 0;
    m_handle = curl_easy_init();
    if ( m_handle == nullptr ) {
        KORVEL_LOG( 0, "Error initializing curl!" );
        return;
    }
    if ( m_url.find( ' ' ) != std::string::npos ) {
        std::string escaped;
        for ( char c : m_url ) {
            escaped += c == ' ' ? std::string( "%20" ) : std::string( 1, c );
        }
        m_url = escaped;
    }
    m_loggedURL = CurlHelper::RemoveUserInfo( m_url );
    curl_easy_setopt( m_handle, CURLOPT_URL, m_url.c_str() );
    if ( !g_userAgent.empty() ) {
        curl_easy_setopt( m_handle, CURLOPT_USERAGENT, g_userAgent.c_str() );
    }
    if ( std::uint32_t cap = g_maxDownloadBytesPerSecond.load(); cap != 0 ) {
        curl_easy_setopt( m_handle, CURLOPT_MAX_RECV_SPEED_LARGE, static_cast<curl_off_t>( cap ) );
    }
    AppendToCurlList( m_resolveList, std::string( kLoopbackHostName ) + ":443:127.0.0.1" );
    AppendToCurlList( m_resolveList, std::string( kLoopbackHostName ) + ":80:127.0.0.1" );
    curl_easy_setopt( m_handle, CURLOPT_RESOLVE, m_resolveList.Get() );

    if ( m_requestMode == REQUEST_HEAD ) {
        curl_easy_setopt( m_handle, CURLOPT_NOBODY, 1L );
    } else if ( m_requestMode == REQUEST_GET ) {
        curl_easy_setopt( m_handle, CURLOPT_NOPROGRESS, 0L );
        curl_easy_setopt( m_handle, CURLOPT_XFERINFODATA, this );
        curl_easy_setopt( m_handle, CURLOPT_XFERINFOFUNCTION, &Trampolines::Progress );
    } else {
        KORVEL_LOG( 0, "Unknown request mode: " << static_cast<int>( m_requestMode ) );
        KORVEL_ASSERT( false );
    }
    curl_easy_setopt( m_handle, CURLOPT_FOLLOWLOCATION, 1L );
    curl_easy_setopt( m_handle, CURLOPT_MAXREDIRS, kMaxRedirects );
    curl_easy_setopt( m_handle, CURLOPT_PROTOCOLS_STR, kAllowedProtocols );
    curl_easy_setopt( m_handle, CURLOPT_REDIR_PROTOCOLS_STR, kAllowedRedirectProtocols );
    curl_easy_setopt( m_handle, CURLOPT_ERRORBUFFER, m_errorBuffer );
    if ( PrivateTargets::IsRefusing() ) {
        curl_easy_setopt( m_handle, CURLOPT_OPENSOCKETDATA, this );
        curl_easy_setopt( m_handle, CURLOPT_OPENSOCKETFUNCTION, &Trampolines::OpenSocket );
    }
    if ( GetDynamicLogThreshold() > 40 ) {
        curl_easy_setopt( m_handle, CURLOPT_VERBOSE, 1L );
        curl_easy_setopt( m_handle, CURLOPT_DEBUGDATA, this );
        curl_easy_setopt( m_handle, CURLOPT_DEBUGFUNCTION, &Trampolines::Verbose );
    }
    if ( m_auth.Exists() ) {
        ClientAuthentication const& credentials = m_auth.Get();
        if ( credentials.kind == ClientAuthentication::kUserAndPass ) {
            KORVEL_LOG( 40,
                        "Setting up authentication with user: " << credentials.userAndPass.user );
            curl_easy_setopt( m_handle, CURLOPT_USERNAME, credentials.userAndPass.user.c_str() );
            {
                ProtectedString password( credentials.userAndPass.password );
                curl_easy_setopt( m_handle, CURLOPT_PASSWORD, password.GetUnsafeString().c_str() );
            }
            // Basic sends the password in the clear; over plain http only the schemes that do
            // not are offered, unless the settings allow it.
            if ( IsHTTPURL( m_url ) && !config.GetBoolOr( "AllowBasicAuthOverHTTP", false ) ) {
                curl_easy_setopt( m_handle, CURLOPT_HTTPAUTH, CURLAUTH_ANYSAFE );
            }
        } else if ( credentials.kind == ClientAuthentication::kClientCertificate ) {
            KORVEL_ASSERT( m_auth.Get().certificateAuth.identity );
            KORVEL_LOG( 40, "Setting up client certificate authentication" );
            m_identityManager = std::make_unique<OpenSSLIdentityManager>( true );
            m_identityManager->SetIdentitySelector( std::make_shared<OpenSSLFixedIdentitySelector>(
                *credentials.certificateAuth.identity ) );
        }
    }
    if ( config.GetBoolOr( "ForceIPV6", false ) ) {
        curl_easy_setopt( m_handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6 );
    } else if ( config.GetBoolOr( "ForceIPV4", true ) ) {
        curl_easy_setopt( m_handle, CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4 );
    }
    InitProxySettings( proxyMode, config );
    InitCertificateSettings( config );
    InitSSLOptions( config );
    InitTimeoutSettings( config, requestMode );
    InitTransferLimits( config );
    if ( curl_easy_setopt( m_handle, CURLOPT_SSL_CTX_DATA, this ) != CURLE_OK ) {
        throw DetailedException( "Failed to set CURLOPT_SSL_CTX_DATA" );
    }
    if ( curl_easy_setopt( m_handle, CURLOPT_SSL_CTX_FUNCTION, &Trampolines::SSL ) != CURLE_OK ) {
        throw DetailedException( "Failed to set CURLOPT_SSL_CTX_FUNCTION" );
    }
    curl_easy_setopt( m_handle, CURLOPT_HEADERDATA, this );
    curl_easy_setopt( m_handle, CURLOPT_HEADERFUNCTION, &Trampolines::Header );
    AddRequestHeader( "Cache-Control", "no-cache" );
}

Curl::~Curl() {
    if ( m_handle != nullptr ) {
        curl_easy_cleanup( m_handle );
    }
}

bool Curl::Fetch() {
    if ( m_requestHeaders.Get() != nullptr ) {
        curl_easy_setopt( m_handle, CURLOPT_HTTPHEADER, m_requestHeaders.Get() );
    }
    CURLcode result = curl_easy_perform( m_handle );
    if ( result == CURLE_OK ) {
        long code = 0;
        CURLcode infoResult = curl_easy_getinfo( m_handle, CURLINFO_RESPONSE_CODE, &code );
        if ( infoResult != CURLE_OK ) {
            KORVEL_LOG( 10,
                        "Error fetching HTTP response code: " << curl_easy_strerror( infoResult ) );
        } else {
            m_responseCode = code;
        }
        KORVEL_LOG( 40, "Curl response: HTTP " << m_responseCode );
    }
    if ( m_dataSink.Exists() ) {
        m_dataSink.Get().End();
    }
    if ( m_callbackFailure ) {
        std::exception_ptr failure = std::exchange( m_callbackFailure, nullptr );
        std::rethrow_exception( failure );
    }
    if ( result != CURLE_OK ) {
        char const* text = curl_easy_strerror( result );
        m_lastError = std::string( text == nullptr ? "" : text ) + " (error code " +
                      std::to_string( static_cast<int>( result ) ) + ")" + ": " + m_errorBuffer;
        KORVEL_LOG( 10, "Curl error: " << m_lastError );
        return false;
    }
    KORVEL_LOG( 40, "Curl fetch completed without errors" );
    return CurlHelper::IsHTTPSuccess( static_cast<int>( m_responseCode ) );
}

void Curl::SetDataSink( OctetSink& sink ) {
    m_dataSink = OptionalRef<OctetSink>( sink );
    curl_easy_setopt( m_handle, CURLOPT_WRITEDATA, this );
    curl_easy_setopt( m_handle, CURLOPT_WRITEFUNCTION, &Trampolines::Data );
}

void Curl::AddRequestHeader( std::string const& name, std::string const& value ) {
    AppendToCurlList( m_requestHeaders, name + ": " + value );
}

void Curl::AddCRL( OpenSSLCRL const& crl ) {
    m_crls.push_back( crl.Clone() );
}

std::unique_ptr<CertificateChain> Curl::GetRemoteCertificateChain() const {
    if ( !m_verifyCallback->m_chain ) {
        return nullptr;
    }
    return std::unique_ptr<CertificateChain>( m_verifyCallback->m_chain->NewClone() );
}

bool Curl::IsRemoteCertificateChainVerified() const {
    return m_verifyCallback->m_chain && m_verifyCallback->m_verified;
}

void Curl::AddLoopbackAliasForTesting( std::string const& host, std::uint16_t port ) {
    AppendToCurlList( m_resolveList, host + ":" + std::to_string( port ) + ":127.0.0.1" );
    curl_easy_setopt( m_handle, CURLOPT_RESOLVE, m_resolveList.Get() );
}

void Curl::SetUserAgent( std::string const& userAgent ) {
    g_userAgent = userAgent;
}

void Curl::SetMaxDownloadBytesPerSecond( std::uint32_t bytesPerSecond ) {
    g_maxDownloadBytesPerSecond = bytesPerSecond;
}

int Curl::SSLVerifyModeForURL( std::string const& url, std::string const& trustedHostList ) {
    std::string upper;
    upper.reserve( url.size() );
    for ( char c : url ) {
        upper.push_back( static_cast<char>( toupper( static_cast<unsigned char>( c ) ) ) );
    }
    if ( upper.compare( 0, 8, "HTTPS://" ) != 0 ) {
        return 0;
    }
    // Only hosts named exactly are exempt: loopback names and patterns are verified like any other.
    return CurlHelper::URLHostIsListed( upper, trustedHostList ) ? 2 : 1;
}

void Curl::InitProxySettings( ProxyMode mode, AppConfig const& config ) {
    if ( mode == PROXY_BYPASS ) {
        KORVEL_LOG( 40, "Direct connection (proxy automatically bypassed)" );
        return;
    }
    ProxySettings proxy( config );
    if ( proxy.GetType() == ProxySettings::PROXY_UNKNOWN ) {
        KORVEL_LOG( 10, "Unidentified proxy type specified." );
        return;
    }
    if ( proxy.GetHost().empty() || proxy.GetType() == ProxySettings::PROXY_NONE ) {
        KORVEL_LOG( 40, "Direct connection (No proxy settings)" );
        return;
    }
    std::string bypass;
    for ( auto const& entry : proxy.GetBypassProxyList() ) {
        bypass += ( bypass.empty() ? "" : "," ) + entry;
    }
    KORVEL_LOG( 40, "Bypass proxy host list:" << bypass );
    if ( CurlHelper::URLMatchesHostList( m_url, proxy.GetBypassProxyList() ) ) {
        KORVEL_LOG( 30, "Bypass proxy host list matched. Skipping proxy settings" );
        return;
    }
    ZeroingBasicString<char> credentials;
    for ( char c : proxy.GetUser() ) {
        credentials.push_back( c );
    }
    credentials.push_back( ':' );
    for ( char c : proxy.GetPass() ) {
        credentials.push_back( c );
    }
    std::string masked = proxy.GetUser() + ":" + std::string( proxy.GetPass().size(), '*' );
    if ( proxy.GetType() == ProxySettings::PROXY_NTLM ) {
        curl_easy_setopt( m_handle, CURLOPT_PROXYAUTH, CURLAUTH_NTLM );
        KORVEL_LOG( 40, "CURLOPT_PROXYAUTH=CURLAUTH_NTLM" );
        curl_easy_setopt( m_handle, CURLOPT_PROXYTYPE, CURLPROXY_HTTP );
        KORVEL_LOG( 40, "CURLOPT_PROXYTYPE=CURLPROXY_HTTP" );
        curl_easy_setopt( m_handle, CURLOPT_PROXY, proxy.GetHost().c_str() );
        KORVEL_LOG( 40, "CURLOPT_PROXY=" << proxy.GetHost() );
        curl_easy_setopt( m_handle, CURLOPT_PROXYPORT, static_cast<long>( proxy.GetPort() ) );
        KORVEL_LOG( 40, "CURLOPT_PROXYPORT=" << proxy.GetPort() );
        if ( !proxy.GetUser().empty() ) {
            curl_easy_setopt( m_handle, CURLOPT_PROXYUSERPWD, credentials.c_str() );
            KORVEL_LOG( 40, "CURLOPT_PROXYUSERPWD=" << masked );
        } else {
            curl_easy_setopt( m_handle, CURLOPT_PROXYUSERPWD, ":" );
            KORVEL_LOG( 40, "CURLOPT_PROXYUSERPWD=(Korvel service user account)" );
        }
        return;
    }
    // clang-format off
    KORVEL_ASSERT( proxy.GetType() == ProxySettings::PROXY_NTLM || proxy.GetType() == ProxySettings::PROXY_BASIC );
    // clang-format on
    curl_easy_setopt( m_handle, CURLOPT_PROXY, proxy.GetHost().c_str() );
    KORVEL_LOG( 40, "CURLOPT_PROXY=" << proxy.GetHost() );
    curl_easy_setopt( m_handle, CURLOPT_PROXYPORT, static_cast<long>( proxy.GetPort() ) );
    KORVEL_LOG( 40, "CURLOPT_PROXYPORT=" << proxy.GetPort() );
    curl_easy_setopt( m_handle, CURLOPT_PROXYAUTH, CURLAUTH_BASIC );
    KORVEL_LOG( 40, "CURLOPT_PROXYAUTH=CURLAUTH_BASIC" );
    if ( !proxy.GetUser().empty() ) {
        curl_easy_setopt( m_handle, CURLOPT_PROXYUSERPWD, credentials.c_str() );
        KORVEL_LOG( 40, "CURLOPT_PROXYUSERPWD=" << masked );
    } else {
        curl_easy_setopt( m_handle, CURLOPT_PROXYUSERPWD, "" );
        KORVEL_LOG( 40, "CURLOPT_PROXYUSERPWD=" );
    }
}

void Curl::InitCertificateSettings( AppConfig const& config ) {
    std::string trustedHosts = config.GetStringOr( "TrustedHostList", "" );
    KORVEL_LOG( 40, "Trusted host list: " << ( trustedHosts.empty() ? "Not set" : trustedHosts ) );
    std::string authorityPath = config.GetStringOr( "TrustedCertPath", "" );
    KORVEL_LOG( 40,
                "Cert authority path: " << ( authorityPath.empty() ? "Not set" : authorityPath ) );
    if ( !authorityPath.empty() ) {
        curl_easy_setopt( m_handle, CURLOPT_CAINFO, authorityPath.c_str() );
    }
    m_sslVerifyMode = SSLVerifyModeForURL( m_url, trustedHosts );
    if ( m_sslVerifyMode == 2 ) {
        KORVEL_LOG( 40, "Requested URI is on Trusted Host List, disabling SSL verification." );
        curl_easy_setopt( m_handle, CURLOPT_SSL_VERIFYHOST, 0L );
        curl_easy_setopt( m_handle, CURLOPT_SSL_VERIFYPEER, 0L );
        // The exemption covers the named host only: a redirect elsewhere would go unverified.
        curl_easy_setopt( m_handle, CURLOPT_FOLLOWLOCATION, 0L );
        return;
    }
    if ( m_sslVerifyMode == 1 ) {
        KORVEL_LOG( 40, "Requested URI is not a known Trusted Host. Requiring SSL verification." );
    }
    curl_easy_setopt( m_handle, CURLOPT_SSL_VERIFYHOST, 2L );
    curl_easy_setopt( m_handle, CURLOPT_SSL_VERIFYPEER, 1L );
}

void Curl::InitSSLOptions( AppConfig const& config ) {
    std::string ciphers = config.GetStringOr( "SSLCipherSuite", kDefaultSSLCipherSuite );
    curl_easy_setopt( m_handle, CURLOPT_SSL_CIPHER_LIST, ciphers.c_str() );
    curl_easy_setopt( m_handle, CURLOPT_PROXY_SSL_CIPHER_LIST, ciphers.c_str() );
}

void Curl::InitTimeoutSettings( AppConfig const& config, RequestMode mode ) {
    curl_easy_setopt( m_handle, CURLOPT_CONNECTTIMEOUT,
                      static_cast<long>( config.GetNumericOr( "ConnectTimeout", 300 ) ) );
    if ( mode == REQUEST_HEAD ) {
        curl_easy_setopt( m_handle, CURLOPT_TIMEOUT,
                          static_cast<long>( config.GetNumericOr( "DownloadTimeoutHEAD", 300 ) ) );
    } else if ( mode == REQUEST_GET ) {
        curl_easy_setopt( m_handle, CURLOPT_TIMEOUT,
                          static_cast<long>( config.GetNumericOr( "DownloadTimeout", 86400 ) ) );
    }
}

void Curl::InitTransferLimits( AppConfig const& config ) {
    // A transfer slower than the limit for the whole window is ended, so a stalled server costs
    // minutes, not the day of the whole-transfer time-out.
    curl_easy_setopt( m_handle, CURLOPT_LOW_SPEED_LIMIT,
                      static_cast<long>( config.GetNumericOr( "LowSpeedLimit", 1 ) ) );
    curl_easy_setopt( m_handle, CURLOPT_LOW_SPEED_TIME,
                      static_cast<long>( config.GetNumericOr( "LowSpeedTime", 300 ) ) );
}

std::size_t Curl::HeaderCallback( char const* data, std::size_t length ) {
    try {
        m_responseHeaders.AddHeaderRaw( TrimWhiteSpace( std::string( data, length ) ) );
        return length;
    } catch ( ... ) {
        m_callbackFailure = std::current_exception();
        return 0;
    }
}

std::size_t Curl::DataCallback( char const* data, std::size_t length ) {
    try {
        auto const* begin = reinterpret_cast<std::uint8_t const*>( data );
        m_dataSink.Get().Write( Range<std::uint8_t const*>( begin, begin + length ) );
        return length;
    } catch ( ... ) {
        m_callbackFailure = std::current_exception();
        return 0;
    }
}

int Curl::ProgressCallback( double total, double now ) {
    try {
        for ( auto& listener : m_progressCallbacks ) {
            listener( total, now );
        }
        return 0;
    } catch ( ... ) {
        m_callbackFailure = std::current_exception();
        return 1;
    }
}

int Curl::VerboseCallback( int type, char const* data, std::size_t size ) {
    try {
        if ( type == CURLINFO_TEXT ) {
            KORVEL_LOG( 40, "Curl: Info -- " << TrimWhiteSpace( std::string( data, size ) ) );
        } else if ( type == CURLINFO_HEADER_IN ) {
            std::string line = TrimWhiteSpace( std::string( data, size ) );
            if ( !IsAuthorizationHeader( line ) ) {
                KORVEL_LOG( 40, "Curl: Receive header -- " << line );
            }
        } else if ( type == CURLINFO_HEADER_OUT ) {
            KORVEL_LOG( 60, "Curl: Send header" );
        }
    } catch ( ... ) {
    }
    return 0;
}

int Curl::SSLContextCallback( void* sslContext ) {
    if ( sslContext == nullptr ) {
        KORVEL_LOG( 0, "Error: SSL context is null." );
        return CURLE_BAD_FUNCTION_ARGUMENT;
    }
    try {
        auto* context = static_cast<SSL_CTX*>( sslContext );
        if ( m_sslVerifyMode != 2 ) {
            m_verifyCallback->Install( context, SSL_VERIFY_PEER );
        }
        X509_STORE* store = SSL_CTX_get_cert_store( context );
        bool listsLoaded = false;
        if ( m_externalCertStore.Exists() ) {
            AddCertificatesToStore( store, m_externalCertStore.Get().GetRootCertificates(), true );
            AddCertificatesToStore( store, m_externalCertStore.Get().GetIntermediateCertificates(),
                                    false );
            OwnedVector<OpenSSLCRL> lists = m_externalCertStore.Get().GetCRLs();
            for ( std::size_t i = 0; i < lists.size(); ++i ) {
                AddCRLToStore( store, lists[i] );
                listsLoaded = true;
            }
        }
        for ( auto const& crl : m_crls ) {
            AddCRLToStore( store, *crl );
            listsLoaded = true;
        }
        // Lists in the store take effect only with the checks switched on.
        if ( listsLoaded ) {
            X509_STORE_set_flags( store, X509_V_FLAG_CRL_CHECK | X509_V_FLAG_CRL_CHECK_ALL );
        }
        if ( m_identityManager ) {
            SSL_CTX_set_cert_cb( context, &OpenSSLIdentityManager::SelectCertificateCallback,
                                 m_identityManager.get() );
        }
        return CURLE_OK;
    } catch ( ... ) {
        m_callbackFailure = std::current_exception();
        return CURLE_ABORTED_BY_CALLBACK;
    }
}

int Curl::OpenSocketCallback( void* curlAddress ) {
    curl_sockaddr* const address = static_cast<curl_sockaddr*>( curlAddress );
    char* effective = nullptr;
    curl_easy_getinfo( m_handle, CURLINFO_EFFECTIVE_URL, &effective );
    std::string const host = HostOfURL( effective != nullptr ? effective : "" );
    if ( !PrivateTargets::MayConnect( host, &address->addr ) ) {
        KORVEL_LOG( 0, "Refused connection to a private address for host " << host );
        return CURL_SOCKET_BAD;
    }
    return ::socket( address->family, address->socktype | SOCK_CLOEXEC, address->protocol );
}
