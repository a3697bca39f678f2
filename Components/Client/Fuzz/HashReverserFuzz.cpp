// HashReverserFuzz.cpp - the hash reverser's file: any bytes are read or refused, and the tables
// read write a file that reads back to the same tables.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "Client/Questions/HashReverser.h"
#include "FuzzReplay/FuzzCheck.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::istringstream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    HashReverser reverser;
    bool const complete = Accepts( [&] { in >> reverser; } );
    // Records read before a refusal stay, so both cases must round-trip.
    (void)complete;
    std::ostringstream written;
    written << reverser;
    HashReverser again;
    std::istringstream reread( written.str() );
    reread >> again;
    FUZZ_CHECK( again.HashTable() == reverser.HashTable() );
    FUZZ_CHECK( again.GenericHashTable() == reverser.GenericHashTable() );
    return 0;
}
