// NumberTextBenchmark.cpp - number texts against std::to_chars and std::from_chars.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Foundation/NumberText.h"

// Counts every allocation through the global operator new, so each benchmark can report how many
// its loop made ("allocs" per iteration; the goal is 0).
namespace {
std::atomic<unsigned long> g_allocations{ 0 };

}  // namespace

[[gnu::noinline]] void* operator new( std::size_t size ) {
    g_allocations.fetch_add( 1, std::memory_order_relaxed );
    if ( void* p = malloc( size == 0 ? 1 : size ) ) {
        return p;
    }
    throw std::bad_alloc();
}

// Out of line, so the compiler does not pair the inlined free with an operator new call site.
[[gnu::noinline]] void operator delete( void* p ) noexcept {
    free( p );
}

[[gnu::noinline]] void operator delete( void* p, std::size_t ) noexcept {
    free( p );
}

namespace {

constexpr std::size_t COUNT = 1024;

class AllocationCounter {
public:
    explicit AllocationCounter( benchmark::State& state )
        : m_state( state ), m_start( g_allocations.load() ) {}

    ~AllocationCounter() {
        m_state.counters["allocs"] =
            benchmark::Counter( static_cast<double>( g_allocations.load() - m_start ),
                                benchmark::Counter::kAvgIterations );
    }

private:
    benchmark::State& m_state;
    unsigned long m_start;
};

// Integers of every length from 1 to 20 digits in equal shares.
std::vector<unsigned long> const& Integers() {
    static std::vector<unsigned long> const values = [] {
        std::mt19937_64 random( 12345 );
        std::vector<unsigned long> v;
        for ( std::size_t i = 0; i < COUNT; ++i ) {
            unsigned digits = 1 + i % 20;
            unsigned long low = 1;
            for ( unsigned d = 1; d < digits; ++d ) {
                low *= 10;
            }
            unsigned long span = digits == 20 ? ~0ul - low : low * 9;
            v.push_back( low + random() % span );
        }
        return v;
    }();
    return values;
}

std::vector<long double> const& Decimals() {
    static std::vector<long double> const values = [] {
        std::mt19937_64 random( 54321 );
        std::uniform_real_distribution<double> mantissa( 1.0, 10.0 );
        std::vector<long double> v;
        for ( std::size_t i = 0; i < COUNT; ++i ) {
            int exponent = static_cast<int>( i % 12 ) - 4;  // 1e-4 to 1e7
            v.push_back( mantissa( random ) * std::pow( 10.0L, exponent ) );
        }
        return v;
    }();
    return values;
}

template <typename Make>
std::vector<std::string> Texts( Make const& make ) {
    std::vector<std::string> texts;
    for ( std::size_t i = 0; i < COUNT; ++i ) {
        texts.push_back( make( i ) );
    }
    return texts;
}

std::vector<std::string> const& DecimalTexts() {
    static std::vector<std::string> const texts =
        Texts( []( std::size_t i ) { return std::to_string( Integers()[i] ); } );
    return texts;
}

std::vector<std::string> const& HexadecimalTexts() {
    static std::vector<std::string> const texts = Texts( []( std::size_t i ) {
        auto text = MakeUnsignedHexadecimalRepresentation( Integers()[i], 1, true );
        return std::string( text.begin(), text.end() );
    } );
    return texts;
}

std::vector<std::string> const& FixedTexts() {
    static std::vector<std::string> const texts = Texts( []( std::size_t i ) {
        auto text = MakeUnsignedFixedDecimalRepresentation( Decimals()[i], 6, 1 );
        return std::string( text.begin(), text.end() );
    } );
    return texts;
}

std::vector<std::string> const& FloatingTexts() {
    static std::vector<std::string> const texts = Texts( []( std::size_t i ) {
        auto text = MakeUnsignedFloatingDecimalRepresentation( Decimals()[i], 1, 6, 2 );
        return std::string( text.begin(), text.end() );
    } );
    return texts;
}

// --- Writing ---

void BM_MakeUnsignedDecimal( benchmark::State& state ) {
    auto const& values = Integers();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        auto text = MakeUnsignedDecimalRepresentation( values[i++ % COUNT], 1 );
        benchmark::DoNotOptimize( text );
    }
}

BENCHMARK( BM_MakeUnsignedDecimal );

void BM_ToCharsUnsignedDecimal( benchmark::State& state ) {
    auto const& values = Integers();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::array<char, 20> text;
        auto result = std::to_chars( text.data(), text.data() + text.size(), values[i++ % COUNT] );
        benchmark::DoNotOptimize( text );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_ToCharsUnsignedDecimal );

void BM_MakeSignedDecimal( benchmark::State& state ) {
    auto const& values = Integers();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        auto text =
            MakeSignedDecimalRepresentation( -static_cast<long>( values[i++ % COUNT] >> 1 ), 1 );
        benchmark::DoNotOptimize( text );
    }
}

BENCHMARK( BM_MakeSignedDecimal );

void BM_ToCharsSignedDecimal( benchmark::State& state ) {
    auto const& values = Integers();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::array<char, 20> text;
        auto result = std::to_chars( text.data(), text.data() + text.size(),
                                     -static_cast<long>( values[i++ % COUNT] >> 1 ) );
        benchmark::DoNotOptimize( text );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_ToCharsSignedDecimal );

