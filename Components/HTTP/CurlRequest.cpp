// CurlRequest.cpp - one HTTP or HTTPS GET or POST at a time over libcurl, answered in an
// HTTPResponse.

#include "HTTP/CurlRequest.h"

#include <curl/curl.h>

#include "Foundation/LogStream.h"
#include "HTTP/HTTPRequest.h"

namespace {

std::unique_ptr<HTTPResponse> FreshResponse() {
    return std::make_unique<HTTPResponse>( HTTPRequest(), true );
}

std::size_t BodySink( char* data, std::size_t size, std::size_t count, void* user ) {
    try {
        static_cast<HTTPResponse*>( user )->m_body.append( data, size * count );
        return size * count;
    } catch ( ... ) {
        return 0;  // no exception crosses libcurl; a short count ends the transfer
    }
}

std::size_t HeaderSink( char* data, std::size_t size, std::size_t count, void* user ) {
    try {
        static_cast<HTTPResponse*>( user )->m_headers.AddHeaderRaw(
            std::string( data, size * count ) );
        return size * count;
    } catch ( ... ) {
        return 0;
    }
}

}  // namespace

CurlRequest::CurlRequest() : m_response( FreshResponse() ) {}

CurlRequest::~CurlRequest() {
    Shutdown();
}

void CurlRequest::SetSSLData( std::string const& certificatePath, std::string const& keyPath ) {
    m_certificatePath = certificatePath;
    m_keyPath = keyPath;
}

void CurlRequest::SetVerbose( bool verbose ) {
    if ( m_handle != nullptr ) {
        curl_easy_setopt( m_handle, CURLOPT_VERBOSE, verbose ? 1L : 0L );
    }
}

void CurlRequest::Initialize() {
    if ( m_handle != nullptr ) {
        return;
    }
    m_handle = curl_easy_init();
    if ( m_handle == nullptr ) {
        return;
    }
    curl_easy_setopt( m_handle, CURLOPT_URL, m_url.c_str() );
    curl_easy_setopt( m_handle, CURLOPT_TIMEOUT_MS, static_cast<long>( m_timeout ) );
    curl_easy_setopt( m_handle, CURLOPT_CONNECTTIMEOUT_MS,
                      static_cast<long>( m_connectionTimeout ) );
    curl_easy_setopt( m_handle, CURLOPT_WRITEFUNCTION, &BodySink );
    curl_easy_setopt( m_handle, CURLOPT_WRITEDATA, m_response.get() );
    curl_easy_setopt( m_handle, CURLOPT_HEADERFUNCTION, &HeaderSink );
    curl_easy_setopt( m_handle, CURLOPT_HEADERDATA, m_response.get() );
    if ( !m_certificatePath.empty() && !m_keyPath.empty() ) {
        curl_easy_setopt( m_handle, CURLOPT_SSLCERT, m_certificatePath.c_str() );
        curl_easy_setopt( m_handle, CURLOPT_SSLKEY, m_keyPath.c_str() );
    }
}

void CurlRequest::Shutdown() {
    if ( m_handle != nullptr ) {
        curl_easy_cleanup( m_handle );
        m_handle = nullptr;
    }
}

HTTPResponse& CurlRequest::Get() {
    return Perform( false );
}

HTTPResponse& CurlRequest::Post() {
    return Perform( true );
}

HTTPResponse& CurlRequest::Perform( bool post ) {
    Initialize();
    // The handle writes into the response object, so it is refilled in place, not replaced.
    *m_response = HTTPResponse( HTTPRequest(), true );
    if ( m_handle != nullptr ) {
        if ( post ) {
            curl_easy_setopt( m_handle, CURLOPT_POST, 1L );
            curl_easy_setopt( m_handle, CURLOPT_POSTFIELDS, m_postBody.data() );
            curl_easy_setopt( m_handle, CURLOPT_POSTFIELDSIZE,
                              static_cast<long>( m_postBody.size() ) );
        }
        CURLcode result = curl_easy_perform( m_handle );
        if ( result != CURLE_OK ) {
            KORVEL_LOG(
                40, "CurlRequest curl_easy_perform() failed: " << curl_easy_strerror( result ) );
            throw CurlRequestFailed();
        }
    }
    Shutdown();
    return *m_response;
}
