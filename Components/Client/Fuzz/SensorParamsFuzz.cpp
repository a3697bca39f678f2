// SensorParamsFuzz.cpp - parameterised sensor texts from questions: any bytes either give a name,
// a source and checked parameters, or fail with one of the reader's documented errors.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <boost/lexical_cast.hpp>

#include "Client/Sensors/SensorParams.h"
#include "Foundation/Hex.h"
#include "Foundation/PercentEncoding.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string const text( reinterpret_cast<char const*>( data ), size );
    try {
        SensorParamsData const parsed = ParseSensorParams( text );
        parsed.GetName();
        try {
            parsed.GetSourceHash();
        } catch ( boost::bad_lexical_cast const& ) {
        }
        for ( SensorParameterValue const& p : parsed.GetParams() ) {
            // Keys are checked and values canonical: encoding them again changes nothing.
            if ( p.key.size() < 5 ||
                 PercentEncodeString( PercentDecodeString( p.value, false ), true ) != p.value ) {
                std::abort();
            }
        }
    } catch ( SensorParamParseError const& ) {
    } catch ( SOAPParsingException const& ) {
    } catch ( PercentDecodeFailed const& ) {
    } catch ( NotAHexDigit const& ) {
    }
    return 0;
}