void BM_MakeUnsignedHexadecimal( benchmark::State& state ) {
    auto const& values = Integers();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        auto text = MakeUnsignedHexadecimalRepresentation( values[i++ % COUNT], 1, false );
        benchmark::DoNotOptimize( text );
    }
}

BENCHMARK( BM_MakeUnsignedHexadecimal );

void BM_ToCharsUnsignedHexadecimal( benchmark::State& state ) {
    auto const& values = Integers();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::array<char, 16> text;
        auto result =
            std::to_chars( text.data(), text.data() + text.size(), values[i++ % COUNT], 16 );
        benchmark::DoNotOptimize( text );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_ToCharsUnsignedHexadecimal );

void BM_MakeSignedFixedDecimal( benchmark::State& state ) {
    auto const& values = Decimals();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        auto text = MakeSignedFixedDecimalRepresentation( values[i++ % COUNT], 6, 1 );
        benchmark::DoNotOptimize( text );
    }
}

BENCHMARK( BM_MakeSignedFixedDecimal );

void BM_ToCharsFixedDecimal( benchmark::State& state ) {
    auto const& values = Decimals();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::array<char, 22> text;
        auto result = std::to_chars( text.data(), text.data() + text.size(), values[i++ % COUNT],
                                     std::chars_format::fixed, 6 );
        benchmark::DoNotOptimize( text );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_ToCharsFixedDecimal );

void BM_MakeSignedFloatingDecimal( benchmark::State& state ) {
    auto const& values = Decimals();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        auto text = MakeSignedFloatingDecimalRepresentation( values[i++ % COUNT], 1, 6, 2 );
        benchmark::DoNotOptimize( text );
    }
}

BENCHMARK( BM_MakeSignedFloatingDecimal );

void BM_ToCharsScientificDecimal( benchmark::State& state ) {
    auto const& values = Decimals();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::array<char, 28> text;
        auto result = std::to_chars( text.data(), text.data() + text.size(), values[i++ % COUNT],
                                     std::chars_format::scientific, 6 );
        benchmark::DoNotOptimize( text );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_ToCharsScientificDecimal );

// --- Reading ---

Range<char const*> AsRange( std::string const& text ) {
    return Range<char const*>( text.data(), text.data() + text.size() );
}

void BM_InterpretUnsignedDecimal( benchmark::State& state ) {
    auto const& texts = DecimalTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize(
            InterpretUnsignedDecimalRepresentation( AsRange( texts[i++ % COUNT] ) ) );
    }
}

BENCHMARK( BM_InterpretUnsignedDecimal );

void BM_FromCharsUnsignedDecimal( benchmark::State& state ) {
    auto const& texts = DecimalTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::string const& text = texts[i++ % COUNT];
        unsigned long value = 0;
        auto result = std::from_chars( text.data(), text.data() + text.size(), value );
        benchmark::DoNotOptimize( value );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_FromCharsUnsignedDecimal );

void BM_InterpretUnsignedHexadecimal( benchmark::State& state ) {
    auto const& texts = HexadecimalTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize(
            InterpretUnsignedHexadecimalRepresentation( AsRange( texts[i++ % COUNT] ) ) );
    }
}

BENCHMARK( BM_InterpretUnsignedHexadecimal );

void BM_FromCharsUnsignedHexadecimal( benchmark::State& state ) {
    auto const& texts = HexadecimalTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::string const& text = texts[i++ % COUNT];
        unsigned long value = 0;
        auto result = std::from_chars( text.data(), text.data() + text.size(), value, 16 );
        benchmark::DoNotOptimize( value );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_FromCharsUnsignedHexadecimal );

void BM_InterpretUnsignedFixedDecimal( benchmark::State& state ) {
    auto const& texts = FixedTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize(
            InterpretUnsignedFixedDecimalRepresentation( AsRange( texts[i++ % COUNT] ) ) );
    }
}

BENCHMARK( BM_InterpretUnsignedFixedDecimal );

void BM_FromCharsFixedDecimal( benchmark::State& state ) {
    auto const& texts = FixedTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::string const& text = texts[i++ % COUNT];
        long double value = 0;
        auto result = std::from_chars( text.data(), text.data() + text.size(), value,
                                       std::chars_format::fixed );
        benchmark::DoNotOptimize( value );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_FromCharsFixedDecimal );

void BM_InterpretUnsignedFloatingDecimal( benchmark::State& state ) {
    auto const& texts = FloatingTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize(
            InterpretUnsignedFloatingDecimalRepresentation( AsRange( texts[i++ % COUNT] ) ) );
    }
}

BENCHMARK( BM_InterpretUnsignedFloatingDecimal );

void BM_FromCharsScientificDecimal( benchmark::State& state ) {
    auto const& texts = FloatingTexts();
    std::size_t i = 0;
    AllocationCounter allocations( state );
    for ( auto _ : state ) {
        std::string const& text = texts[i++ % COUNT];
        long double value = 0;
        auto result = std::from_chars( text.data(), text.data() + text.size(), value,
                                       std::chars_format::scientific );
        benchmark::DoNotOptimize( value );
        benchmark::DoNotOptimize( result );
    }
}

BENCHMARK( BM_FromCharsScientificDecimal );

}  // namespace
