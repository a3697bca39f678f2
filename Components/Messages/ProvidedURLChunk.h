// ProvidedURLChunk.h - the answer to a URL hash: the URL, the download that holds its content and
// the mapping's expiration, unsigned or signed.

#pragma once

#include <cstdint>
#include <string>

#include "Download/DownloadIdentifier.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"

class AuthenticationCreator;
class AuthenticationVerifier;

struct ProvidedURLChunkAPIVersions {
    enum Versions : unsigned {
        // Chunks travel unsigned.
        V0 = 0,
        // Signed, but a signed chunk may lack the chunk ID, so it can be replayed under another
        // URL's hash. Read only where the settings ask for it.
        V1 = 1,
        // Signed with the chunk ID inside the signed part; readers require it.
        V2 = 2,
    };
};

// What the agent uses when its settings name no version of their own and signatures are
// required: the version that binds an answer to its URL.
constexpr ProvidedURLChunkAPIVersions::Versions kDefaultProvidedURLChunkAPIVersion =
    ProvidedURLChunkAPIVersions::V2;

// value when it is 1 or 2; otherwise the default version when fallback (signatures required) is
// set, and 0 when it is not.
ProvidedURLChunkAPIVersions::Versions ParseProvidedURLChunkAPIVersion( unsigned value,
                                                                       bool fallback );

// A URL (or, in some of the server's answers, a status text in its place), the download that holds
// its content, and the expiration of the mapping.
class ProvidedURLChunk {
public:
    ProvidedURLChunk() = default;

    std::string url;
    DownloadIdentifier downloadIdentifier;
    AbsoluteTime expiration;

    friend bool operator==( ProvidedURLChunk const&, ProvidedURLChunk const& ) = default;
};

// The unsigned form: the URL as a 4-octet count and its bytes, the identifier's binary form and the
// expiration as 8 octets of seconds since 1970.
SplitRange<std::uint8_t*> SerializeURLChunkNoSig( SplitRange<std::uint8_t*> out,
                                                  std::string const& url,
                                                  DownloadIdentifier const& identifier,
                                                  AbsoluteTime expiration );
// Reads the unsigned form from the start of bytes; what follows it is ignored.
ProvidedURLChunk ParseURLChunkNoVerify( Range<std::uint8_t const*> bytes );

// The signed form: an authenticated block carrying the chunk as a protocol-buffer message. From
// version 2 on, chunkID (which must be a URL hash, a failed check otherwise) is signed with it.
SplitRange<std::uint8_t*> SerializeURLChunkWithSig(
    SplitRange<std::uint8_t*> out,
    Range<std::uint8_t const*> chunkID,
    std::string const& url,
    DownloadIdentifier const& identifier,
    AbsoluteTime expiration,
    AuthenticationCreator& creator,
    ProvidedURLChunkAPIVersions::Versions version = kDefaultProvidedURLChunkAPIVersion );
// Verifies the block (the verifier's exception passes on) and reads the chunk. A signed chunk ID
// must be a URL hash equal in length and bytes to chunkID, the ID under which the bytes arrived;
// from version 2 on one must be there. Failures throw DetailedException with the fixed texts.
ProvidedURLChunk ParseURLChunkAndVerify(
    Range<std::uint8_t const*> data,
    AuthenticationVerifier& verifier,
    Range<std::uint8_t const*> chunkID,
    ProvidedURLChunkAPIVersions::Versions version = kDefaultProvidedURLChunkAPIVersion );
