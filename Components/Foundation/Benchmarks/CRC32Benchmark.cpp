// CRC32Benchmark.cpp - CRC32::Calculate against zlib's crc32 on the same buffers.

#include <benchmark/benchmark.h>
#include <zlib.h>

#include <random>
#include <vector>

#include "Foundation/CRC32.h"

namespace {

std::vector<std::uint8_t> const& Buffer() {
    static std::vector<std::uint8_t> const octets = [] {
        std::mt19937 random( 3 );
        std::vector<std::uint8_t> v( 16 << 20 );
        for ( auto& octet : v ) {
            octet = static_cast<std::uint8_t>( random() );
        }
        return v;
    }();
    return octets;
}

ConstOctetRange Prefix( std::size_t size ) {
    return ConstOctetRange( Buffer().data(), Buffer().data() + size );
}

void BM_CRC32_Calculate( benchmark::State& state ) {
    std::size_t const size = static_cast<std::size_t>( state.range( 0 ) );
    if ( CRC32::Calculate( Prefix( size ) ) !=
         crc32( 0, Buffer().data(), static_cast<uInt>( size ) ) ) {
        state.SkipWithError( "CRC32::Calculate and zlib's crc32 disagree" );
    }
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( CRC32::Calculate( Prefix( size ) ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * size ) );
}

void BM_CRC32_ZlibBaseline( benchmark::State& state ) {
    std::size_t const size = static_cast<std::size_t>( state.range( 0 ) );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( crc32( 0, Buffer().data(), static_cast<uInt>( size ) ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * size ) );
}

BENCHMARK( BM_CRC32_Calculate )->Arg( 4 << 10 )->Arg( 1 << 20 )->Arg( 16 << 20 );
BENCHMARK( BM_CRC32_ZlibBaseline )->Arg( 4 << 10 )->Arg( 1 << 20 )->Arg( 16 << 20 );

}  // namespace
