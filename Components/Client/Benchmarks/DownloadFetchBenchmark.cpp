// DownloadFetchBenchmark.cpp - fetching a 100 MB package from a chunk server on a loopback port
// and through a chain of three managers, against copying the same bytes over one loopback TCP
// connection. The counters give bytes per second; the ratio is theirs.

#include <benchmark/benchmark.h>

#include <boost/filesystem/operations.hpp>

#include "Client/Downloads/Tests/DownloadManagerTestSupport.h"

using namespace DownloadTesting;

namespace {

constexpr std::size_t PACKAGE_SIZE = 100 * 1000 * 1000;

std::string const& PackageBytes() {
    static std::string const bytes = Pattern( PACKAGE_SIZE, 77 );
    return bytes;
}

// The baseline: the bytes through one loopback TCP connection, written and read in 64 KiB pieces.
void BM_LoopbackCopy( benchmark::State& state ) {
    std::string const& bytes = PackageBytes();
    for ( auto _ : state ) {
        int const listener = ::socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton( AF_INET, "127.0.0.1", &address.sin_addr );
        ::bind( listener, reinterpret_cast<sockaddr*>( &address ), sizeof address );
        ::listen( listener, 1 );
        socklen_t size = sizeof address;
        ::getsockname( listener, reinterpret_cast<sockaddr*>( &address ), &size );
        std::thread writer( [&] {
            int const s = ::socket( AF_INET, SOCK_STREAM, 0 );
            ::connect( s, reinterpret_cast<sockaddr*>( &address ), sizeof address );
            std::size_t sent = 0;
            while ( sent < bytes.size() ) {
                ssize_t const n = ::send( s, bytes.data() + sent,
                                          std::min<std::size_t>( 65536, bytes.size() - sent ), 0 );
                if ( n <= 0 ) {
                    break;
                }
                sent += std::size_t( n );
            }
            ::close( s );
        } );
        int const connection = ::accept( listener, nullptr, nullptr );
        std::vector<char> received( bytes.size() );
        std::size_t got = 0;
        while ( got < received.size() ) {
            ssize_t const n = ::recv( connection, received.data() + got,
                                      std::min<std::size_t>( 65536, received.size() - got ), 0 );
            if ( n <= 0 ) {
                break;
            }
            got += std::size_t( n );
        }
        writer.join();
        ::close( connection );
        ::close( listener );
        if ( got != bytes.size() ) {
            state.SkipWithError( "short copy" );
        }
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * PACKAGE_SIZE ) );
}

bool FetchInto( Chain& chain, GatedClock& clock, std::size_t i, std::string const& path ) {
    for ( int round = 0; round < 100000; ++round ) {
        chain.Poll( i );
        chain.Drain();
        if ( boost::filesystem::exists( path ) ) {
            return true;
        }
        clock.Advance( TimeDifference( 2 ) );
    }
    return false;
}

void Want( Agent& agent, DownloadIdentifier const& id, std::string const& path ) {
    agent.evaluation.SetFileWanted( id, path );
    agent.manager->SetFilesWanted( agent.evaluation.GetFilesWanted(), agent.clock.Now(),
                                   agent.clock.NowMonotonic() );
}

// A lone leader fetches the package from the server double and copies it to its target.
void BM_FetchFromServer( benchmark::State& state ) {
    InitializeOnce();
    GatedClock clock;
    ScopedTempDir folder;
    std::string const file = folder.GetPath().string() + "/package";
    WriteFile( file, PackageBytes() );
    ChunkSource source( clock, folder.GetPath().string() + "/packages" );
    DownloadIdentifier const id = source.Add( file );
    ChunkServer server( source, ChunkServer::Mode::Answer, 1 );
    for ( auto _ : state ) {
        state.PauseTiming();
        auto chain = std::make_unique<Chain>( 1, clock, server.Address() );
        DownloadManager& manager = *( *chain )[0].manager;
        manager.Flags().SetLeader( true );
        clock.SetGate( [&] { return manager.ServerStoppedForTesting(); } );
        std::string const target = ( *chain )[0].Folder() + "/fetched";
        Want( ( *chain )[0], id, target );
        state.ResumeTiming();
        if ( !FetchInto( *chain, clock, 0, target ) ) {
            state.SkipWithError( "not fetched" );
        }
        state.PauseTiming();
        clock.SetGate( nullptr );
        chain.reset();
        state.ResumeTiming();
    }
    // Server exchanges per fetch: each is one connection and one request.
    state.counters["exchanges"] =
        double( server.Connections() ) / double( std::max<std::int64_t>( state.iterations(), 1 ) );
    state.SetBytesProcessed( std::int64_t( state.iterations() * PACKAGE_SIZE ) );
}

// The package travels from the last of three managers to the first, relayed by the middle one.
void BM_FetchThroughChainOfThree( benchmark::State& state ) {
    InitializeOnce();
    GatedClock clock;
    for ( auto _ : state ) {
        state.PauseTiming();
        auto chain = std::make_unique<Chain>( 3, clock );
        std::string const file = ( *chain )[2].Folder() + "/package";
        WriteFile( file, PackageBytes() );
        AbsoluteTime const far( 4e9 );
        DownloadIdentifier const id =
            ( *chain )[2].manager->CollectionForTesting().MakeFileAvailable(
                file, Interval<AbsoluteTime>{ far, far } );
        std::string const target = ( *chain )[0].Folder() + "/fetched";
        Want( ( *chain )[0], id, target );
        state.ResumeTiming();
        if ( !FetchInto( *chain, clock, 0, target ) ) {
            state.SkipWithError( "not fetched" );
        }
        state.PauseTiming();
        chain.reset();
        state.ResumeTiming();
    }
    state.SetBytesProcessed( std::int64_t( state.iterations() * PACKAGE_SIZE ) );
}

BENCHMARK( BM_LoopbackCopy )->Unit( benchmark::kMillisecond )->UseRealTime()->Iterations( 5 );
BENCHMARK( BM_FetchFromServer )->Unit( benchmark::kMillisecond )->UseRealTime()->Iterations( 2 );
BENCHMARK( BM_FetchThroughChainOfThree )
    ->Unit( benchmark::kMillisecond )
    ->UseRealTime()
    ->Iterations( 2 );

}  // namespace
