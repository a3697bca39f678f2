// DownloadCollectionBenchmark.cpp - a chunk collection accepting and serving data chunks, against
// a bare SHA-512 with pwrite or pread on an open file.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/DownloadChunkCollection.h"
#include "Download/FileBufferCache.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"

namespace {

namespace fs = boost::filesystem;

std::size_t const kChunks = 256;
std::size_t const kChunk = 65024;
Interval<AbsoluteTime> const kNever{ AbsoluteTime( std::numeric_limits<double>::infinity() ),
                                     AbsoluteTime( std::numeric_limits<double>::infinity() ) };
DownloadChunkRequestHistory const kForward{ false, false, true };

AuthenticationCreator* Hasher() {
    return KorvelCryptosystem()->NewHashCreator( GetChunkCollectionHashAlgorithm() );
}

// A source collection that holds a random file of kChunks full data chunks, made once.
class Source {
public:
    static Source& Get() {
        static Source source;
        return source;
    }

    ~Source() {
        m_collection.reset();
        m_files.CloseAll();
        fs::remove_all( m_folder );
    }

    std::unique_ptr<DownloadChunkCollection> Make( std::string const& name, bool caches ) {
        fs::create_directories( m_folder / name );
        std::vector<DownloadCacheDescriptor> descriptors;
        if ( caches ) {
            for ( char const* file : { "FullCacheFile", "HotCacheFile" } ) {
                descriptors.push_back(
                    DownloadCacheDescriptor{ ( m_folder / name / file ).string(), 1,
                                             2 * kChunks * DownloadCache::kBlockSize, false } );
            }
        }
        return std::make_unique<DownloadChunkCollection>(
            GetChunkCollectionHashName(), Owned<AuthenticationCreator*>( Hasher() ), m_clock,
            m_random, m_files, m_folder / name, descriptors );
    }

    fs::path const& Folder() const { return m_folder; }

    fs::path const& DataFile() const { return m_data; }

    DownloadChunkCollection& Collection() { return *m_collection; }

    DownloadIdentifier const& Identifier() const { return m_id; }

    std::vector<std::uint8_t> const& Map() const { return m_map; }

    std::vector<std::vector<std::uint8_t>> const& Chunks() const { return m_chunks; }

    std::vector<DownloadChunkID> const& IDs() const { return m_ids; }

    FileBufferCache& Files() { return m_files; }

private:
    Source()
        : m_folder( fs::temp_directory_path() / fs::unique_path( "collection-bench-%%%%-%%%%" ) ),
          m_files( m_clock ) {
        InitializeCryptosystemNoFIPS();
        fs::create_directories( m_folder );
        m_data = m_folder / "source";
        std::mt19937_64 generator( 3 );
        std::vector<std::uint8_t> bytes( kChunks * kChunk );
        std::generate( bytes.begin(), bytes.end(), std::ref( generator ) );
        std::ofstream( m_data.string(), std::ios::binary )
            .write( reinterpret_cast<char const*>( bytes.data() ),
                    std::streamsize( bytes.size() ) );
        m_collection = Make( "server", false );
        m_id = m_collection->MakeFileAvailable( m_data, kNever );
        m_map = Provide( m_id.RootChunkID() );
        std::unique_ptr<AuthenticationCreator> const hasher( Hasher() );
        for ( std::size_t i = 0; i < kChunks; ++i ) {
            m_chunks.emplace_back( bytes.begin() + std::ptrdiff_t( i * kChunk ),
                                   bytes.begin() + std::ptrdiff_t( ( i + 1 ) * kChunk ) );
            m_ids.emplace_back( AllAsArray( m_chunks.back() ), *hasher );
        }
    }

    std::vector<std::uint8_t> Provide( DownloadChunkID const& id ) {
        std::vector<std::uint8_t> out( 70000 );
        out.resize( m_collection->ProvideChunk( AllAsArray( out ), id, kForward ).Fore().size() );
        return out;
    }

