// Curl.h - one libcurl transfer of one URL, configured from the settings store.

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Download/CurlHelper.h"
#include "Download/FetchAuthentication.h"
#include "Foundation/OptionalRef.h"
#include "Foundation/Potential.h"
#include "HTTP/HTTPHeaders.h"

class AppConfig;
class CertificateChain;
class ExternalCertificateStore;
class OctetSink;
class OpenSSLCRL;
class OpenSSLIdentityManager;

// Configured completely by its constructor; owners then attach a sink, headers, revocation lists
// and listeners and call Fetch once. All callbacks run on the thread that calls Fetch; an
// exception raised in one stops the transfer and is rethrown by Fetch once libcurl has returned.
// The object is never copied or moved: libcurl keeps pointers into it.
class Curl {
public:
    enum RequestMode { REQUEST_HEAD = 0, REQUEST_GET = 1 };

    enum ProxyMode { PROXY_FROM_SETTINGS = 0, PROXY_BYPASS = 1 };

    class CurlSSLVerifyCallback;

    Curl( std::string url,
          RequestMode requestMode,
          Potential<ClientAuthentication> const& auth,
          AppConfig const& config,
          ProxyMode proxyMode );
    virtual ~Curl();

    Curl( Curl const& ) = delete;
    Curl& operator=( Curl const& ) = delete;

    // True when libcurl succeeded and the HTTP status is 2xx.
    virtual bool Fetch();

    void SetDataSink( OctetSink& sink );
    void AddRequestHeader( std::string const& name, std::string const& value );
    void AddCRL( OpenSSLCRL const& crl );
    // The server's chain as OpenSSL built it in the last verification; empty when none.
    std::unique_ptr<CertificateChain> GetRemoteCertificateChain() const;
    // True when every certificate of the recorded chain passed OpenSSL's checks.
    bool IsRemoteCertificateChainVerified() const;
    void AddLoopbackAliasForTesting( std::string const& host, std::uint16_t port );

    static void SetUserAgent( std::string const& userAgent );
    static void SetMaxDownloadBytesPerSecond( std::uint32_t bytesPerSecond );
    // 0 plain http, 1 verified https, 2 https to a trusted host that is not verified.
    static int SSLVerifyModeForURL( std::string const& url, std::string const& trustedHostList );

    long m_responseCode = 1;
    HTTPHeaders m_responseHeaders;
    std::vector<std::function<void( double total, double now )>> m_progressCallbacks;
    std::string m_lastError;
    OptionalRef<ExternalCertificateStore> m_externalCertStore;

private:
    // The static functions libcurl calls; each forwards to the member of the same role.
    struct Trampolines;
    friend struct Trampolines;

    void InitProxySettings( ProxyMode mode, AppConfig const& config );
    void InitCertificateSettings( AppConfig const& config );
    void InitSSLOptions( AppConfig const& config );
    void InitTimeoutSettings( AppConfig const& config, RequestMode mode );
    void InitTransferLimits( AppConfig const& config );

    std::size_t HeaderCallback( char const* data, std::size_t length );
    std::size_t DataCallback( char const* data, std::size_t length );
    int ProgressCallback( double total, double now );
    int VerboseCallback( int type, char const* data, std::size_t size );
    int SSLContextCallback( void* sslContext );
    // Opens the socket of a connection unless the private-target policy refuses its address
    // for the host being fetched (after a redirect, the redirect's host).
    int OpenSocketCallback( void* curlAddress );

    void* m_handle = nullptr;  // the libcurl easy handle
    std::string m_url;
    // m_url without user information, for logs and records.
    std::string m_loggedURL;
    RequestMode m_requestMode;
    Potential<ClientAuthentication> m_auth;
    Owned<curl_slist*, DisposeBycurl_slist_free_all> m_requestHeaders;
    Owned<curl_slist*, DisposeBycurl_slist_free_all> m_resolveList;
    char m_errorBuffer[256];
    OptionalRef<OctetSink> m_dataSink;
    int m_sslVerifyMode = 0;
    std::unique_ptr<CurlSSLVerifyCallback> m_verifyCallback;
    std::unique_ptr<OpenSSLIdentityManager> m_identityManager;
    std::vector<std::unique_ptr<OpenSSLCRL>> m_crls;
    // The first exception raised inside a callback, rethrown by Fetch.
    std::exception_ptr m_callbackFailure;
};
