// HTTPMimeTypesFuzz.cpp - the MIME table file read into the extension table.

#include <json/value.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Runtime/Posix/ThreadModel.h"
#include "XML/HTTPMimeTypes.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    static Posix::ThreadModel threads;
    HTTPMimeTypes types( threads );
    types.LoadFromJSON( R"({".kept":"x/kept"})" );
    std::string const text( reinterpret_cast<char const*>( data ), size );
    try {
        types.LoadFromJSON( text );
    } catch ( Json::Exception const& ) {
        // A refused table leaves the one in force.
        HTTPMimeType kept;
        if ( !types.GetMimeType( ".kept", kept ) || kept.contentType != "x/kept" ) {
            std::abort();
        }
    }
    HTTPMimeType found;
    types.GetMimeType( ".txt", found );
    return 0;
}