    fs::path m_folder;
    fs::path m_data;
    SimulatedClock m_clock;
    Pseudorandomizer m_random;
    StreamFileBufferCache m_files;
    std::unique_ptr<DownloadChunkCollection> m_collection;
    DownloadIdentifier m_id;
    std::vector<std::uint8_t> m_map;
    std::vector<std::vector<std::uint8_t>> m_chunks;
    std::vector<DownloadChunkID> m_ids;
};

// Baseline of acceptance: the digest of the bytes and one pwrite at their place in a file
// emptied every round.
void BM_AcceptBaselineHashAndPwrite( benchmark::State& state ) {
    Source& source = Source::Get();
    fs::path const path = source.Folder() / "baseline";
    int const fd = ::open( path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600 );
    std::unique_ptr<AuthenticationCreator> const hasher( Hasher() );
    std::size_t i = 0;
    for ( auto _ : state ) {
        if ( i == 0 ) {
            // A download's file is new space each round, as in the collection's run.
            state.PauseTiming();
            if ( ::ftruncate( fd, 0 ) != 0 ) {
                state.SkipWithError( "ftruncate failed" );
            }
            state.ResumeTiming();
        }
        std::vector<std::uint8_t> const& chunk = source.Chunks()[i];
        DownloadChunkID const id( AllAsArray( chunk ), *hasher );
        benchmark::DoNotOptimize( id );
        if ( ::pwrite( fd, chunk.data(), chunk.size(), off_t( i * kChunk ) ) != off_t( kChunk ) ) {
            state.SkipWithError( "pwrite failed" );
        }
        i = ( i + 1 ) % kChunks;
    }
    ::close( fd );
    state.SetBytesProcessed( std::int64_t( state.iterations() * kChunk ) );
}

// Every data chunk of the download, in turn; the download is started again (and the chunks
// purged from the caches) outside the timing once all were accepted.
void BM_AcceptDataChunk( benchmark::State& state ) {
    Source& source = Source::Get();
    bool const caches = state.range( 0 ) != 0;
    std::unique_ptr<DownloadChunkCollection> agent =
        source.Make( caches ? "agent-caches" : "agent", caches );
    auto restart = [&] {
        agent->RemoveDownloadDeletingDataFile( source.Identifier() );
        for ( DownloadChunkID const& id : source.IDs() ) {
            agent->Caches().PurgeChunk( id );
        }
        agent->StartDownload( source.Identifier(), 0, kNever );
        agent->AcceptChunk( AllAsArray( source.Map() ) );
    };
    restart();
    std::size_t i = 0;
    for ( auto _ : state ) {
        if ( i == kChunks ) {
            state.PauseTiming();
            restart();
            i = 0;
            state.ResumeTiming();
        }
        benchmark::DoNotOptimize( agent->AcceptChunk( AllAsArray( source.Chunks()[i] ) ) );
        ++i;
    }
    if ( caches && ( *agent->Caches().begin() )->Size() == 0 ) {
        state.SkipWithError( "the caches kept nothing" );
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kChunk ) );
}

// Baseline of serving: one pread from an open file and the digest of the bytes.
void BM_ServeBaselinePreadAndHash( benchmark::State& state ) {
    Source& source = Source::Get();
    int const fd = ::open( source.DataFile().c_str(), O_RDONLY );
    std::unique_ptr<AuthenticationCreator> const hasher( Hasher() );
    std::vector<std::uint8_t> buffer( kChunk );
    std::size_t i = 0;
    for ( auto _ : state ) {
        if ( ::pread( fd, buffer.data(), kChunk, off_t( i * kChunk ) ) != off_t( kChunk ) ) {
            state.SkipWithError( "pread failed" );
        }
        DownloadChunkID const id( AllAsArray( buffer ), *hasher );
        benchmark::DoNotOptimize( id );
        i = ( i + 1 ) % kChunks;
    }
    ::close( fd );
    state.SetBytesProcessed( std::int64_t( state.iterations() * kChunk ) );
}

// Serving from the download's data file (0) or from a chunk cache (1).
void BM_ServeDataChunk( benchmark::State& state ) {
    Source& source = Source::Get();
    std::unique_ptr<DownloadChunkCollection> cached;
    DownloadChunkCollection* from = &source.Collection();
    if ( state.range( 0 ) != 0 ) {
        cached = source.Make( "cached", true );
        for ( std::vector<std::uint8_t> const& chunk : source.Chunks() ) {
            cached->AcceptChunk( AllAsArray( chunk ) );  // passing through, kept in free blocks
        }
        from = cached.get();
    }
    std::vector<std::uint8_t> buffer( 70000 );
    std::size_t i = 0;
    for ( auto _ : state ) {
        SplitRange<std::uint8_t*> const r =
            from->ProvideChunk( AllAsArray( buffer ), source.IDs()[i], kForward );
        if ( r.Fore().size() != kChunk ) {
            state.SkipWithError( "chunk not served" );
        }
        i = ( i + 1 ) % kChunks;
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kChunk ) );
}

}  // namespace

BENCHMARK( BM_AcceptBaselineHashAndPwrite )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_AcceptDataChunk )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ServeBaselinePreadAndHash )->Unit( benchmark::kMicrosecond );
BENCHMARK( BM_ServeDataChunk )->Arg( 0 )->Arg( 1 )->Unit( benchmark::kMicrosecond );
