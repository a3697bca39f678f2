// ValueConvertersFuzz.cpp - fuzz target of the answer sort-key converters: every converter of the
// table on the input, with and without case folding; none may throw or crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "Foundation/Assertions.h"
#include "FuzzReplay/FuzzCheck.h"
#include "Messages/ValueConverters.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    std::string const text( reinterpret_cast<char const*>( data ), size );
    for ( FilterOperationToDoubleFunction const& convert : FilterOperationToDoubleFunctions ) {
        double const plain = convert( text, false );
        double const folded = convert( text, true );
        (void)folded;
        // Every converter is a function of its text.
        FUZZ_CHECK( plain == convert( text, false ) || plain != plain );
    }
    return 0;
}
