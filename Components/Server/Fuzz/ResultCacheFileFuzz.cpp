// ResultCacheFileFuzz.cpp - fuzz target of the result-cache file reader. The first byte picks the
// format (records, text with epoch, plain text); the rest is the file. Reading must end in
// loaded caches or an exception of the text reader, and a second read of the same bytes must
// load the same.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <sstream>
#include <string>

#include "SOAP/Results/ResultCache.h"
#include "Server/Results/ResultCacheSerializer.h"

namespace {

void Require( bool condition ) {
    if ( !condition ) {
        __builtin_trap();
    }
}

struct Loaded {
    std::string epoch;
    ResultCacheMap caches;
    RecentSQIDMap recent;
    bool failed = false;
};

Loaded Load( ResultCacheSerializer const& serializer, std::string const& bytes ) {
    Loaded loaded;
    std::istringstream stream( bytes );
    try {
        serializer.ReadFromStream( stream, loaded.epoch, loaded.caches, loaded.recent );
    } catch ( std::exception const& ) {
        loaded.failed = true;
    }
    return loaded;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    if ( size == 0 ) {
        return 0;
    }
    auto const version = static_cast<ResultCacheSerializer::ResultCacheVersion>( data[0] % 3 );
    ResultCacheSerializer const serializer( "unused", "unused", version );
    std::string const bytes( reinterpret_cast<char const*>( data + 1 ), size - 1 );
    Loaded const first = Load( serializer, bytes );
    // The record reader never throws: a damaged record ends the file.
    Require( version != ResultCacheSerializer::Records || !first.failed );
    Loaded const second = Load( serializer, bytes );
    Require( first.failed == second.failed && first.epoch == second.epoch &&
             first.recent == second.recent && first.caches.size() == second.caches.size() );
    for ( auto const& [questionID, cache] : first.caches ) {
        ResultCache const& again = second.caches.at( questionID );
        Require( cache.computerToResultMap == again.computerToResultMap &&
                 cache.howHashToCountMap == again.howHashToCountMap &&
                 cache.whatHashVector == again.whatHashVector );
    }
    return 0;
}
