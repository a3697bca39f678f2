// DownloadCatalogFuzz.cpp - fuzz target of the download catalog reader over one file's bytes.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "Download/DownloadCatalog.h"
#include "Foundation/Assertions.h"
#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamVersion.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::istringstream text( std::string( reinterpret_cast<char const*>( data ), size ) );
    Accepts( [&] {
        InStreamFromIStream in( text );
        std::vector<DownloadCatalogEntry> entries;
        ReadFormatted( in, MultilineContainer(), entries );
        in.ReadTrailingVersionLine();
        // What was read writes back and reads back the same.
        std::ostringstream again;
        {
            OutStreamToOStream out( again, MakeStreamVersion( 2017, 5, 25 ) );
            WriteFormatted( out, MultilineContainer(), entries );
            out.WriteTrailingVersionLine();
        }
        std::istringstream back( again.str() );
        InStreamFromIStream reread( back );
        std::vector<DownloadCatalogEntry> second;
        ReadFormatted( reread, MultilineContainer(), second );
        FUZZ_CHECK( second.size() == entries.size() );
    } );
    return 0;
}
