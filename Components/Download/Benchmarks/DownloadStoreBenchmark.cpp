// DownloadStoreBenchmark.cpp - the chunk store against its plain baselines: hash trees and
// packages against bare EVP digests, batches of wanted chunks against a full sort, opening a
// chunk cache against one digest pass over its file, and saving and loading a catalog.

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadCache.h"
#include "Download/DownloadCatalog.h"
#include "Download/DownloadChunkRequestScheduler.h"
#include "Download/DownloadHashTree.h"
#include "Download/DownloadPackage.h"
#include "Download/FileBufferCache.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"

namespace {

namespace fs = boost::filesystem;

std::uint64_t const kTreeFileSize = 256ull << 20;
std::size_t const kChunk = 65024;
std::uint64_t const kCacheBlocks = 16384;

// A folder with the large files, made once per run and removed at exit.
class Scratch {
public:
    static Scratch& Get() {
        static Scratch scratch;
        return scratch;
    }

    ~Scratch() { fs::remove_all( m_folder ); }

    fs::path const& Folder() const { return m_folder; }

    fs::path const& RandomFile() {
        if ( m_random.empty() ) {
            m_random = m_folder / "random";
            std::mt19937_64 generator( 1 );
            std::vector<std::uint64_t> block( 1 << 17 );
            std::ofstream out( m_random.string(), std::ios::binary );
            for ( std::uint64_t written = 0; written < kTreeFileSize; written += 1 << 20 ) {
                std::generate( block.begin(), block.end(), std::ref( generator ) );
                out.write( reinterpret_cast<char const*>( block.data() ), 1 << 20 );
            }
        }
        return m_random;
    }

    // A full cache file: every block holds the largest chunk a 64-byte ID leaves room for.
    fs::path const& CacheFile() {
        if ( m_cache.empty() ) {
            m_cache = m_folder / "FullCacheFile";
            SimulatedClock clock;
            StreamFileBufferCache files( clock );
            std::unique_ptr<AuthenticationCreator> const hasher( Hasher() );
            DownloadCache cache(
                files,
                DownloadCacheDescriptor{ m_cache.string(), 1,
                                         kCacheBlocks * DownloadCache::kBlockSize, false },
                AbsoluteTime( 0 ), *hasher );
            std::mt19937_64 generator( 2 );
            std::vector<std::uint8_t> data( 65467 );
            Pseudorandomizer random;
            for ( std::uint64_t i = 0; i < kCacheBlocks; ++i ) {
                std::generate( data.begin(), data.end(), std::ref( generator ) );
                DownloadChunkID const id( AllAsArray( data ), *hasher );
                cache.AcceptChunk( files, AllAsArray( data ), id, AbsoluteTime( 0 ), random );
            }
        }
        return m_cache;
    }

    static AuthenticationCreator* Hasher() {
        return KorvelCryptosystem()->NewHashCreator( GetChunkCollectionHashAlgorithm() );
    }

private:
    Scratch() : m_folder( fs::temp_directory_path() / fs::unique_path( "store-bench-%%%%-%%%%" ) ) {
        InitializeCryptosystemNoFIPS();
        fs::create_directories( m_folder );
    }

    fs::path m_folder;
    fs::path m_random;
    fs::path m_cache;
};

// Baseline: read the file chunk by chunk, one EVP SHA-512 per chunk and a streaming SHA-256.
void BM_TreeBaselineEVP( benchmark::State& state ) {
    fs::path const& file = Scratch::Get().RandomFile();
    std::vector<char> buffer( kChunk );
    unsigned char digest[EVP_MAX_MD_SIZE];
    for ( auto _ : state ) {
        std::ifstream in( file.string(), std::ios::binary );
        EVP_MD_CTX* whole = EVP_MD_CTX_new();
        EVP_DigestInit_ex( whole, EVP_sha256(), nullptr );
        while ( in.read( buffer.data(), std::streamsize( buffer.size() ) ) || in.gcount() > 0 ) {
            std::size_t const n = std::size_t( in.gcount() );
            unsigned length = 0;
            EVP_Digest( buffer.data(), n, digest, &length, EVP_sha512(), nullptr );
            EVP_DigestUpdate( whole, buffer.data(), n );
        }
        EVP_DigestFinal_ex( whole, digest, nullptr );
        EVP_MD_CTX_free( whole );
        benchmark::DoNotOptimize( digest );
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kTreeFileSize ) );
}

