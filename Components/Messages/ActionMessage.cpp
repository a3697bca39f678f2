// ActionMessage.cpp - action and action-stop codecs, the manifest text form and content hashing.

#include "Messages/ActionMessage.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Foundation/Hex.h"
#include "Messages/TimeCodecs.h"
#include "Runtime/Cryptosystem.h"

namespace {

std::atomic<unsigned long> g_maxActionMessageSizeForOldClients{ 0x7FFFFFFF };

std::uint32_t const kLargeFileMarker = 0xFFFFFFFF;
// Files are hashed and copied through one buffer of this size per call.
std::size_t const kPieceSize = 63530;

using HypothesisFields::Get;
using HypothesisFields::Put;

SplitRange<std::uint8_t*> PutWord( SplitRange<std::uint8_t*> out, std::uint32_t value ) {
    return FieldOperator<BigEndian, std::uint32_t>::Write( out, BigEndian( 32 ), value );
}

SplitRange<std::uint8_t const*> GetWord( SplitRange<std::uint8_t const*> in,
                                         std::uint32_t& value ) {
    return FieldOperator<BigEndian, std::uint32_t>::Read( in, BigEndian( 32 ), value );
}

SplitRange<std::uint8_t*> PutText( SplitRange<std::uint8_t*> out, std::string const& text ) {
    out = PutWord( out, Narrow<unsigned>( text.size() ) );
    return out << AsOctets( text );
}

SplitRange<std::uint8_t const*> GetText( SplitRange<std::uint8_t const*> in, std::string& text ) {
    std::uint32_t length = 0;
    in = GetWord( in, length );
    auto [bytes, rest] = Take( in, length );
    text.assign( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
    return rest;
}

SplitRange<std::uint8_t*> PutEntry( SplitRange<std::uint8_t*> out,
                                    ActionMessageSigned::FileManifest const& file ) {
    if ( file.sharded && file.size >= g_maxActionMessageSizeForOldClients.load() ) {
        unsigned const hashTextSize = Narrow<unsigned>( file.hash.size() );
        unsigned const textSize = Narrow<unsigned>( file.hash.size() + file.name.size() );
        out = PutWord( out, kLargeFileMarker );
        out = FieldOperator<DownloadProtocol, DownloadIdentifier>::Write( out, DownloadProtocol(),
                                                                          file.downloadIdentifier );
        out = PutWord( out, hashTextSize );
        out = PutWord( out, 0 );
        out = PutWord( out, textSize );
        out = out << AsOctets( file.hash );
        return out << AsOctets( file.name );
    }
    out = PutWord( out, Narrow<unsigned>( file.size ) );
    out = FieldOperator<DownloadProtocol, DownloadIdentifier>::Write( out, DownloadProtocol(),
                                                                      file.downloadIdentifier );
    out = PutWord( out, file.sharded ? 1 : 0 );
    out = PutText( out, file.hash );
    return PutText( out, file.name );
}

SplitRange<std::uint8_t const*> GetEntry( SplitRange<std::uint8_t const*> in,
                                          ActionMessageSigned::FileManifest& file ) {
    std::uint32_t first = 0;
    in = GetWord( in, first );
    if ( first == kLargeFileMarker ) {
        in = FieldOperator<DownloadProtocol, DownloadIdentifier>::Read( in, DownloadProtocol(),
                                                                        file.downloadIdentifier );
        std::uint32_t hashTextSize = 0, textSize = 0;
        in = GetWord( in, hashTextSize );
        in = GetWord( in, textSize );
        KORVEL_ASSERT( textSize == 0 );
        in = GetWord( in, textSize );
        if ( textSize > in.Aft().size() ) {
            throw InputRangeTooSmall();
        }
        KORVEL_ASSERT( textSize >= hashTextSize );
        char const* text = reinterpret_cast<char const*>( in.Split() );
        file.hash.assign( text, hashTextSize );
        file.name.assign( text + hashTextSize, textSize - hashTextSize );
        file.size = file.downloadIdentifier.DataSize();
        file.sharded = true;
        return in.Advance( textSize );
    }
    file.size = first;
    in = FieldOperator<DownloadProtocol, DownloadIdentifier>::Read( in, DownloadProtocol(),
                                                                    file.downloadIdentifier );
    std::uint32_t sharded = 0;
    in = GetWord( in, sharded );
    file.sharded = sharded != 0;
    in = GetText( in, file.hash );
    return GetText( in, file.name );
}

// A hasher with its piece-wise message already open: the creator refuses to finish a message
// that was never fed, and empty content must still hash.
Owned<AuthenticationCreator*, DisposeByDeleting> NewContentHasher() {
    Owned<AuthenticationCreator*, DisposeByDeleting> hasher(
        KorvelCryptosystem()->NewHashCreator( GetFileContentHash() ) );
    hasher->UpdateToken( EmptyOctetRange() );
    return hasher;
}

std::string FinalHex( AuthenticationCreator& hasher, std::vector<std::uint8_t>& buffer ) {
    hasher.GetFinalToken( AllAsArray( buffer ) );
    return ActionMessageSigned::MakeHexString( buffer.data(),
                                               static_cast<unsigned>( hasher.MaximumTokenSize() ) );
}

// Feeds the first size bytes of the part files to the sink, piece by piece, through buffer.
template <typename Sink>
void WalkParts( std::string const& folder,
                unsigned size,
                std::vector<std::uint8_t>& buffer,
                Sink sink ) {
    std::uint64_t remaining = size;
    for ( unsigned part = 0; remaining != 0; ++part ) {
        std::ifstream file( folder + "/" + std::to_string( part ), std::ios::binary );
        if ( !file ) {
            return;
        }
        file.seekg( 0, std::ios::end );
        std::streamoff const length = file.tellg();
        file.seekg( 0, std::ios::beg );
        std::uint64_t n =
            std::min<std::uint64_t>( length < 0 ? 0 : std::uint64_t( length ), remaining );
        if ( n == 0 ) {
            return;
        }
        remaining -= n;
        while ( n != 0 ) {
            std::size_t const piece = std::size_t( std::min<std::uint64_t>( n, buffer.size() ) );
            if ( !file.read( reinterpret_cast<char*>( buffer.data() ),
                             std::streamsize( piece ) ) ) {
                return;
            }
            sink( Range<std::uint8_t const*>( buffer.data(), buffer.data() + piece ) );
            n -= piece;
        }
    }
}

}  // namespace

void SetMaxActionMessageSizeForOldClients( unsigned long limit ) {
    g_maxActionMessageSizeForOldClients.store( limit );
}

unsigned long MaxActionMessageSizeForOldClients() {
    return g_maxActionMessageSizeForOldClients.load();
}

ActionMessageSigned::ActionMessageSigned( std::uint32_t id,
                                          std::vector<FileManifest> const& files,
                                          std::string const& command,
                                          std::uint32_t commandTimeout,
                                          QueryMessage const& query )
    : id( id ),
      files( files ),
      command( command ),
      commandTimeout( commandTimeout ),
      query( query ) {}

std::string ActionMessageSigned::MakeHexString( unsigned char const* bytes, unsigned count ) {
    return HexEncode( Range<unsigned char const*>( bytes, bytes + count ) );
}

std::string ActionMessageSigned::HashFileContent(
    std::string const& path, unsigned size, std::function<void( unsigned, unsigned )>* progress ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const hasher = NewContentHasher();
    std::size_t const bufSize = kPieceSize;
    KORVEL_ASSERT( bufSize > hasher->MaximumTokenSize() );
    std::vector<std::uint8_t> buffer( bufSize );
    std::ifstream file( path, std::ios::binary );
    if ( !file ) {
        return "";
    }
    file.seekg( 0, std::ios::end );
    if ( file.tellg() != std::streamoff( size ) ) {
        return "";
    }
    file.seekg( 0, std::ios::beg );
    unsigned fed = 0;
    while ( size - fed > bufSize ) {
        if ( !file.read( reinterpret_cast<char*>( buffer.data() ), std::streamsize( bufSize ) ) ) {
            return "";
        }
        hasher->UpdateToken( AllAsArray( std::as_const( buffer ) ) );
        fed += unsigned( bufSize );
        if ( progress ) {
            ( *progress )( fed, size );
        }
    }
    std::size_t const rest = size - fed;
    if ( rest != 0 ) {
        if ( !file.read( reinterpret_cast<char*>( buffer.data() ), std::streamsize( rest ) ) ) {
            return "";
        }
        hasher->UpdateToken( Range<std::uint8_t const*>( buffer.data(), buffer.data() + rest ) );
    }
    file.close();
    return FinalHex( *hasher, buffer );
}

std::string ActionMessageSigned::HashFileContent(
    FileBufferCache& cache,
    std::string const& path,
    unsigned long size,
    std::function<void( unsigned long, unsigned long )>* progress ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const hasher = NewContentHasher();
    std::size_t const bufSize = kPieceSize;
    KORVEL_ASSERT( bufSize > hasher->MaximumTokenSize() );
    std::vector<std::uint8_t> buffer( bufSize );
    boost::system::error_code error;
    std::uintmax_t const length = boost::filesystem::file_size( path, error );
    if ( error || length != size ) {
        return "";
    }
    unsigned long offset = 0;
    while ( size - offset > bufSize ) {
        cache.ReadFileSegment( AllAsArray( buffer ), path, offset, false );
        hasher->UpdateToken( AllAsArray( std::as_const( buffer ) ) );
        offset += bufSize;
        if ( progress ) {
            ( *progress )( offset, size );
        }
    }
    std::size_t const rest = size - offset;
    if ( rest != 0 ) {
        Range<std::uint8_t*> const last( buffer.data(), buffer.data() + rest );
        cache.ReadFileSegment( last, path, offset, false );
        hasher->UpdateToken( last );
    }
    cache.Close( path );
    return FinalHex( *hasher, buffer );
}

std::string ActionMessageSigned::HashDirectoryContent( std::string const& folder, unsigned size ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const hasher = NewContentHasher();
    std::size_t const bufSize = kPieceSize;
    KORVEL_ASSERT( bufSize > hasher->MaximumTokenSize() );
    std::vector<std::uint8_t> buffer( bufSize );
    WalkParts( folder, size, buffer,
               [&]( Range<std::uint8_t const*> piece ) { hasher->UpdateToken( piece ); } );
    return FinalHex( *hasher, buffer );
}

void ActionMessageSigned::CopyDirectoryContent( std::string const& folder,
                                                std::string const& destination,
                                                unsigned size ) {
    std::ofstream out( destination, std::ios::binary | std::ios::trunc );
    if ( !out ) {
        return;
    }
    std::vector<std::uint8_t> buffer( kPieceSize );
    WalkParts( folder, size, buffer, [&]( Range<std::uint8_t const*> piece ) {
        out.write( reinterpret_cast<char const*>( piece.begin() ),
                   std::streamsize( piece.size() ) );
    } );
}

std::ostream& operator<<( std::ostream& stream, ActionMessageSigned::FileManifest const& file ) {
    return stream << file.size << '\n'
                  << file.hash.size() << '\n'
                  << file.hash << '\n'
                  << file.name.size() << '\n'
                  << file.name << '\n'
                  << ( file.sharded ? 1 : 0 ) << '\n'
                  << file.downloadIdentifier << '\n';
}

namespace {

// Exactly count characters; the reservation is bounded, since the count comes from a file.
void TakeCharacters( std::istream& stream, std::uint32_t count, std::string& text ) {
    text.clear();
    text.reserve( std::min<std::uint32_t>( count, 65536 ) );
    for ( std::uint32_t i = 0; i < count; ++i ) {
        char c;
        if ( !stream.get( c ) ) {
            return;
        }
        text += c;
    }
}

void ReadManifest( std::istream& stream, ActionMessageSigned::FileManifest& file ) {
    ActionMessageSigned::FileManifest read;
    std::uint32_t count = 0, sharded = 0;
    char end;
    stream >> std::noskipws;
    stream >> read.size;
    stream.get( end );
    stream >> count;
    stream.get( end );
    TakeCharacters( stream, count, read.hash );
    stream.get( end );
    stream >> count;
    stream.get( end );
    TakeCharacters( stream, count, read.name );
    stream.get( end );
    stream >> sharded;
    stream.get( end );
    read.sharded = sharded != 0;
    // The identifier's own lines, exactly: a folder's entry may carry an empty identifier, which
    // leaves no token for the token reader to find.
    ReadDownloadIdentifierLines( stream, read.downloadIdentifier );
    stream.get( end );
    stream >> std::skipws;
    if ( !stream.fail() ) {
        file = std::move( read );
    }
}

}  // namespace

std::istream& operator>>( std::istream& stream, ActionMessageSigned::FileManifest& file ) {
    try {
        ReadManifest( stream, file );
    } catch ( ... ) {
        stream >> std::skipws;
        throw;
    }
    return stream;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ActionMessageClear>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionMessageClear const& message ) {
    return Put( buffer, protocol, message.ttl );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ActionMessageClear>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionMessageClear& message ) {
    std::uint32_t ttl = 0;
    buffer = Get( buffer, protocol, ttl );
    message = ActionMessageClear( ttl );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ActionMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionMessageSigned const& message ) {
    unsigned const commandSize = Narrow<unsigned>( message.command.size() );
    buffer = Put( buffer, protocol, message.id );
    buffer = Put( buffer, protocol, message.commandTimeout );
    buffer = Put( buffer, protocol, message.query );
    buffer = PutWord( buffer, commandSize );
    buffer = buffer << AsOctets( message.command );
    buffer = Put( buffer, protocol, std::uint64_t( message.files.size() ) );
    for ( ActionMessageSigned::FileManifest const& file : message.files ) {
        buffer = PutEntry( buffer, file );
    }
    return buffer;
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ActionMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionMessageSigned& message ) {
    ActionMessageSigned read;
    buffer = Get( buffer, protocol, read.id );
    buffer = Get( buffer, protocol, read.commandTimeout );
    buffer = Get( buffer, protocol, read.query );
    buffer = GetText( buffer, read.command );
    std::uint32_t cnt = 0;
    buffer = GetWord( buffer, cnt );
    KORVEL_ASSERT( cnt < MAX_DATAGRAM_ON_STREAM_SIZE );
    for ( std::uint32_t i = 0; i < cnt; ++i ) {
        ActionMessageSigned::FileManifest file;
        buffer = GetEntry( buffer, file );
        read.files.push_back( std::move( file ) );
    }
    message = std::move( read );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ActionStopMessageClear>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionStopMessageClear const& message ) {
    return Put( buffer, protocol, message.ttl );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ActionStopMessageClear>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionStopMessageClear& message ) {
    std::uint32_t ttl = 0;
    buffer = Get( buffer, protocol, ttl );
    message = ActionStopMessageClear( ttl );
    return buffer;
}

SplitRange<std::uint8_t*> FieldOperator<HypothesisProtocol_1, ActionStopMessageSigned>::Write(
    SplitRange<std::uint8_t*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionStopMessageSigned const& message ) {
    buffer = Put( buffer, protocol, message.id );
    buffer = Put( buffer, protocol, message.actionId );
    return Put( buffer, protocol, message.expiration );
}

SplitRange<std::uint8_t const*> FieldOperator<HypothesisProtocol_1, ActionStopMessageSigned>::Read(
    SplitRange<std::uint8_t const*> buffer,
    HypothesisProtocol_1 const& protocol,
    ActionStopMessageSigned& message ) {
    ActionStopMessageSigned read;
    buffer = Get( buffer, protocol, read.id );
    buffer = Get( buffer, protocol, read.actionId );
    buffer = Get( buffer, protocol, read.expiration );
    message = read;
    return buffer;
}
