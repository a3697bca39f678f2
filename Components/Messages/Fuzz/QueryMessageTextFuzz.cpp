// QueryMessageTextFuzz.cpp - fuzz target of the question's text form reader.

#include <cstddef>
#include <cstdint>
#include <ios>
#include <sstream>
#include <string>

#include "Foundation/Assertions.h"
#include "Messages/QueryMessageSize.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::istringstream stream( std::string( reinterpret_cast<char const*>( data ), size ) );
    QueryMessage question;
    try {
        ReadFromStream( stream, question );
    } catch ( BasicException const& ) {
    } catch ( std::ios_base::failure const& ) {
    }
    return 0;
}
