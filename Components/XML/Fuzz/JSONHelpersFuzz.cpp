// JSONHelpersFuzz.cpp - flat maps of texts read from JSON sent by API clients and plug-ins, written
// back and read again: the same map when every text is ASCII, and a fixed point after one pass
// otherwise (the writer replaces bytes that are not UTF-8).

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "FuzzReplay/FuzzCheck.h"
#include "XML/JSONHelpers.h"

namespace {

using TextMap = std::map<std::string, std::string>;

bool IsASCII( std::string const& text ) {
    for ( char c : text ) {
        if ( static_cast<unsigned char>( c ) >= 0x80 ) {
            return false;
        }
    }
    return true;
}

TextMap RoundTrip( TextMap const& map ) {
    std::string const json = GetJSONFromStringMap( map );
    FUZZ_CHECK( !json.empty() && json.back() == '\n' );
    return GetStringMapFromJSON( json );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( const uint8_t* data, size_t size ) {
    // Never throws, whatever the text; an escaping exception ends the run as a finding.
    TextMap const map =
        GetStringMapFromJSON( std::string( reinterpret_cast<char const*>( data ), size ) );
    TextMap const again = RoundTrip( map );
    bool ascii = true;
    for ( auto const& [name, text] : map ) {
        ascii = ascii && IsASCII( name ) && IsASCII( text );
    }
    if ( ascii ) {
        FUZZ_CHECK( again == map );
    }
    FUZZ_CHECK( RoundTrip( again ) == again );
    return 0;
}
