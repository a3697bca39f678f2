// ObservationStateFuzz.cpp - the versioned text of a node's observation histories: any bytes are
// read or refused, and what was read writes a text that reads back to the same text.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Client/Questions/ObservationText.h"
#include "Foundation/Tests/StringStreams.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    StringInStream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    ObservationHistoryCollection c;
    if ( !Accepts( [&] { in >> c; } ) ) {
        return 0;
    }
    std::string written;
    // Times beyond the printable calendar are refused by the writer; that is not a fault.
    if ( !Accepts( [&] { written = VersionedText( c ); } ) ) {
        return 0;
    }
    StringInStream again( written );
    ObservationHistoryCollection reread;
    again >> reread;
    FUZZ_CHECK( VersionedText( reread ) == written );
    return 0;
}
