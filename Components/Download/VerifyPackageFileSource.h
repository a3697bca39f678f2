// VerifyPackageFileSource.h - whether a package file may be fetched from a URL or UNC path.

#pragma once

#include <string>

class Network;
class StopInterface;

// URLs pass with the schemes the fetcher serves (http, https, ftp, ftps); UNC paths pass when
// they name a plain remote server, which is then written as its resolved address in the location.
// With allowLocalUNC a UNC path passes unresolved. Resolution failures are thrown.
bool VerifyPackageFileSource( Network& network,
                              StopInterface& stop,
                              std::string& location,
                              bool allowLocalUNC );
