// ProvidedURLChunkFuzz.cpp - fuzz target of the unsigned and signed URL chunk readers. The first
// octet picks the reader and, for signed chunks, the version; signed chunks are checked by a
// verifier that accepts every token, so the bytes behind the signature are reached.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Foundation/Assertions.h"
#include "Messages/ProvidedURLChunk.h"

namespace {

class AcceptingVerifier : public AuthenticationVerifier {
public:
    void Verify( Range<std::uint8_t const*>, Range<std::uint8_t const*> ) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    Range<std::uint8_t const*> const bytes( data + 1, data + size );
    try {
        if ( data[0] % 2 == 0 ) {
            ParseURLChunkNoVerify( bytes );
        } else {
            AcceptingVerifier verifier;
            std::vector<std::uint8_t> const chunkID( 62, 1 );
            ParseURLChunkAndVerify( bytes, verifier, AllAsArray( chunkID ),
                                    ProvidedURLChunkAPIVersions::Versions( data[0] / 2 % 3 ) );
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
