// DownloadBenchmark.cpp - segment reads through the file buffer cache against opening the file for
// every segment, and the binary codec of a typical download identifier.

#include <benchmark/benchmark.h>

#include <fstream>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Download/DownloadProtocol.h"
#include "Download/FileBufferCache.h"
#include "Runtime/SimulatedClock.h"

namespace {

namespace fs = boost::filesystem;

std::size_t const kFileSize = 1 << 20;
std::size_t const kSegment = 4096;

// A 1 MiB file that lives as long as the benchmark.
class ScratchFile {
public:
    ScratchFile() : m_path( fs::temp_directory_path() / fs::unique_path( "bench-%%%%-%%%%" ) ) {
        std::ofstream( m_path.string(), std::ios::binary ) << std::string( kFileSize, 'x' );
    }

    ~ScratchFile() { fs::remove( m_path ); }

    fs::path const& Path() const { return m_path; }

private:
    fs::path m_path;
};

void BM_SegmentReadsOpeningEachTime( benchmark::State& state ) {
    ScratchFile const file;
    std::vector<char> buffer( kSegment );
    std::size_t offset = 0;
    for ( auto _ : state ) {
        std::ifstream in( file.Path().string(), std::ios::binary );
        in.seekg( std::streamoff( offset ) );
        in.read( buffer.data(), std::streamsize( kSegment ) );
        benchmark::DoNotOptimize( buffer.data() );
        offset = ( offset + kSegment ) % kFileSize;
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kSegment ) );
}

BENCHMARK( BM_SegmentReadsOpeningEachTime );

void BM_SegmentReadsThroughCache( benchmark::State& state ) {
    ScratchFile const file;
    SimulatedClock clock;
    StreamFileBufferCache cache( clock );
    std::vector<std::uint8_t> buffer( kSegment );
    std::size_t offset = 0;
    for ( auto _ : state ) {
        cache.ReadFileSegment( AllAsArray( buffer ), file.Path(), offset, false );
        benchmark::DoNotOptimize( buffer.data() );
        offset = ( offset + kSegment ) % kFileSize;
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * kSegment ) );
}

BENCHMARK( BM_SegmentReadsThroughCache );

void BM_IdentifierRoundTrip( benchmark::State& state ) {
    DownloadIdentifier const id( std::string( 64, 'a' ), "SHA-512",
                                 DownloadChunkID( AsOctets( std::string( 64, 'r' ) ) ),
                                 { 123456789, 640000, 6400 } );
    std::vector<std::uint8_t> buffer( 256 );
    for ( auto _ : state ) {
        SplitRange<std::uint8_t*> const out =
            FieldOperator<DownloadProtocol, DownloadIdentifier>::Write( AllAsArray( buffer ),
                                                                        DownloadProtocol(), id );
        DownloadIdentifier read;
        FieldOperator<DownloadProtocol, DownloadIdentifier>::Read(
            SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>( out.Fore() ) ),
            DownloadProtocol(), read );
        benchmark::DoNotOptimize( read );
    }
}

BENCHMARK( BM_IdentifierRoundTrip );

}  // namespace
