// ChunkMessages.cpp - chunk message codecs and log forms, and the part files of chunked files.

#include "Messages/ChunkMessages.h"

#include <algorithm>
#include <fstream>
#include <ostream>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadProtocol.h"
#include "Foundation/LogStream.h"
#include "Messages/TimeCodecs.h"

namespace {

using HypothesisFields::Get;
using HypothesisFields::Put;

// The geometry in 64-bit arithmetic: the same as 32-bit wherever that does not wrap, and no
// wrapped part length can ask for gigabytes of zeros.
struct Geometry {
    std::uint64_t chunkSize;
    std::uint64_t fileSize;
    std::uint64_t chunksPerPart;
    std::uint64_t lastChunk;

    explicit Geometry( FileChunkMessage const& message )
        : chunkSize( message.ChunkSize() ),
          fileSize( message.fileSize ),
          chunksPerPart( message.ChunksPerPart() ),
          lastChunk( message.LastChunk() ) {}

    // A part beyond the one with the last chunk holds nothing.
    std::uint64_t PartLength( std::uint64_t part ) const {
        std::uint64_t const partStart = part * chunksPerPart * chunkSize;
        if ( part < lastChunk / chunksPerPart ) {
            return chunksPerPart * chunkSize;
        }
        return partStart < fileSize ? fileSize - partStart : 0;
    }

    std::uint64_t LastChunkLength() const { return fileSize - chunkSize * lastChunk; }
};

std::string PartPath( std::string const& directory, std::uint64_t part ) {
    return directory + "/" + std::to_string( part );
}

void CreatePartFile( std::string const& path, std::uint64_t length ) {
    static char const zeros[100000] = {};
    std::ofstream file( path, std::ios::binary | std::ios::trunc );
    file.exceptions( std::ios::failbit | std::ios::badbit );
    while ( length != 0 ) {
        std::uint64_t const piece = std::min<std::uint64_t>( length, sizeof zeros );
        file.write( zeros, std::streamsize( piece ) );
        length -= piece;
    }
}

}  // namespace

std::uint32_t FileChunkMessage::LastChunk() const {
    if ( fileSize == 0 ) {
        return 0;
    }
    // A chunk size of 0 has no geometry for a file with bytes.
    KORVEL_ASSERT( chunkSize != 0 );
    return ( fileSize - 1 ) / chunkSize;
}

LogStream& operator<<( LogStream& stream, ProvideChunkMessage const& message ) {
    return stream << "Provide chunk msg, chunkid=" << message.chunkID
                  << " size=" << message.data.size() << " initttl=" << message.initialTTL
                  << " ttl=" << message.ttl
                  << " reverse=" << ( message.reverse ? "true" : "false" );
}

std::ostream& operator<<( std::ostream& stream, FileChunkMessage const& message ) {
    return stream << "File chunk msg, name=" << message.name << " chunk=" << message.chunk
                  << " size=" << message.chunkSize << " ttl=" << message.ttl;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ProvideChunkMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    ProvideChunkMessage const& message ) {
    buffer = Put( buffer, message.ttl );
    buffer = Put( buffer, message.initialTTL );
    buffer = FieldOperator<BigEndian, std::uint8_t>::Write( buffer, OctetField(),
                                                            message.reverse ? 1 : 0 );
    buffer = FieldOperator<DownloadProtocol, DownloadChunkID>::Write( buffer, DownloadProtocol(),
                                                                      message.chunkID );
    return Put( buffer, message.data );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ProvideChunkMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    ProvideChunkMessage& message ) {
    ProvideChunkMessage read;
    std::uint8_t reverse = 0;
    buffer = Get( buffer, read.ttl );
    buffer = Get( buffer, read.initialTTL );
    buffer = FieldOperator<BigEndian, std::uint8_t>::Read( buffer, OctetField(), reverse );
    read.reverse = reverse != 0;
    buffer = FieldOperator<DownloadProtocol, DownloadChunkID>::Read( buffer, DownloadProtocol(),
                                                                     read.chunkID );
    buffer = Get( buffer, read.data );
    message = std::move( read );
    return buffer;
}

SplitRange<std::uint8_t*> WriteFileChunkMessage( SplitRange<std::uint8_t*> buffer,
                                                 FileChunkMessage const& message,
                                                 std::uint32_t version ) {
    buffer = Put( buffer, message.ttl );
    buffer = Put( buffer, message.chunk );
    buffer = Put( buffer, message.chunkSize );
    if ( version > kFileChunkThreeNumberVersion ) {
        buffer = Put( buffer, message.fileSize );
        buffer = Put( buffer, message.chunksPerPart );
    }
    buffer = Put( buffer, message.name );
    return Put( buffer, message.data );
}