void BM_TreeHashTree( benchmark::State& state ) {
    fs::path const& file = Scratch::Get().RandomFile();
    SimulatedClock clock;
    StreamFileBufferCache files( clock );
    for ( auto _ : state ) {
        DownloadHashTree const tree( files, file, DownloadHashTree::NoProgressFunctor() );
        benchmark::DoNotOptimize( tree.CreateDownloadIdentifier() );
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kTreeFileSize ) );
}

void BM_TreePackage( benchmark::State& state ) {
    fs::path const& file = Scratch::Get().RandomFile();
    fs::path const out = Scratch::Get().Folder() / "packages";
    fs::create_directories( out );
    SimulatedClock clock;
    StreamFileBufferCache files( clock );
    Pseudorandomizer random;
    for ( auto _ : state ) {
        DownloadPackage const package( files, random, out, file,
                                       DownloadHashTree::NoProgressFunctor() );
        benchmark::DoNotOptimize( package.Identifier() );
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kTreeFileSize ) );
}

std::size_t const kWanted = 100000;
TimeDifference const kPeriod( 0 );
Interval<TimeDifference> const kBounds{ TimeDifference( 60 ), TimeDifference( 15360 ) };

DownloadChunkID WantedID( std::uint64_t i ) {
    std::uint8_t bytes[64] = {};
    for ( int b = 0; b < 8; ++b ) {
        bytes[b] = std::uint8_t( i >> ( 56 - 8 * b ) );
    }
    return DownloadChunkID( Range<std::uint8_t const*>( bytes, bytes + 64 ) );
}

// Baseline: keep the wanted chunks in a vector and sort all of them for every batch.
void BM_BatchBaselineFullSort( benchmark::State& state ) {
    Pseudorandomizer random;
    std::vector<WantedChunk> chunks;
    for ( std::size_t i = 0; i < kWanted; ++i ) {
        chunks.push_back( FirstWantedChunk( WantedID( i ), 0, 1, random ) );
    }
    double now = 0;
    for ( auto _ : state ) {
        now += 1;
        std::sort( chunks.begin(), chunks.end() );
        std::vector<DownloadChunkID> batch;
        for ( std::size_t i = 0; i < 100 && !( chunks[i].nextAskingTime > AbsoluteTime( now ) );
              ++i ) {
            batch.push_back( chunks[i].id );
            chunks[i] = NextWantedChunk( chunks[i], AbsoluteTime( now ), kPeriod, kBounds );
        }
        benchmark::DoNotOptimize( batch.data() );
    }
}

void BM_BatchScheduler( benchmark::State& state ) {
    Pseudorandomizer random;
    DownloadChunkRequestScheduler scheduler;
    for ( std::size_t i = 0; i < kWanted; ++i ) {
        scheduler.AddWantedChunk( WantedID( i ), 0, random );
    }
    double now = 0;
    for ( auto _ : state ) {
        now += 1;
        std::vector<DownloadChunkID> const batch =
            scheduler.GetChunksToAskForwardFor( 100, ~0ull, AbsoluteTime( now ), kPeriod, kBounds );
        benchmark::DoNotOptimize( batch.data() );
    }
}

void BM_SchedulerAddRemove( benchmark::State& state ) {
    Pseudorandomizer random;
    DownloadChunkRequestScheduler scheduler;
    for ( std::size_t i = 0; i < kWanted; ++i ) {
        scheduler.AddWantedChunk( WantedID( i ), 0, random );
    }
    std::uint64_t next = kWanted;
    for ( auto _ : state ) {
        DownloadChunkID const id = WantedID( next++ );
        scheduler.AddWantedChunk( id, 0, random );
        scheduler.RemoveWantedChunk( id );
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * 2 ) );
}

void BM_SchedulerMarkRequested( benchmark::State& state ) {
    Pseudorandomizer random;
    DownloadChunkRequestScheduler scheduler;
    for ( std::size_t i = 0; i < kWanted; ++i ) {
        scheduler.AddWantedChunk( WantedID( i ), 0, random );
    }
    std::uint64_t next = 0;
    for ( auto _ : state ) {
        // A reverse request moves the chunk backward, a forward one raises it; then it returns.
        DownloadChunkID const id = WantedID( next++ % kWanted );
        scheduler.MarkRequested( id, { true, false, true } );
        state.PauseTiming();
        scheduler.RemoveWantedChunk( id );
        scheduler.AddWantedChunk( id, 0, random );
        state.ResumeTiming();
    }
}

