// URLMapDatabaseFuzz.cpp - fuzz target of the URL map's intake of unsigned URL chunks from the
// server. Whatever it stores must be served back as received: from the database file and from
// the cache that the first lookup fills.

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadChunkID.h"
#include "Download/URLHashCreator.h"
#include "Foundation/Assertions.h"
#include "FuzzReplay/FuzzCheck.h"
#include "Messages/URLMapDatabase.h"
#include "Runtime/SimulatedClock.h"

extern "C" int LLVMFuzzerInitialize( int*, char*** ) {
    InitializeCryptosystemNoFIPS();  // URL hashes
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    FuzzLog quiet;
    Range<std::uint8_t const*> const message( data, data + size );
    ProvidedURLChunk received;
    try {
        received = ParseURLChunkNoVerify( message );
    } catch ( BasicException const& ) {
        return 0;  // the parser refuses short input through its checks too
    }
    if ( received.downloadIdentifier == DownloadIdentifier() ) {
        return 0;
    }
    // Every expiration but minus infinity and NaN is still current at minus infinity.
    SimulatedClock clock( AbsoluteTime( -std::numeric_limits<double>::infinity() ) );
    URLMapDatabase database( clock, ":memory:" );
    std::vector<unsigned char> const hash =
        URLHashCreator::CreateSHA504Hash( AsOctets( received.url ) );
    Range<unsigned char const*> const key( hash.data(), hash.data() + hash.size() );
    if ( !Accepts( [&] {
             database.AcceptURLChunk( key, message, nullptr, URLChunkSource::Server );
         } ) ) {
        return 0;
    }
    for ( int pass = 0; pass < 2; ++pass ) {
        Potential<URLMapDatabase::Entry> const found = database.LookupByHash( key );
        FUZZ_CHECK( found.Exists() && database.IsCached( key ) );
        FUZZ_CHECK( found.Get().expiration == received.expiration );
        FUZZ_CHECK( found.Get().identifier == received.downloadIdentifier );
        std::vector<std::uint8_t> buffer( size + 65536 );
        SplitRange<std::uint8_t*> const out =
            found.Get().Serialize( SplitRange<std::uint8_t*>( AllAsArray( buffer ) ),
                                   DownloadChunkID( key ) );
        ProvidedURLChunk const served = ParseURLChunkNoVerify(
            Range<std::uint8_t const*>( out.Fore().begin(), out.Fore().end() ) );
        FUZZ_CHECK( served.url == received.url );
        FUZZ_CHECK( served.downloadIdentifier == received.downloadIdentifier );
        FUZZ_CHECK( served.expiration == received.expiration );
    }
    return 0;
}
