// NodeStateFuzz.cpp - node-state texts as read from the node-state file: any bytes are read or
// refused, and a text that was read writes one that reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Client/Questions/NodeCollection.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::string const text( reinterpret_cast<char const*>( data ), size );
    NodeCollection nodes;
    bool read = false;
    try {
        read = ReadNodeState( text, nodes );
    } catch ( BasicException const& ) {
        // The answers' binary codec refuses a short or damaged encoding with a failed check, as
        // it does for a peer's message; the collection is left as it was.
        return 0;
    }
    if ( !read ) {
        return 0;
    }
    std::string const written = WriteNodeState( nodes );
    NodeCollection again;
    FUZZ_CHECK( ReadNodeState( written, again ) );
    FUZZ_CHECK( WriteNodeState( again ) == written );
    return 0;
}