// Baseline: one streaming SHA-512 over the whole cache file.
void BM_CacheOpenBaselineEVP( benchmark::State& state ) {
    fs::path const& file = Scratch::Get().CacheFile();
    std::vector<char> buffer( DownloadCache::kBlockSize );
    unsigned char digest[EVP_MAX_MD_SIZE];
    for ( auto _ : state ) {
        std::ifstream in( file.string(), std::ios::binary );
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex( context, EVP_sha512(), nullptr );
        while ( in.read( buffer.data(), std::streamsize( buffer.size() ) ) || in.gcount() > 0 ) {
            EVP_DigestUpdate( context, buffer.data(), std::size_t( in.gcount() ) );
        }
        EVP_DigestFinal_ex( context, digest, nullptr );
        EVP_MD_CTX_free( context );
        benchmark::DoNotOptimize( digest );
    }
    state.SetBytesProcessed(
        std::int64_t( state.iterations() * kCacheBlocks * DownloadCache::kBlockSize ) );
}

void BM_CacheOpen( benchmark::State& state ) {
    fs::path const& file = Scratch::Get().CacheFile();
    SimulatedClock clock;
    StreamFileBufferCache files( clock );
    std::unique_ptr<AuthenticationCreator> const hasher( Scratch::Hasher() );
    for ( auto _ : state ) {
        DownloadCache cache(
            files,
            DownloadCacheDescriptor{ file.string(), 1, kCacheBlocks * DownloadCache::kBlockSize,
                                     false },
            AbsoluteTime( 0 ), *hasher );
        if ( cache.Size() != kCacheBlocks * DownloadCache::kBlockSize ) {
            state.SkipWithError( "the cache did not index every block" );
        }
        cache.Close( files );
    }
    state.SetBytesProcessed(
        std::int64_t( state.iterations() * kCacheBlocks * DownloadCache::kBlockSize ) );
}

std::vector<DownloadCatalogEntry> CatalogEntries() {
    std::vector<DownloadCatalogEntry> entries;
    for ( std::uint64_t i = 0; i < 10000; ++i ) {
        DownloadCatalogEntry entry;
        entry.identifier = DownloadIdentifier( std::to_string( i ), "SHA-512", WantedID( i ),
                                               ExpectedPlaneSizes( 65025 + i * 1000 ) );
        entry.expiration = { AbsoluteTime( 1e8 ), AbsoluteTime( 1e8 + 86400 ) };
        entry.complete = i % 2 == 0;
        entry.creationTime = entry.lastReadTime = entry.lastWriteTime = AbsoluteTime( 1e8 );
        entries.push_back( entry );
    }
    return entries;
}

void BM_CatalogSave( benchmark::State& state ) {
    std::vector<DownloadCatalogEntry> const entries = CatalogEntries();
    DownloadCatalogPaths const paths = MakeDownloadCatalogPaths( Scratch::Get().Folder() );
    for ( auto _ : state ) {
        WriteDownloadCatalog( paths, entries );
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * entries.size() ) );
}

void BM_CatalogLoad( benchmark::State& state ) {
    std::vector<DownloadCatalogEntry> const entries = CatalogEntries();
    DownloadCatalogPaths const paths = MakeDownloadCatalogPaths( Scratch::Get().Folder() );
    WriteDownloadCatalog( paths, entries );
    for ( auto _ : state ) {
        std::vector<DownloadCatalogEntry> const read = ReadDownloadCatalog( paths );
        if ( read.size() != entries.size() ) {
            state.SkipWithError( "the catalog did not read back" );
        }
    }
    state.SetItemsProcessed( std::int64_t( state.iterations() * entries.size() ) );
}

}  // namespace

BENCHMARK( BM_TreeBaselineEVP )->Unit( benchmark::kMillisecond )->MinTime( 2 );
BENCHMARK( BM_TreeHashTree )->Unit( benchmark::kMillisecond )->MinTime( 2 );
BENCHMARK( BM_TreePackage )->Unit( benchmark::kMillisecond )->MinTime( 2 );
BENCHMARK( BM_BatchBaselineFullSort )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_BatchScheduler )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_SchedulerAddRemove );
BENCHMARK( BM_SchedulerMarkRequested );
BENCHMARK( BM_CacheOpenBaselineEVP )->Unit( benchmark::kMillisecond )->MinTime( 2 );
BENCHMARK( BM_CacheOpen )->Unit( benchmark::kMillisecond )->MinTime( 2 );
BENCHMARK( BM_CatalogSave )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_CatalogLoad )->Unit( benchmark::kMillisecond );
