// HashAlgorithms.cpp - which hash algorithm each use takes, and hash names.

#include "Cryptosystem/HashAlgorithms.h"

#include "Foundation/StringHelpers.h"
#include "Protobuf/Crypto.pb.h"

Crypto::HashAlgorithm GetProtocol314Hash() {
    return Crypto::SHA512;
}

Crypto::HashAlgorithm GetFileSignerHash() {
    return Crypto::SHA512;
}

Crypto::HashAlgorithm GetFileContentHash() {
    return Crypto::SHA256;
}

Crypto::HashAlgorithm GetChunkCollectionHashAlgorithm() {
    return Crypto::SHA512;
}

std::string GetChunkCollectionHashName() {
    return "SHA-512";
}

Crypto::HashAlgorithm GetHashAlgorithmFromName( std::string const& name ) {
    struct {
        char const* name;
        Crypto::HashAlgorithm algorithm;
    } const names[] = {
        { "sha512", Crypto::SHA512 },
        { "sha-512", Crypto::SHA512 },
        { "sha256", Crypto::SHA256 },
        { "sha-256", Crypto::SHA256 },
    };

    for ( auto const& entry : names ) {
        if ( EqualIgnoringCase( name, entry.name ) ) {
            return entry.algorithm;
        }
    }
    throw UnknownHashName();
}
