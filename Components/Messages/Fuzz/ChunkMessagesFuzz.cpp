// ChunkMessagesFuzz.cpp - fuzz target of the chunk message readers; the first octet picks one.

#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "Messages/ChunkMessages.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    try {
        switch ( data[0] % 3 ) {
        case 0: {
            ProvideChunkMessage message;
            FieldOperator<HypothesisProtocol_1, ProvideChunkMessage>::Read(
                in, HypothesisProtocol_1(), message );
            break;
        }
        case 1: {
            FileChunkMessage message;
            FieldOperator<HypothesisProtocol_1, FileChunkMessage>::Read( in, HypothesisProtocol_1(),
                                                                         message );
            break;
        }
        default: {
            FileChunkMessage message;
            ReadFileChunkMessage( in, message, kFileChunkThreeNumberVersion );
            break;
        }
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
