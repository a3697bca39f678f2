// SADateTimeFuzz.cpp - date and time texts as the database server sends them: any bytes are read
// or refused with SAException, and a value that was read reads back the same from its own text.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "SQLAccess/SADateTime.h"
#include "SQLAccess/SAException.h"

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    std::string const text( reinterpret_cast<char const*>( data ), size );
    SADateTime read;
    try {
        read = SADateTime::FromText( text );
    } catch ( SAException const& ) {
        return 0;
    }
    // Text() keeps microseconds, as PostgreSQL does.
    SADateTime const expected( read.GetYear(), read.GetMonth(), read.GetDay(), read.GetHour(),
                               read.GetMinute(), read.GetSecond(), read.Fraction() / 1000 * 1000 );
    try {
        if ( !( SADateTime::FromText( read.Text() ) == expected ) ) {
            std::abort();
        }
    } catch ( SAException const& ) {
        std::abort();
    }
    return 0;
}
