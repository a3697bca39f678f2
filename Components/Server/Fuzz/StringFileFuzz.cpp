// StringFileFuzz.cpp - fuzz target of the per-sensor string file reader. Reading must end in its
// entries or an exception; the entries read are written again and read back to the same bytes.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"
#include "Foundation/StreamVersion.h"
#include "Server/Strings/StringData.h"
#include "Server/Strings/StringFile.h"

namespace {

using Entries = std::vector<std::pair<std::uint32_t, std::unique_ptr<StringData>>>;

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

Entries Read( std::string const& bytes ) {
    std::istringstream in( bytes );
    StringFileReader reader( in, bytes.size() );
    Entries entries;
    std::uint64_t const count = reader.ReadCount();
    for ( std::uint64_t i = 0; i < count; ++i ) {
        std::uint32_t const key = reader.ReadKey();
        entries.emplace_back( key, key == 0 ? nullptr : reader.ReadRecord() );
    }
    reader.ReadTrailer();
    return entries;
}

std::string Write( Entries const& entries ) {
    std::ostringstream stream;
    OutStreamToOStream out( stream, StringFileStreamVersion() );
    WriteFormattedUIntMax( out, UnsignedDecimal{ 20 }, entries.size() );
    for ( auto const& entry : entries ) {
        WriteStringFileEntry( out, entry.first, entry.second.get() );
    }
    out.WriteTrailingVersionLine();
    out.RewriteInitialVersionLine();
    return stream.str();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Entries entries;
    try {
        entries = Read( std::string( reinterpret_cast<char const*>( data ), size ) );
    } catch ( std::exception const& ) {
        return 0;
    }
    std::string const written = Write( entries );
    Require( Write( Read( written ) ) == written );
    return 0;
}
