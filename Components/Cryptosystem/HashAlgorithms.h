// HashAlgorithms.h - which hash algorithm each use takes, and hash names.

#pragma once

#include <string>

#include "Foundation/Exceptions.h"
#include "Runtime/Cryptosystem.h"

class UnknownHashName : public BasicException {};

// SHA-512: signatures and hashes of peer-protocol content.
Crypto::HashAlgorithm GetProtocol314Hash();
// SHA-512: signature files and signed content.
Crypto::HashAlgorithm GetFileSignerHash();
// SHA-256: hashes of file contents and download hash trees.
Crypto::HashAlgorithm GetFileContentHash();
// SHA-512: chunk collections of downloads, also by name ("SHA-512").
Crypto::HashAlgorithm GetChunkCollectionHashAlgorithm();
std::string GetChunkCollectionHashName();

// "sha512", "sha-512", "sha256" or "sha-256" in any ASCII case; else UnknownHashName.
Crypto::HashAlgorithm GetHashAlgorithmFromName( std::string const& name );
