// ProvidedURLChunk.cpp - unsigned and signed URL chunks.

#include "Messages/ProvidedURLChunk.h"

#include <algorithm>
#include <sstream>

#include "Download/DownloadProtocol.h"
#include "Download/URLHashCreator.h"
#include "Messages/LabeledBlock.h"
#include "Messages/TimeCodecs.h"
#include "Protobuf/AbsoluteTime.pb.h"
#include "Protobuf/ProvidedURLChunk314.pb.h"
#include "Runtime/AbsoluteTimeProto.h"

ProvidedURLChunkAPIVersions::Versions ParseProvidedURLChunkAPIVersion( unsigned value,
                                                                       bool fallback ) {
    if ( value == 1 || value == 2 ) {
        return ProvidedURLChunkAPIVersions::Versions( value );
    }
    return fallback ? kDefaultProvidedURLChunkAPIVersion : ProvidedURLChunkAPIVersions::V0;
}

SplitRange<std::uint8_t*> SerializeURLChunkNoSig( SplitRange<std::uint8_t*> out,
                                                  std::string const& url,
                                                  DownloadIdentifier const& identifier,
                                                  AbsoluteTime expiration ) {
    out = FieldOperator<DownloadProtocol, std::string>::Write( out, DownloadProtocol(), url );
    out = FieldOperator<DownloadProtocol, DownloadIdentifier>::Write( out, DownloadProtocol(),
                                                                      identifier );
    return FieldOperator<HypothesisProtocol_1, AbsoluteTime>::Write( out, HypothesisProtocol_1(),
                                                                     expiration );
}

ProvidedURLChunk ParseURLChunkNoVerify( Range<std::uint8_t const*> bytes ) {
    ProvidedURLChunk chunk;
    SplitRange<std::uint8_t const*> in( bytes );
    in = FieldOperator<DownloadProtocol, std::string>::Read( in, DownloadProtocol(), chunk.url );
    in = FieldOperator<DownloadProtocol, DownloadIdentifier>::Read( in, DownloadProtocol(),
                                                                    chunk.downloadIdentifier );
    FieldOperator<HypothesisProtocol_1, AbsoluteTime>::Read( in, HypothesisProtocol_1(),
                                                             chunk.expiration );
    return chunk;
}

SplitRange<std::uint8_t*> SerializeURLChunkWithSig(
    SplitRange<std::uint8_t*> out,
    Range<std::uint8_t const*> chunkID,
    std::string const& url,
    DownloadIdentifier const& identifier,
    AbsoluteTime expiration,
    AuthenticationCreator& creator,
    ProvidedURLChunkAPIVersions::Versions version ) {
    ProvidedURLChunk314::Chunk message;
    message.set_url( url );
    message.set_allocated_expiration( ToAbsoluteTimeProto( expiration ).release() );
    if ( !( identifier == DownloadIdentifier() ) ) {
        std::ostringstream text;
        text << identifier;
        message.set_download_identifier( text.str() );
    }
    if ( version > ProvidedURLChunkAPIVersions::V1 ) {
        KORVEL_ASSERT( URLHashCreator::IsURLHash( chunkID.size() ) );
        message.set_chunk_id(
            std::string( reinterpret_cast<char const*>( chunkID.begin() ), chunkID.size() ) );
    }
    Protobuf314Message carried;
    if ( !message.SerializeToString( &carried.data ) ) {
        throw DetailedException( "Failed to serialize URL chunk to a string" );
    }
    AuthenticatedBlock const block( creator, HypothesisProtocol_1(), IntendedForClientControl(),
                                    carried );
    return FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write(
        out, HypothesisProtocol_1(), block );
}

ProvidedURLChunk ParseURLChunkAndVerify( Range<std::uint8_t const*> data,
                                         AuthenticationVerifier& verifier,
                                         Range<std::uint8_t const*> chunkID,
                                         ProvidedURLChunkAPIVersions::Versions version ) {
    KORVEL_ASSERT( !data.empty() );
    AuthenticatedBlock block;
    FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read(
        SplitRange<std::uint8_t const*>( data ), HypothesisProtocol_1(), block );
    Verify( block, verifier );

    SplitRange<std::uint8_t const*> in( block.Block().Data() );
    in.Advance( block.Block().LengthSize() );
    SimpleMessageLabel label;
    in = in >> label;
    Protobuf314Message carried;
    FieldOperator<HypothesisProtocol_1, Protobuf314Message>::Read( in, HypothesisProtocol_1(),
                                                                   carried );
    if ( carried.data.empty() ) {
        throw DetailedException( "ProvidedURLChunk data was empty" );
    }
    ProvidedURLChunk314::Chunk message;
    if ( !message.ParseFromString( carried.data ) ) {
        throw DetailedException( "Failed to parse ProvidedURLChunk" );
    }

    ProvidedURLChunk chunk;
    if ( message.has_url() ) {
        chunk.url = message.url();
    }
    if ( message.has_download_identifier() ) {
        std::istringstream text( message.download_identifier() );
        text >> chunk.downloadIdentifier;
    }
    if ( message.has_expiration() ) {
        chunk.expiration = FromAbsoluteTimeProto( message.expiration() );
    }
    if ( message.has_chunk_id() ) {
        // The whole IDs are compared: a shorter signed ID that is a prefix of the received one
        // would let an answer stand for another URL's hash.
        std::string const& signedID = message.chunk_id();
        if ( !URLHashCreator::IsURLHash( signedID.size() ) ||
             !URLHashCreator::IsURLHash( chunkID.size() ) ) {
            throw DetailedException( "Cannot verify ChunkID which is not a URLChunk" );
        }
        if ( signedID.size() != chunkID.size() ||
             !std::equal( chunkID.begin(), chunkID.end(),
                          reinterpret_cast<std::uint8_t const*>( signedID.data() ) ) ) {
            throw DetailedException( "Received ChunkID does not match signed ChunkID" );
        }
    } else if ( version > ProvidedURLChunkAPIVersions::V1 ) {
        throw DetailedException(
            "Server supports signing URL ChunkIDs, but did not receive a signed ChunkID" );
    }
    return chunk;
}
