// JSONHelpersFuzz.cpp - flat maps of texts read from JSON sent by API clients and plug-ins.

#include <cstddef>
#include <cstdint>
#include <string>

#include "XML/JSONHelpers.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    // Never throws, whatever the text; an escaping exception ends the run as a finding.
    std::map<std::string, std::string> const map =
        GetStringMapFromJSON( std::string( reinterpret_cast<char const*>( data ), size ) );
    GetJSONFromStringMap( map );
    return 0;
}
