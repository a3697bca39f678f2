// ChunkMessagesFuzz.cpp - fuzz target of the chunk message readers; the first octet picks one, and
// whatever is read must write and read back the same.

#include "Messages/ChunkMessages.h"
#include "Messages/Fuzz/MessageReaderFuzz.h"

namespace {

// A file chunk in the older three-number layout.
struct ThreeNumberFileChunk {
    FileChunkMessage message;

    friend bool operator==( ThreeNumberFileChunk const&, ThreeNumberFileChunk const& ) = default;
};

}  // namespace

template <>
struct PeerCodec<ThreeNumberFileChunk> {
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 ThreeNumberFileChunk& chunk ) {
        return ReadFileChunkMessage( in, chunk.message, kFileChunkThreeNumberVersion );
    }

    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            ThreeNumberFileChunk const& chunk ) {
        return WriteFileChunkMessage( out, chunk.message, kFileChunkThreeNumberVersion );
    }
};

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<ProvideChunkMessage, FileChunkMessage, ThreeNumberFileChunk>( data,
                                                                                            size );
}
