// FetchableFile.h - the source of one download, a remote URL or a UNC path, and the factory that
// chooses between them.

#pragma once

#include <memory>
#include <string>

#include "Download/Curl.h"
#include "Foundation/OptionalRef.h"
#include "Foundation/Potential.h"
#include "HTTP/HTTPHeaders.h"
#include "Runtime/AbsoluteTime.h"

class AppConfig;
class CRLDatabase;
class ExternalCertificateStore;
class ProgressFile;

// Copies one source to the destination path, reporting into a progress file.
class FetchableFile {
public:
    explicit FetchableFile( std::string const& destination ) : m_path( destination ) {}

    virtual ~FetchableFile() = default;

    // The zero AbsoluteTime when not known.
    virtual AbsoluteTime SourceLastModifiedTime() = 0;
    // True when the destination holds the source's content.
    virtual bool Fetch( ProgressFile& progress ) = 0;

protected:
    std::string m_path;
};

class FetchableFileFactory {
public:
    FetchableFileFactory( CRLDatabase& crlDatabase,
                          OptionalRef<ExternalCertificateStore> externalCertStore,
                          bool enableFolderProgress );
    virtual ~FetchableFileFactory() = default;

    // A UNC file for a text that begins with two slashes or two backslashes, else a remote file.
    virtual std::unique_ptr<FetchableFile> Make( std::string const& source,
                                                 std::string const& destination,
                                                 Potential<ClientAuthentication> const& auth,
                                                 AppConfig const& config,
                                                 bool bypassProxy );

private:
    CRLDatabase& m_crlDatabase;
    OptionalRef<ExternalCertificateStore> m_externalCertStore;
    bool m_enableFolderProgress;
};

// A URL fetched over libcurl. Its constructor asks for the headers, and when the server's chain
// verified, fetches the revocation lists the chain names and asks again with them loaded.
class RemoteFetchableFile : public FetchableFile {
public:
    RemoteFetchableFile( AppConfig const& config,
                         CRLDatabase& crlDatabase,
                         std::string const& url,
                         std::string const& destination,
                         Potential<ClientAuthentication> const& auth,
                         OptionalRef<ExternalCertificateStore> externalCertStore,
                         bool bypassProxy );

    AbsoluteTime SourceLastModifiedTime() override;
    bool Fetch( ProgressFile& progress ) override;

    std::unique_ptr<Curl> MakeCurl( Curl::RequestMode mode );

private:
    // Returns the transfer, so its chain can be read.
    std::unique_ptr<Curl> FetchHead();

    AppConfig const& m_config;
    CRLDatabase& m_crlDatabase;
    std::string m_url;
    // m_url without user information, for logs.
    std::string m_loggedURL;
    Potential<ClientAuthentication> m_auth;
    HTTPHeaders m_headHeaders;
    OptionalRef<ExternalCertificateStore> m_externalCertStore;
    int m_headStatus = 1;
    bool m_skipCRLCheck = false;
    Curl::ProxyMode m_proxyMode = Curl::PROXY_FROM_SETTINGS;
};
