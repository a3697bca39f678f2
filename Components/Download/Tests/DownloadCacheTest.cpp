// DownloadCacheTest.cpp - chunk cache files on real files: the block layout, scanning, sampling,
// eviction, limits, purging and the list of caches.

#include "Download/DownloadCache.h"

#include "Download/Tests/DownloadTestFolder.h"
#include "Runtime/Pseudorandomizer.h"
#include "TestSupport/CapturedLog.h"

namespace fs = boost::filesystem;

namespace {

std::uint64_t const kBlock = DownloadCache::kBlockSize;

class DownloadCacheTest : public DownloadTestFolder {
protected:
    DownloadCacheTest() : m_path( m_folder / "FullCacheFile" ), m_hasher( ChunkHasher() ) {
        m_random.Reset( 11 );
    }

    DownloadCacheDescriptor Descriptor( std::uint64_t blocks, std::uint64_t chunks = 1 ) const {
        return DownloadCacheDescriptor{ m_path.string(), chunks, blocks * kBlock, false };
    }

    std::unique_ptr<DownloadCache> Open( std::uint64_t blocks, std::uint64_t chunks = 1 ) {
        m_cache.CloseAll();
        return std::make_unique<DownloadCache>( m_cache, Descriptor( blocks, chunks ),
                                                AbsoluteTime( 0 ), *m_hasher );
    }

    // A chunk of its own bytes, and its ID.
    std::pair<Bytes, DownloadChunkID> Chunk( std::size_t size, std::size_t seed ) {
        Bytes data = Pattern( size, seed );
        return { data, Digest( data ) };
    }

    DownloadChunkID Accept( DownloadCache& cache, std::size_t size, std::size_t seed ) {
        auto [data, id] = Chunk( size, seed );
        cache.AcceptChunk( m_cache, AllAsArray( data ), id, AbsoluteTime( 0 ), m_random );
        return id;
    }

    Bytes Provide( DownloadCache& cache, DownloadChunkID const& id, std::size_t room = 70000 ) {
        Bytes out( room );
        SplitRange<std::uint8_t*> const provided =
            cache.ProvideChunk( m_cache, AllAsArray( out ), id, AbsoluteTime( 0 ), *m_hasher );
        out.resize( provided.Fore().size() );
        return out;
    }

    std::uint64_t FileSize() {
        m_cache.CloseAll();
        return fs::file_size( m_path );
    }

    fs::path m_path;
    std::unique_ptr<AuthenticationCreator> m_hasher;
    Pseudorandomizer m_random;
};

}  // namespace

TEST_F( DownloadCacheTest, TheBlockLayoutByteForByte ) {
    CapturedLog log;
    WriteFile( "FullCacheFile", Bytes( 100, 'x' ) );  // shorter than a block: nothing to scan
    std::unique_ptr<DownloadCache> cache = Open( 4 );
    EXPECT_EQ( cache->Size(), 0u );
    auto const [data, id] = Chunk( 100, 3 );
    cache->AcceptChunk( m_cache, AllAsArray( data ), id, AbsoluteTime( 0 ), m_random );
    EXPECT_EQ( cache->Size(), kBlock );

    // The first write starts the file anew at block 0.
    ASSERT_EQ( FileSize(), kBlock );
    Bytes expected{ 0, 100 };
    expected.insert( expected.end(), data.begin(), data.end() );
    expected.push_back( 64 );
    expected.insert( expected.end(), id.Bytes().begin(), id.Bytes().end() );
    std::uint64_t const padding = 65531 - 100 - 64;
    expected.push_back( std::uint8_t( padding >> 8 ) );
    expected.push_back( std::uint8_t( padding ) );
    expected.resize( kBlock, 0 );
    EXPECT_EQ( ReadAll( m_path ), expected );
    EXPECT_TRUE( log.Contains( "Wrote data " + id.Name() + " into cache at 2-102" ) );

    EXPECT_EQ( Provide( *cache, id ), data );
    EXPECT_EQ( Provide( *cache, id, 100 ), data );  // exactly as long: nothing remains
    EXPECT_THROW( Provide( *cache, id, 99 ), InputRangeTooSmall );
    EXPECT_TRUE( Provide( *cache, Digest( Pattern( 5 ) ) ).empty() );

    // An empty chunk is not kept: its block would read back as free.
    DownloadChunkID const empty = Accept( *cache, 0, 0 );
    EXPECT_FALSE( cache->HasChunk( empty ) );
    EXPECT_EQ( cache->Size(), kBlock );

    // Reopened, the chunk is found again.
    log.Clear();
    cache = Open( 4 );
    EXPECT_TRUE( cache->HasChunk( id ) );
    EXPECT_TRUE( log.Contains( "Found data " + id.Name() + " in cache at 2-102" ) );
    EXPECT_EQ( Provide( *cache, id ), data );

    // The largest chunk with a 64-byte ID fills the block to its last byte; one more fails.
    cache = Open( 4 );
    DownloadChunkID const largest = Accept( *cache, 65467, 1 );
    EXPECT_EQ( Provide( *cache, largest ).size(), 65467u );
    log.Clear();
    DownloadChunkID const tooLarge = Accept( *cache, 65468, 1 );
    EXPECT_FALSE( cache->HasChunk( tooLarge ) );
    EXPECT_TRUE( log.Contains( "Failed to write data " + tooLarge.Name() +
                               " into the cache with exception " ) );
}

