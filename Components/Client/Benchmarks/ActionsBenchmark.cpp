// ActionsBenchmark.cpp - hashing a package file against EVP SHA-256 over read(), and saving and
// loading the state of 1,000 actions against the same bytes through one fwrite and fread.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Client/ActionEvaluationInterface.h"
#include "Client/ActionManager.h"
#include "Client/Tests/SharedChildProcessModel.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/FileBufferCache.h"
#include "Foundation/StringUtilities.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

std::size_t const kFileSize = 100 * 1000 * 1000;
std::size_t const kBlock = 63530;

bool Started() {
    static bool const started = InitializeCryptosystemNoFIPS();
    return started;
}

fs::path const& Folder() {
    // Never destroyed, so the exit handler that removes it can still read it.
    static fs::path const& folder = *[] {
        auto* path =
            new fs::path( fs::temp_directory_path() / fs::unique_path( "action-bench-%%%%-%%%%" ) );
        fs::create_directories( *path );
        std::atexit( [] {
            boost::system::error_code ignored;
            fs::remove_all( Folder(), ignored );
        } );
        return path;
    }();
    return folder;
}

std::string const& BigFile() {
    static std::string const path = [] {
        std::string const file = ( Folder() / "package.bin" ).string();
        std::string block( 1 << 20, '\0' );
        for ( std::size_t i = 0; i < block.size(); ++i ) {
            block[i] = static_cast<char>( i * 131 + 7 );
        }
        std::FILE* out = std::fopen( file.c_str(), "wb" );
        for ( std::size_t written = 0; written < kFileSize; written += block.size() ) {
            std::fwrite( block.data(), 1, std::min( block.size(), kFileSize - written ), out );
        }
        std::fclose( out );
        return file;
    }();
    return path;
}

void BM_HashFile_EvpReadBaseline( benchmark::State& state ) {
    std::string const& path = BigFile();
    std::vector<unsigned char> buffer( kBlock );
    for ( auto _ : state ) {
        int const fd = ::open( path.c_str(), O_RDONLY );
        EVP_MD_CTX* context = EVP_MD_CTX_new();
        EVP_DigestInit_ex( context, EVP_sha256(), nullptr );
        for ( ssize_t n; ( n = ::read( fd, buffer.data(), buffer.size() ) ) > 0; ) {
            EVP_DigestUpdate( context, buffer.data(), static_cast<std::size_t>( n ) );
        }
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned length = 0;
        EVP_DigestFinal_ex( context, digest, &length );
        EVP_MD_CTX_free( context );
        ::close( fd );
        benchmark::DoNotOptimize( digest );
    }
    state.SetBytesProcessed( state.iterations() * static_cast<std::int64_t>( kFileSize ) );
}

void BM_HashFile_HashFileContent( benchmark::State& state ) {
    Started();
    std::string const& path = BigFile();
    CStandardClock clock;
    StreamFileBufferCache cache( clock );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize(
            ActionMessageSigned::HashFileContent( cache, path, kFileSize, nullptr ) );
    }
    state.SetBytesProcessed( state.iterations() * static_cast<std::int64_t>( kFileSize ) );
}

// A thousand actions with one file each, in a manager over their own folder.
struct ThousandActions {
    ThousandActions() {
        Started();
        for ( unsigned id = 1; id <= 1000; ++id ) {
            using Group = QueryMessage::FilterGroup;
            std::vector<QueryMessage::FilterOperation> ops{
                QueryMessage::FilterOperation( 0, 0, "30|60|3600|10|10|1800|300", 0,
                                               QueryMessage::Epoch(), QueryMessage::Epoch(), 0 ) };
            QueryMessage question( 0, 0, id, 0, 0, AbsoluteTime( 1e9 ), Group(), Group(), false, 0,
                                   0, 0, 0, 0, 0, 0, 64000, 10, 10, 5, {}, { 7 },
                                   { Group( ops, {}, true, false, false ) },
                                   { TimeDifference( 0 ) }, false, false );
            ActionMessageSigned::FileManifest file( "setup.sh", 1000, std::string( 64, 'a' ),
                                                    DownloadIdentifier(), true );
            evaluation.AddAction(
                ActionEvaluationData( id, { file }, "/bin/sh setup.sh", 60, question, 0 ) );
        }
    }

    fs::path folder = Folder() / "actions";
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    StopEvent stop;
    // The download benchmarks keep the process's one model alive: all share it.
    ChildProcessModel& children = SharedChildProcessModel();
    StreamFileBufferCache cache{ clock };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, Folder().string(),
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 52311 ) };
    ActionEvaluationInterface evaluation{ children,        threadModel, cache,
                                          folder.string(), true,        nullptr };
    ActionManager manager{ threadModel, clock,   stop,      config,     folder.string(),
                           3600,        2592000, 7 * 86400, evaluation, 1 };
};

void BM_ActionState_SaveAndLoad( benchmark::State& state ) {
    ThousandActions actions;
    std::string const file = ( actions.folder / "config" / "ActionManager2.ams" ).string();
    for ( auto _ : state ) {
        actions.manager.SaveToFile1();
        actions.evaluation.Clear();
        actions.manager.LoadFromFile1( AbsoluteTime( 0 ), MonotonicTime( 0 ) );
    }
    state.SetBytesProcessed( state.iterations() *
                             static_cast<std::int64_t>( fs::file_size( file ) ) );
}

// The same bytes made durable as the state files are: fwrite, fsync, fread.
void BM_ActionState_FwriteFsyncFreadBaseline( benchmark::State& state ) {
    ThousandActions actions;
    actions.manager.SaveToFile1();
    std::string const bytes =
        FileToString( ( actions.folder / "config" / "ActionManager2.ams" ).string() );
    std::string const file = ( Folder() / "baseline.ams" ).string();
    std::string read( bytes.size(), '\0' );
    for ( auto _ : state ) {
        std::FILE* out = std::fopen( file.c_str(), "wb" );
        std::fwrite( bytes.data(), 1, bytes.size(), out );
        std::fflush( out );
        ::fsync( ::fileno( out ) );
        std::fclose( out );
        std::FILE* in = std::fopen( file.c_str(), "rb" );
        benchmark::DoNotOptimize( std::fread( read.data(), 1, read.size(), in ) );
        std::fclose( in );
    }
    state.SetBytesProcessed( state.iterations() * static_cast<std::int64_t>( bytes.size() ) );
}

void BM_ActionState_FwriteFreadBaseline( benchmark::State& state ) {
    ThousandActions actions;
    actions.manager.SaveToFile1();
    std::string const bytes =
        FileToString( ( actions.folder / "config" / "ActionManager2.ams" ).string() );
    std::string const file = ( Folder() / "baseline.ams" ).string();
    std::string read( bytes.size(), '\0' );
    for ( auto _ : state ) {
        std::FILE* out = std::fopen( file.c_str(), "wb" );
        std::fwrite( bytes.data(), 1, bytes.size(), out );
        std::fclose( out );
        std::FILE* in = std::fopen( file.c_str(), "rb" );
        benchmark::DoNotOptimize( std::fread( read.data(), 1, read.size(), in ) );
        std::fclose( in );
    }
    state.SetBytesProcessed( state.iterations() * static_cast<std::int64_t>( bytes.size() ) );
}

}  // namespace

BENCHMARK( BM_HashFile_EvpReadBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_HashFile_HashFileContent )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ActionState_FwriteFreadBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ActionState_FwriteFsyncFreadBaseline )->Unit( benchmark::kMillisecond );
BENCHMARK( BM_ActionState_SaveAndLoad )->Unit( benchmark::kMillisecond );
