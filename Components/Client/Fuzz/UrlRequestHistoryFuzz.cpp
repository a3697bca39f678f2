// UrlRequestHistoryFuzz.cpp - URL request history files: any bytes are read or refused, and what
// was read completely writes a history that reads back the same.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Client/Downloads/UrlRequestHistory.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::istringstream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    UrlRequestSet requests;
    ZipFlagTable flags;
    try {
        ReadUrlRequestHistory( in, requests, flags );
    } catch ( std::exception const& ) {
        // Whatever was complete before the failure stays; it must still write and read back.
    }
    std::ostringstream out;
    WriteUrlRequestHistory( out, requests, flags );
    std::istringstream again( out.str() );
    UrlRequestSet requestsAgain;
    ZipFlagTable flagsAgain;
    ReadUrlRequestHistory( again, requestsAgain, flagsAgain );
    FUZZ_CHECK( requestsAgain == requests );
    FUZZ_CHECK( flagsAgain == flags );
    return 0;
}
