// SensorDiffHistoryFileFuzz.cpp - fuzz target of the sensor diff history file reader. Reading
// must end in a whole history or an exception; a history read is written back and read again
// unchanged.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "Server/Registration/SensorDiffHistoryFile.h"

namespace {

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    std::istringstream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    SensorDiffHistoryFile file;
    try {
        file = ReadSensorDiffHistoryFile( in );
    } catch ( std::exception const& ) {
        return 0;
    }
    std::ostringstream out;
    WriteSensorDiffHistoryFile( out, file );
    std::istringstream again( out.str() );
    Require( ReadSensorDiffHistoryFile( again ) == file );
    return 0;
}
