// ChunkMessages.h - the messages that carry the bytes of downloads, and the part files in which a
// file's chunks are kept.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <utility>
#include <vector>

#include "Download/DownloadChunkID.h"
#include "Messages/HypothesisProtocol.h"

class LogStream;

// One chunk of a download, named by its chunk ID, on its way along the chain of peers.
class ProvideChunkMessage {
public:
    ProvideChunkMessage() = default;

    // initialTTL comes before ttl here, while the fields and the wire put ttl first.
    ProvideChunkMessage( DownloadChunkID chunkID,
                         std::vector<std::uint8_t> const& data,
                         std::uint32_t initialTTL,
                         std::uint32_t ttl,
                         bool reverse )
        : ttl( ttl ),
          initialTTL( initialTTL ),
          chunkID( std::move( chunkID ) ),
          data( data ),
          reverse( reverse ) {}

    std::uint32_t ttl = 0;
    std::uint32_t initialTTL = 0;
    DownloadChunkID chunkID;
    std::vector<std::uint8_t> data;
    // The direction the senders hand to the topology when they pass the message on.
    bool reverse = false;

    friend bool operator==( ProvideChunkMessage const&, ProvideChunkMessage const& ) = default;
};

// One chunk of a file named by a string, with the file's geometry, so that a receiver can place it
// in part files. chunksPerPart 0 means the file is not kept in part files.
class FileChunkMessage {
public:
    FileChunkMessage() = default;

    FileChunkMessage( std::uint32_t chunk,
                      std::uint32_t chunkSize,
                      std::uint32_t fileSize,
                      std::uint32_t chunksPerPart,
                      std::string name,
                      std::vector<std::uint8_t> data,
                      std::uint32_t ttl )
        : ttl( ttl ),
          chunk( chunk ),
          chunkSize( chunkSize ),
          fileSize( fileSize ),
          chunksPerPart( chunksPerPart ),
          name( std::move( name ) ),
          data( std::move( data ) ) {}

    std::uint32_t ChunkSize() const { return chunkSize; }

    std::uint32_t ChunksPerPart() const { return chunksPerPart; }

    // (fileSize - 1) / chunkSize, or 0 for an empty file.
    std::uint32_t LastChunk() const;

    std::uint32_t ttl = 0;
    std::uint32_t chunk = 0;
    std::uint32_t chunkSize = 0;
    std::uint32_t fileSize = 0;
    std::uint32_t chunksPerPart = 0;
    std::string name;
    std::vector<std::uint8_t> data;

    friend bool operator==( FileChunkMessage const&, FileChunkMessage const& ) = default;
};

// "Provide chunk msg, chunkid=<hex> size=<bytes> initttl=<n> ttl=<n> reverse=<true|false>".
LogStream& operator<<( LogStream& stream, ProvideChunkMessage const& message );
// "File chunk msg, name=<name> chunk=<n> size=<chunk size> ttl=<n>".
std::ostream& operator<<( std::ostream& stream, FileChunkMessage const& message );

// ttl, initialTTL, reverse as one octet (any nonzero octet reads as true), the chunk ID, then the
// data with a 4-octet count (a reader refuses 65,530 or more).
template <>
struct FieldOperator<HypothesisProtocol_1, ProvideChunkMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            ProvideChunkMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 ProvideChunkMessage& message );
};

// The protocol version at and below which a file chunk travels with three numbers (ttl, chunk,
// chunkSize) instead of five (with fileSize and chunksPerPart).
constexpr std::uint32_t kFileChunkThreeNumberVersion = 0x1000091;

// The layout of the given protocol version, for every name length; read in the three-number
// layout, fileSize and chunksPerPart are 0.
SplitRange<std::uint8_t*> WriteFileChunkMessage( SplitRange<std::uint8_t*> buffer,
                                                 FileChunkMessage const& message,
                                                 std::uint32_t version );
SplitRange<std::uint8_t const*> ReadFileChunkMessage( SplitRange<std::uint8_t const*> buffer,
                                                      FileChunkMessage& message,
                                                      std::uint32_t version );

// The layout of TheClientVersion().
template <>
struct FieldOperator<HypothesisProtocol_1, FileChunkMessage> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            FileChunkMessage const& message );
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 FileChunkMessage& message );
};

// Stores the message's data as its chunk in the part file directory/<part>, creating the
// directory (one level) and the part file at its full length of zeros when missing. With
// chunksPerPart 0 it logs and writes nothing. Failures are the streams' exceptions and failed
// checks; the part file keeps what was written before a failure. No lock: callers serialise.
void WriteFileChunk( std::string const& directory, FileChunkMessage const& message );
// Chunk `chunk` of the file kept under directory; only the geometry of the message is used. An
// empty chunk gives an empty vector without opening a file; failures are logged and rethrown.
std::vector<std::uint8_t> ReadFileChunk( std::string const& directory,
                                         FileChunkMessage const& geometry,
                                         std::uint32_t chunk );
