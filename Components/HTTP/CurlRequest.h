// CurlRequest.h - one HTTP or HTTPS GET or POST at a time over libcurl, answered in an
// HTTPResponse.

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Exceptions.h"
#include "HTTP/HTTPHeaders.h"
#include "HTTP/HTTPResponse.h"

class CurlRequestFailed : public BasicException {};

// A small standalone client: no redirects, proxies or progress. The server is verified as libcurl
// does by default. Settings apply when the next handle is made; a failed request keeps its
// handle, which the next request reuses as it is. Belongs to the thread that uses it.
class CurlRequest {
public:
    CurlRequest();
    ~CurlRequest();

    CurlRequest( CurlRequest const& ) = delete;
    CurlRequest& operator=( CurlRequest const& ) = delete;

    void SetTimeout( unsigned milliseconds ) { m_timeout = milliseconds; }

    void SetConnectionTimeout( unsigned milliseconds ) { m_connectionTimeout = milliseconds; }

    void SetSSLData( std::string const& certificatePath, std::string const& keyPath );
    // Applies only to an existing handle; not remembered.
    void SetVerbose( bool verbose );
    void Initialize();
    void Shutdown();
    // Throw CurlRequestFailed when libcurl fails; the response keeps what arrived.
    HTTPResponse& Get();
    HTTPResponse& Post();

    std::string m_url;
    std::string m_postBody;
    // Not handed to libcurl.
    HTTPHeaders m_requestHeaders;

private:
    HTTPResponse& Perform( bool post );

    void* m_handle = nullptr;  // the libcurl easy handle
    std::uint32_t m_timeout = 5000;
    std::uint32_t m_connectionTimeout = 5000;
    std::string m_certificatePath;
    std::string m_keyPath;
    std::unique_ptr<HTTPResponse> m_response;
};