TEST_F( DownloadCacheTest, ScanningBlocksAndFreeBlocksReused ) {
    std::unique_ptr<DownloadCache> cache = Open( 8 );
    DownloadChunkID const a = Accept( *cache, 10, 1 );
    DownloadChunkID const b = Accept( *cache, 20, 2 );
    DownloadChunkID const c = Accept( *cache, 30, 3 );
    cache->PurgeChunk( m_cache, b );
    EXPECT_FALSE( cache->HasChunk( b ) );
    // A trailing partial block is ignored.
    m_cache.CloseAll();
    std::ofstream( m_path.string(), std::ios::binary | std::ios::app ) << "partial";

    CapturedLog log;
    cache = Open( 8 );
    EXPECT_TRUE( cache->HasChunk( a ) );
    EXPECT_FALSE( cache->HasChunk( b ) );
    EXPECT_TRUE( cache->HasChunk( c ) );
    EXPECT_EQ( cache->FreeBlocksForTesting(), std::vector<std::uint64_t>{ kBlock } );
    EXPECT_TRUE( log.Contains( "Found free block in cache" ) );
    DownloadChunkID const d = Accept( *cache, 40, 4 );
    EXPECT_EQ( cache->PlaceForTesting( d ),
               ( Interval<std::uint64_t>{ kBlock + 2, kBlock + 42 } ) );
    EXPECT_TRUE( cache->FreeBlocksForTesting().empty() );

    // A longer file is cut to the limit on open.
    cache = Open( 2 );
    EXPECT_EQ( FileSize(), 2 * kBlock );
    EXPECT_TRUE( cache->HasChunk( a ) );
    EXPECT_TRUE( cache->HasChunk( d ) );
    EXPECT_FALSE( cache->HasChunk( c ) );
}

TEST_F( DownloadCacheTest, DamagedBlocksStopTheScanOrAreMarkedOut ) {
    std::unique_ptr<DownloadCache> cache = Open( 8 );
    DownloadChunkID const a = Accept( *cache, 10, 1 );
    DownloadChunkID const b = Accept( *cache, 20, 2 );
    DownloadChunkID const c = Accept( *cache, 30, 3 );
    // Damage the data of the middle block.
    m_cache.WriteFileSegment( AsOctets( "damage" ), m_path, kBlock + 2, false );

    CapturedLog log;
    cache = Open( 8 );
    EXPECT_TRUE( log.Contains( "Found hash mismatch in cache file" ) );
    EXPECT_TRUE( cache->HasChunk( a ) );
    EXPECT_FALSE( cache->HasChunk( b ) );
    EXPECT_FALSE( cache->HasChunk( c ) );  // after the stop: not tracked
    // Growing at the end writes the damaged block first.
    DownloadChunkID const d = Accept( *cache, 40, 4 );
    EXPECT_EQ( cache->PlaceForTesting( d ).start, kBlock + 2 );

    // Damage found on provide: marked out, its block freed, nothing provided.
    m_cache.WriteFileSegment( AsOctets( "damage" ), m_path, 2, false );
    log.Clear();
    EXPECT_TRUE( Provide( *cache, a ).empty() );
    EXPECT_TRUE( log.Contains( "Marking out a bad download cache chunk" ) );
    EXPECT_FALSE( cache->HasChunk( a ) );
    EXPECT_EQ( cache->FreeBlocksForTesting(), std::vector<std::uint64_t>{ 0 } );

    // A bad data length stops the scan too.
    m_cache.WriteFileSegment( AllAsArray( Bytes{ 0xFF, 0xFF } ), m_path, 0, false );
    log.Clear();
    cache = Open( 8 );
    EXPECT_TRUE( log.Contains( "Found bad data length in cache" ) );
    EXPECT_EQ( cache->Size(), 0u );
}

