// ValueComparatorsFuzz.cpp - fuzz target of the answer value orders: the input is two texts split
// at the first zero octet, compared both ways with every function of the table.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Foundation/Assertions.h"
#include "Messages/ValueComparators.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::string const input( reinterpret_cast<char const*>( data ), size );
    std::size_t const split = input.find( '\0' );
    std::string const a = input.substr( 0, split );
    std::string const b = split == std::string::npos ? std::string() : input.substr( split + 1 );
    for ( FilterOperationLessFunction const& less : FilterOperationLessFunctions ) {
        // A strict order never puts each text before the other.
        if ( less( a, b ) && less( b, a ) ) {
            std::abort();
        }
        if ( less( a, a ) ) {
            std::abort();
        }
    }
    try {
        AbsoluteTimeLess( a, b );
    } catch ( BasicException const& ) {
    }
    return 0;
}
