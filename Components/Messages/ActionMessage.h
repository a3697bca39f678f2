// ActionMessage.h - signed actions and action stops, their file manifests, codecs and text form,
// and the content hashing of package files.

#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Download/DownloadIdentifier.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/QueryMessage.h"
#include "Messages/SignedPair.h"
#include "Runtime/AbsoluteTime.h"

class FileBufferCache;

// The clear part of an action: the hop budget, outside the signature.
class ActionMessageClear {
public:
    explicit ActionMessageClear( std::uint32_t ttl = 0 ) : ttl( ttl ) {}

    std::uint32_t ttl;

    friend bool operator==( ActionMessageClear const&, ActionMessageClear const& ) = default;
};

// The signed part of an action: its number, the package files it needs, the command with its
// time-out in seconds, and the question whose answer selects the agents that run it.
class ActionMessageSigned {
public:
    // One package file or folder (empty hash). A sharded file is fetched as the chunks that its
    // identifier names; agents refuse entries without it.
    class FileManifest {
    public:
        FileManifest() = default;

        FileManifest( std::string name,
                      std::uint64_t size,
                      std::string hash,
                      DownloadIdentifier downloadIdentifier,
                      bool sharded )
            : name( std::move( name ) ),
              size( size ),
              hash( std::move( hash ) ),
              downloadIdentifier( std::move( downloadIdentifier ) ),
              sharded( sharded ) {}

        std::string name;
        std::uint64_t size = 0;
        std::string hash;
        DownloadIdentifier downloadIdentifier;
        bool sharded = false;

        friend bool operator==( FileManifest const&, FileManifest const& ) = default;
    };

    ActionMessageSigned() = default;
    ActionMessageSigned( std::uint32_t id,
                         std::vector<FileManifest> const& files,
                         std::string const& command,
                         std::uint32_t commandTimeout,
                         QueryMessage const& query );

    std::uint32_t id = 0;
    std::vector<FileManifest> files;
    std::string command;
    std::uint32_t commandTimeout = 0;
    QueryMessage query;

    friend bool operator==( ActionMessageSigned const&, ActionMessageSigned const& ) = default;

    // The lower-case hex SHA-256 of the file's bytes, or "" when the file cannot be opened or
    // does not hold exactly size bytes. progress, when given, hears (bytes hashed, size) after
    // each full piece but the last.
    static std::string HashFileContent( std::string const& path,
                                        unsigned size,
                                        std::function<void( unsigned, unsigned )>* progress );
    // The same through the cache, which is asked to close the file afterwards; read failures
    // propagate, a size the file system cannot tell gives "".
    static std::string HashFileContent(
        FileBufferCache& cache,
        std::string const& path,
        unsigned long size,
        std::function<void( unsigned long, unsigned long )>* progress );
    // The hash of the first size bytes of a file kept as part files folder/0, folder/1, ...
    // A missing or empty part ends the walk with what was read.
    static std::string HashDirectoryContent( std::string const& folder, unsigned size );
    // Writes the first size bytes of such a file to destination, walking the parts as above.
    // Reports nothing: a destination that cannot be opened receives nothing.
    static void CopyDirectoryContent( std::string const& folder,
                                      std::string const& destination,
                                      unsigned size );
    // count bytes as lower-case hex, high half first.
    static std::string MakeHexString( unsigned char const* bytes, unsigned count );
};

class ActionStopMessageClear {
public:
    explicit ActionStopMessageClear( std::uint32_t ttl = 0 ) : ttl( ttl ) {}

    std::uint32_t ttl;

    friend bool operator==( ActionStopMessageClear const&,
                            ActionStopMessageClear const& ) = default;
};

// Stops action actionId until expiration; agents keep the highest id seen.
class ActionStopMessageSigned {
public:
    ActionStopMessageSigned() = default;

    ActionStopMessageSigned( std::uint32_t id, std::uint32_t actionId, AbsoluteTime expiration )
        : id( id ), actionId( actionId ), expiration( expiration ) {}

    std::uint32_t id = 0;
    std::uint32_t actionId = 0;
    AbsoluteTime expiration;

    friend bool operator==( ActionStopMessageSigned const&,
                            ActionStopMessageSigned const& ) = default;
};

// Sharded entries of at least this size are written in the large-file form, which agents older
// than the 4 GiB change cannot read. 0x7FFFFFFF at start; the server sets it from its settings.
// One atomic word, safe to change while other threads write actions.
void SetMaxActionMessageSizeForOldClients( unsigned long limit );
unsigned long MaxActionMessageSizeForOldClients();

// The text form kept in the action manager's files: size, hash length, hash, name length, name,
// sharded (1 or 0), each followed by "\n", then the identifier's text form and an empty line.
std::ostream& operator<<( std::ostream& stream, ActionMessageSigned::FileManifest const& file );
// Reads that form, the identifier by its exact lines; the manifest changes only when the stream
// has not failed. Whitespace skipping is on again afterwards, also when the stream throws.
std::istream& operator>>( std::istream& stream, ActionMessageSigned::FileManifest& file );

template <>
struct FieldOperator<HypothesisProtocol_1, ActionMessageClear> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ActionMessageClear const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ActionMessageClear& message );
};

// id, commandTimeout, the question, the command, the file count, then each entry in the plain
// form (size, identifier, sharded, hash, name) or, for sharded entries at the old-client limit or
// above, the large-file form (FF FF FF FF, identifier, hash length, 0, joined length, hash and
// name). The reader refuses a file count of MAX_DATAGRAM_ON_STREAM_SIZE or more before reading
// any entry, and changes the target only when all of it was read.
template <>
struct FieldOperator<HypothesisProtocol_1, ActionMessageSigned> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ActionMessageSigned const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ActionMessageSigned& message );
};

template <>
struct FieldOperator<HypothesisProtocol_1, ActionStopMessageClear> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ActionStopMessageClear const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ActionStopMessageClear& message );
};

// id, actionId, expiration.
template <>
struct FieldOperator<HypothesisProtocol_1, ActionStopMessageSigned> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ActionStopMessageSigned const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ActionStopMessageSigned& message );
};
