// ValueComparatorsBenchmark.cpp - the case-blind and plain text orders on long shared prefixes,
// against a byte-by-byte loop as the baseline.

#include <benchmark/benchmark.h>

#include <string>

#include "Messages/ValueComparators.h"

namespace {

// Two texts of n bytes that differ in case throughout and in value only at the last byte.
std::pair<std::string, std::string> Texts( std::size_t n ) {
    std::string a( n, 'a' );
    std::string b( n, 'A' );
    a.back() = 'x';
    b.back() = 'Y';
    return { a, b };
}

bool ByteByByteILess( std::string const& a, std::string const& b ) {
    std::size_t const common = a.size() < b.size() ? a.size() : b.size();
    for ( std::size_t i = 0; i < common; ++i ) {
        unsigned const ca = static_cast<unsigned char>( a[i] ) & 0xDFu;
        unsigned const cb = static_cast<unsigned char>( b[i] ) & 0xDFu;
        if ( ca != cb ) {
            return ca < cb;
        }
    }
    return a.size() < b.size();
}

void BM_ByteByByteBaseline( benchmark::State& state ) {
    auto const [a, b] = Texts( std::size_t( state.range( 0 ) ) );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( ByteByByteILess( a, b ) );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

void BM_BoostILexCompare( benchmark::State& state ) {
    auto const [a, b] = Texts( std::size_t( state.range( 0 ) ) );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( BoostILexCompare( a, b ) );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

void BM_BoostLexCompare( benchmark::State& state ) {
    auto [a, b] = Texts( std::size_t( state.range( 0 ) ) );
    b = a;
    b.back() = 'y';
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( BoostLexCompare( a, b ) );
    }
    state.SetBytesProcessed( state.iterations() * state.range( 0 ) );
}

void BM_VersionLess( benchmark::State& state ) {
    std::string const a = "10.0.19045.3693";
    std::string const b = "10.0.19045.3803";
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( VersionLess( a, b ) );
    }
}

BENCHMARK( BM_ByteByByteBaseline )->Arg( 16 )->Arg( 256 )->Arg( 4096 );
BENCHMARK( BM_BoostILexCompare )->Arg( 16 )->Arg( 256 )->Arg( 4096 );
BENCHMARK( BM_BoostLexCompare )->Arg( 16 )->Arg( 256 )->Arg( 4096 );
BENCHMARK( BM_VersionLess );

}  // namespace
