// URLAuthMap.h - fetch credentials kept by URL, answered for the most specific covering entry.

#pragma once

#include <map>
#include <string>
#include <vector>

#include "Config/AppConfig.h"
#include "Download/FetchAuthentication.h"
#include "Foundation/Potential.h"
#include "XML/SimpleURL.h"

class SSLIdentity;

// Entries are ordered by their URL text byte for byte; a lookup answers the longest entry whose
// scheme and host (case ignored), port, query, fragment and path prefix cover the URL. Nothing
// here throws for bad input: a refused entry or lookup is a level-10 log line.
class URLAuthMap {
public:
    URLAuthMap() = default;
    // Each map holds "URL" and either "User" with a protected "Pass", or "Certificate" with a
    // protected "PrivateKey" (unencrypted).
    explicit URLAuthMap( std::vector<std::map<std::string, AppConfigValue>> const& entries );

    void AddEntry( std::string const& url, ClientAuthentication const& credentials );
    void AddEntry( std::string const& url,
                   std::string const& user,
                   ProtectedString const& password );
    void AddEntry( std::string const& url, SSLIdentity const& identity );

    Potential<ClientAuthentication> Lookup( std::string const& url ) const;

private:
    std::map<SimpleURL, ClientAuthentication> m_entries;
};