// A stale copy of a chunk: the later block is indexed, the earlier reused, and growth never lands
// on the held block.
TEST_F( DownloadCacheTest, TwoBlocksWithOneIdentifier ) {
    std::unique_ptr<DownloadCache> cache = Open( 8 );
    DownloadChunkID const a = Accept( *cache, 10, 1 );
    m_cache.CloseAll();
    Bytes const block = ReadAll( m_path );
    std::ofstream( m_path.string(), std::ios::binary | std::ios::app )
        .write( reinterpret_cast<char const*>( block.data() ), std::streamsize( block.size() ) );

    cache = Open( 8 );
    EXPECT_EQ( cache->PlaceForTesting( a ).start, kBlock + 2 );
    EXPECT_EQ( cache->FreeBlocksForTesting(), std::vector<std::uint64_t>{ 0 } );
    DownloadChunkID const b = Accept( *cache, 20, 2 );
    DownloadChunkID const c = Accept( *cache, 30, 3 );
    EXPECT_EQ( cache->PlaceForTesting( b ).start, 2u );
    EXPECT_EQ( cache->PlaceForTesting( c ).start, 2 * kBlock + 2 );
    EXPECT_EQ( Provide( *cache, a ), Pattern( 10, 1 ) );
}

TEST_F( DownloadCacheTest, LimitsAndSampling ) {
    // Below one block nothing is written; with room for the whole data set everything is.
    std::unique_ptr<DownloadCache> tiny = Open( 0 );
    Accept( *tiny, 10, 1 );
    EXPECT_EQ( tiny->Size(), 0u );
    EXPECT_FALSE( fs::exists( m_path ) );

    std::unique_ptr<DownloadCache> cache = Open( 5, 5 );
    std::vector<DownloadChunkID> ids;
    for ( std::size_t i = 0; i < 5; ++i ) {
        ids.push_back( Accept( *cache, 10, i ) );
    }
    EXPECT_EQ( cache->Size(), 5 * kBlock );
    cache->PurgeChunk( m_cache, ids[4] );

    // 5 to 3 blocks keeps blocks 0 to 2 and cuts the file; raising never grows it.
    cache->SetSizeLimit( m_cache, 3 * kBlock + 100 );
    EXPECT_EQ( FileSize(), 3 * kBlock );
    EXPECT_EQ( cache->Size(), 3 * kBlock );
    EXPECT_FALSE( cache->HasChunk( ids[3] ) );
    EXPECT_TRUE( cache->FreeBlocksForTesting().empty() );
    cache->SetSizeLimit( m_cache, 10 * kBlock );
    EXPECT_EQ( FileSize(), 3 * kBlock );

    // A held chunk offered and drawn as not kept goes on the spare list once; kept, it leaves it
    // and is not written again.
    cache->SetChunksInFullDataSet( ~0ull );  // a share of about 0: never kept
    Accept( *cache, 10, 0 );
    Accept( *cache, 10, 0 );
    EXPECT_EQ( cache->SpareCountForTesting(), 1u );
    cache->SetChunksInFullDataSet( 1 );
    CapturedLog log;
    Accept( *cache, 10, 0 );
    EXPECT_EQ( cache->SpareCountForTesting(), 0u );
    EXPECT_FALSE( log.Contains( "Wrote data" ) );

    // Full: the spare chunk is the first victim.
    cache->SetSizeLimit( m_cache, 3 * kBlock );
    cache->SetChunksInFullDataSet( ~0ull );
    Accept( *cache, 10, 1 );
    cache->SetChunksInFullDataSet( 1 );
    DownloadChunkID const fresh = Accept( *cache, 10, 9 );
    EXPECT_TRUE( cache->HasChunk( fresh ) );
    EXPECT_FALSE( cache->HasChunk( ids[1] ) );
    EXPECT_EQ( cache->Size(), 3 * kBlock );
}

