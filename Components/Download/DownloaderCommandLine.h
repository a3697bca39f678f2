// DownloaderCommandLine.h - the downloader program's command line and the server settings it
// reads.

#pragma once

#include <set>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"

// A command line the downloader program refuses; the message says why, never with the URL.
class InvalidDownloaderCommandLine : public DetailedException {
public:
    explicit InvalidDownloaderCommandLine( std::string const& reason )
        : DetailedException( "InvalidDownloaderCommandLine: " + reason ) {}
};

// One download as the server asks for it: `download <progress file> <url> <hash|0> <upload hosts
// file> [private-hosts=<hosts>]`, every argument percent-encoded so that none holds a blank or a
// quote; the hosts are joined by ",".
struct DownloaderCommand {
    std::string progressFile;
    std::string url;
    // "0" when the server knows no content hash.
    std::string hash;
    std::string uploadHostsFile;
    // A fetch for agents' requests: private addresses are refused except for these hosts.
    bool refusePrivateTargets = false;
    std::set<std::string> privateHostsAllowed;
};

// The arguments after the program's name, decoded. Throws InvalidDownloaderCommandLine for
// another count or verb, a bad percent escape, a decoded NUL, an empty URL or path, or a hash
// other than "0" and 64 hexadecimal digits.
DownloaderCommand ParseDownloaderCommandLine( std::vector<std::string> const& arguments );

// The value of "TrustedHostList" in the settings database at path, opened read-only; "" when it
// is missing or deleted. Throws when the database cannot be read.
std::string ReadTrustedHostList( std::string const& settingsPath );
