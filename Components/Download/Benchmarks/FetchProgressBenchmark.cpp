// FetchProgressBenchmark.cpp - progress records while fetching: the stores of a 256 MiB loopback
// body, and a 1 GiB UNC copy against std::filesystem::copy_file.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Download/FetchWithProgress.h"
#include "Download/ProgressFile.h"
#include "Download/UNCFetchableFile.h"
#include "Foundation/LogStream.h"

namespace {

// Counts the stores, each of which renames a record into place.
class CountingProgressFile : public ProgressFile {
public:
    using ProgressFile::ProgressFile;

    void store() override {
        ++stores;
        ProgressFile::store();
    }

    long stores = 0;
};

struct Folder {
    Folder() {
        char pattern[] = "/var/tmp/korvel-progress-bench-XXXXXX";
        path = mkdtemp( pattern );
    }

    ~Folder() { std::filesystem::remove_all( path ); }

    std::string path;
};

OpenSSLCryptosystem& Crypto() {
    static OpenSSLCryptosystem cryptosystem;
    InstallKorvelCryptosystem( &cryptosystem );
    return cryptosystem;
}

constexpr std::uintmax_t kUNCSize = 1ull << 30;

void MakeSource( std::string const& path ) {
    std::ofstream out( path, std::ios::binary );
    std::string block( 1 << 20, 'u' );
    for ( std::uintmax_t i = 0; i < kUNCSize; i += block.size() ) {
        out.write( block.data(), static_cast<std::streamsize>( block.size() ) );
    }
}

void BM_CopyFileBaseline( benchmark::State& state ) {
    Folder folder;
    std::string source = folder.path + "/source.bin";
    MakeSource( source );
    for ( auto _ : state ) {
        std::filesystem::copy_file( source, folder.path + "/copy.bin",
                                    std::filesystem::copy_options::overwrite_existing );
    }
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kUNCSize ) );
}

void BM_UNCCopy( benchmark::State& state ) {
    Crypto();
    Folder folder;
    auto previous = std::filesystem::current_path();
    std::filesystem::current_path( folder.path );
    MakeSource( "\\\\srv\\share\\source.bin" );
    long stores = 0;
    for ( auto _ : state ) {
        UNCFetchableFile file( "\\\\srv\\share\\source.bin", "copy.bin", true );
        CountingProgressFile progress( folder.path + "/progress_1", "" );
        if ( !file.Fetch( progress ) ) {
            state.SkipWithError( "copy failed" );
        }
        stores = progress.stores;
    }
    std::filesystem::current_path( previous );
    state.counters["renames"] = static_cast<double>( stores );
    state.SetBytesProcessed( static_cast<int64_t>( state.iterations() * kUNCSize ) );
}

}  // namespace

BENCHMARK( BM_CopyFileBaseline )->Unit( benchmark::kMillisecond )->UseRealTime()->Iterations( 3 );
BENCHMARK( BM_UNCCopy )->Unit( benchmark::kMillisecond )->UseRealTime()->Iterations( 3 );