SplitRange<std::uint8_t const*> ReadFileChunkMessage( SplitRange<std::uint8_t const*> buffer,
                                                      FileChunkMessage& message,
                                                      std::uint32_t version ) {
    FileChunkMessage read;
    buffer = Get( buffer, read.ttl );
    buffer = Get( buffer, read.chunk );
    buffer = Get( buffer, read.chunkSize );
    if ( version > kFileChunkThreeNumberVersion ) {
        buffer = Get( buffer, read.fileSize );
        buffer = Get( buffer, read.chunksPerPart );
    }
    buffer = Get( buffer, read.name );
    buffer = Get( buffer, read.data );
    message = std::move( read );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, FileChunkMessage>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const&,
    FileChunkMessage const& message ) {
    return WriteFileChunkMessage( buffer, message, TheClientVersion() );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, FileChunkMessage>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const&,
    FileChunkMessage& message ) {
    return ReadFileChunkMessage( buffer, message, TheClientVersion() );
}

void WriteFileChunk( std::string const& directory, FileChunkMessage const& message ) {
    if ( message.ChunksPerPart() == 0 ) {
        KORVEL_LOG( 40, "Not writing chunk for " << directory << " because ChunksPerPart is 0." );
        return;
    }
    boost::system::error_code ignored;
    boost::filesystem::create_directory( directory, ignored );
    Geometry const geometry( message );
    std::uint64_t const part = message.chunk / geometry.chunksPerPart;
    std::uint64_t const index = message.chunk % geometry.chunksPerPart;
    std::string const path = PartPath( directory, part );
    if ( !std::ifstream( path, std::ios::binary ) ) {
        KORVEL_LOG( 40, "Failed to open file, try to create it(PFCM): "
                            << message.name << " chunk: " << message.chunk
                            << " size: " << message.chunkSize );
        CreatePartFile( path, geometry.PartLength( part ) );
    }
    std::fstream file;
    file.exceptions( std::ios::failbit | std::ios::badbit );
    file.open( path, std::ios::in | std::ios::out | std::ios::binary );
    file.seekp( 0, std::ios::end );
    std::uint64_t const eofPos = std::uint64_t( std::streamoff( file.tellp() ) );
    std::uint64_t const chunkStart = index * geometry.chunkSize;
    KORVEL_LOG( 40, "(PFCM)eofPos: " << eofPos << " start: " << chunkStart );
    KORVEL_ASSERT( chunkStart <= eofPos );
    file.seekp( std::streamoff( chunkStart ) );
    if ( !message.data.empty() ) {
        file.write( reinterpret_cast<char const*>( message.data.data() ),
                    std::streamsize( message.data.size() ) );
    }
    file.close();
    KORVEL_LOG( 40, "Wrote to file(PFCM): " << path << " start:" << index << " chunk:"
                                            << message.chunk << " size:" << message.chunkSize );
}

std::vector<std::uint8_t> ReadFileChunk( std::string const& directory,
                                         FileChunkMessage const& msg,
                                         std::uint32_t chunk ) {
    Geometry const geometry( msg );
    std::uint64_t part = chunk, index = 0;
    if ( geometry.chunksPerPart != 0 ) {
        part = chunk / geometry.chunksPerPart;
        index = chunk % geometry.chunksPerPart;
    }
    std::string const path = PartPath( directory, part );
    std::uint64_t length = 0;
    if ( chunk == geometry.lastChunk ) {
        std::uint64_t const lastChunkSize = geometry.LastChunkLength();
        if ( lastChunkSize == 0 ) {
            return {};
        }
        KORVEL_ASSERT( lastChunkSize < MAX_DATAGRAM_ON_STREAM_SIZE );
        length = lastChunkSize;
    } else {
        if ( msg.ChunkSize() == 0 ) {
            return {};
        }
        KORVEL_ASSERT( msg.ChunkSize() < MAX_DATAGRAM_ON_STREAM_SIZE );
        length = msg.ChunkSize();
    }
    std::vector<std::uint8_t> result( length );
    std::uint64_t const start = index * geometry.chunkSize;
    std::ifstream file;
    try {
        file.exceptions( std::ios::failbit | std::ios::badbit );
        file.open( path, std::ios::binary );
        KORVEL_LOG( 40, "Read Chunk: " << path << " start:" << start << " chunk:" << index
                                       << " size:" << length );
        file.seekg( std::streamoff( start ) );
        file.read( reinterpret_cast<char*>( result.data() ), std::streamsize( length ) );
        file.close();
    } catch ( std::exception const& failure ) {
        if ( file.is_open() ) {
            file.close();
        }
        KORVEL_LOG( 10, "Failed to Read Chunk: " << path << " chunk:" << index << " size:" << length
                                                 << " - " << failure.what() );
        throw;
    }
    return result;
}
