// SimpleUNCPathFuzz.cpp - fuzz target of the UNC path splitter over one source text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Download/SimpleUNCPath.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::string text( reinterpret_cast<char const*>( data ), size );
    Accepts( [&] {
        SimpleUNCPath path( text );
        FUZZ_CHECK( !path.m_server.empty() && !path.m_share.empty() );
        // The full path splits back into the same parts.
        SimpleUNCPath again( path.GetFullPath() );
        FUZZ_CHECK( again.m_server == path.m_server && again.m_share == path.m_share &&
                    again.m_rest == path.m_rest );
    } );
    return 0;
}
