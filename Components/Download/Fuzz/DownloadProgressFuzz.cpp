// DownloadProgressFuzz.cpp - fuzz target of the progress record reader over one file's bytes.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "Download/DownloadProgress.h"
#include "Foundation/Assertions.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamVersion.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::istringstream text( std::string( reinterpret_cast<char const*>( data ), size ) );
    Accepts( [&] {
        InStreamFromIStream in( text );
        DownloadProgressData record;
        in >> record;
        // What was read writes back and reads back the same.
        std::ostringstream again;
        {
            OutStreamToOStream out( again, MakeStreamVersion( 2017, 5, 25 ) );
            out << record;
        }
        std::istringstream back( again.str() );
        InStreamFromIStream reread( back );
        DownloadProgressData second;
        reread >> second;
        FUZZ_CHECK( second.bytesRead == record.bytesRead && second.status == record.status &&
                    second.hash == record.hash );
    } );
    return 0;
}