// With the limit reached and no spare chunk, the victim is the entry at u × n in ID order, u the
// generator's next word over 2^32: every entry is equally likely.
TEST_F( DownloadCacheTest, EvictionDrawsUniformly ) {
    std::unique_ptr<DownloadCache> cache = Open( 4, 4 );
    std::vector<DownloadChunkID> held;
    for ( std::size_t i = 0; i < 4; ++i ) {
        held.push_back( Accept( *cache, 10, i ) );
    }
    std::vector<int> evictions( 4, 0 );
    for ( std::size_t round = 0; round < 40; ++round ) {
        std::sort( held.begin(), held.end() );
        Pseudorandomizer copy = m_random;
        std::size_t const expected = std::size_t( double( copy.GetWord() ) / 4294967296.0 * 4 );
        DownloadChunkID const victim = held[expected];
        DownloadChunkID const fresh = Accept( *cache, 10, 100 + round );
        EXPECT_FALSE( cache->HasChunk( victim ) );
        EXPECT_TRUE( cache->HasChunk( fresh ) );
        ++evictions[expected];
        held[expected] = fresh;
    }
    for ( int count : evictions ) {
        EXPECT_GT( count, 3 );
    }
}

TEST_F( DownloadCacheTest, PurgedBlocksAndClosedCaches ) {
    std::unique_ptr<DownloadCache> cache = Open( 4 );
    DownloadChunkID const a = Accept( *cache, 10, 1 );
    CapturedLog log;
    cache->PurgeChunk( m_cache, a );
    EXPECT_TRUE( log.Contains( "Purging " + a.Name() + " from cache" ) );
    EXPECT_TRUE( log.Contains( "Erasing " + a.Name() + " from cache at 2-12" ) );
    EXPECT_EQ( ReadAll( m_path ), Bytes( kBlock, 0 ) );
    cache = Open( 4 );
    EXPECT_EQ( cache->FreeBlocksForTesting(), std::vector<std::uint64_t>{ 0 } );

    cache->Close( m_cache );
    EXPECT_TRUE( cache->Path().empty() );
    Accept( *cache, 10, 1 );
    EXPECT_EQ( cache->Size(), 0u );

    cache = Open( 4 );
    cache->Clear( m_cache );
    EXPECT_FALSE( fs::exists( m_path ) );
}

TEST_F( DownloadCacheTest, TheListOfCaches ) {
    DownloadCacheCollection caches( *m_hasher, m_cache );
    fs::path const hot = m_folder / "HotCacheFile";
    caches.insert( AbsoluteTime( 0 ), caches.end(), Descriptor( 4 ) );
    caches.insert( AbsoluteTime( 0 ), caches.end(),
                   DownloadCacheDescriptor{ hot.string(), 1, 4 * kBlock, false } );
    ASSERT_EQ( caches.size(), 2u );
    EXPECT_EQ( ( *caches.begin() )->Path(), m_path );

    auto const [data, id] = Chunk( 50, 5 );
    caches.AcceptChunk( AllAsArray( data ), id, AbsoluteTime( 0 ), m_random );
    EXPECT_TRUE( ( *caches.find( m_path ) )->HasChunk( id ) );
    EXPECT_TRUE( ( *caches.find( hot ) )->HasChunk( id ) );
    Bytes out( 100 );
    EXPECT_EQ( caches.ProvideChunk( AllAsArray( out ), id, AbsoluteTime( 0 ) ).Fore().size(), 50u );

    caches.erase( m_path );
    EXPECT_EQ( caches.find( m_path ), caches.end() );
    EXPECT_TRUE( caches.HasChunk( id ) );
    caches.PurgeChunk( id );
    EXPECT_FALSE( caches.HasChunk( id ) );
    EXPECT_EQ( caches.ProvideChunk( AllAsArray( out ), id, AbsoluteTime( 0 ) ).Fore().size(), 0u );
    caches.erase( m_folder / "none" );
    caches.erase( caches.begin(), caches.end() );
    EXPECT_EQ( caches.size(), 0u );
}
