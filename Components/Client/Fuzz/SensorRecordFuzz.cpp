// SensorRecordFuzz.cpp - records of the older sensor store as the migration reads them: any bytes
// give records whose content hash checks, a hash mismatch or a failed stream, and a record read
// is written back to the same text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ios>
#include <sstream>
#include <string>

#include "Client/Sensors/SensorEvaluationData.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::istringstream in( std::string( reinterpret_cast<char const*>( data ), size ) );
    in.exceptions( std::ios::failbit | std::ios::badbit );
    try {
        // Never more records than bytes, whatever a count would say.
        for ( std::size_t i = 0; i < size && in.peek() != std::char_traits<char>::eof(); ++i ) {
            SensorEvaluationData sensor;
            in >> sensor;
            if ( CalculateContentHash( sensor ) != sensor.content_hash ) {
                std::abort();
            }
            std::ostringstream out;
            out << sensor;
            std::istringstream again( out.str() );
            SensorEvaluationData reread;
            again >> reread;
            if ( reread.name != sensor.name || reread.query != sensor.query ||
                 reread.what_hash != sensor.what_hash ) {
                std::abort();
            }
        }
    } catch ( SensorEvaluationDataHashMismatch const& ) {
    } catch ( std::ios_base::failure const& ) {
    }
    return 0;
}
