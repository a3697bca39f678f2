// TimeLineBenchmark.cpp - time line union and intersection against sorting and merging both
// operands, on lines of up to 100,000 intervals.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

#include "Runtime/TimeLine.h"

namespace {

using I = Interval<AbsoluteTime>;

// A normal line of n intervals with random lengths and gaps; two lines from different seeds
// interleave and overlap throughout.
TimeLine MakeLine( std::size_t n, unsigned seed ) {
    std::mt19937 random( seed );
    std::uniform_real_distribution<double> length( 0, 10 );
    std::uniform_real_distribution<double> gap( 0.5, 10 );
    TimeLine line;
    line.intervals.reserve( n );
    double t = 0;
    for ( std::size_t i = 0; i < n; ++i ) {
        double const start = t + gap( random );
        t = start + length( random );
        line.intervals.push_back( I{ AbsoluteTime( start ), AbsoluteTime( t ) } );
    }
    return line;
}

// The baseline union: both lists in one, sorted and merged.
std::vector<I> SortAndMergeUnion( TimeLine const& a, TimeLine const& b ) {
    std::vector<I> all;
    all.reserve( a.intervals.size() + b.intervals.size() );
    all.insert( all.end(), a.intervals.begin(), a.intervals.end() );
    all.insert( all.end(), b.intervals.begin(), b.intervals.end() );
    std::sort( all.begin(), all.end() );
    std::size_t runs = 0;
    for ( I const& i : all ) {
        if ( runs > 0 && i.start <= all[runs - 1].end ) {
            all[runs - 1].end = std::max( all[runs - 1].end, i.end );
        } else {
            all[runs++] = i;
        }
    }
    all.resize( runs );
    return all;
}

// The baseline intersection: both lists tagged, sorted by start and swept; each interval meets
// the last interval seen of the other line, which reaches furthest as the lines are normal.
std::vector<I> SortAndMergeIntersection( TimeLine const& a, TimeLine const& b ) {
    struct Tagged {
        I interval;
        int side;
    };

    std::vector<Tagged> all;
    all.reserve( a.intervals.size() + b.intervals.size() );
    for ( I const& i : a.intervals ) {
        all.push_back( { i, 0 } );
    }
    for ( I const& i : b.intervals ) {
        all.push_back( { i, 1 } );
    }
    std::sort( all.begin(), all.end(),
               []( Tagged const& x, Tagged const& y ) { return x.interval < y.interval; } );
    std::vector<I> out;
    I const* last[2] = { nullptr, nullptr };
    for ( Tagged const& t : all ) {
        I const* other = last[1 - t.side];
        if ( other != nullptr && other->end >= t.interval.start ) {
            out.push_back( I{ t.interval.start, std::min( t.interval.end, other->end ) } );
        }
        last[t.side] = &t.interval;
    }
    return out;
}

void BM_TimeLineUnion( benchmark::State& state ) {
    TimeLine const a = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 1 );
    TimeLine const b = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 2 );
    for ( auto _ : state ) {
        TimeLine result = a | b;
        benchmark::DoNotOptimize( result.intervals.data() );
    }
    state.SetComplexityN( state.range( 0 ) );
    state.SetItemsProcessed( state.iterations() * 2 * state.range( 0 ) );
}

void BM_SortAndMergeUnion( benchmark::State& state ) {
    TimeLine const a = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 1 );
    TimeLine const b = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 2 );
    if ( SortAndMergeUnion( a, b ) != ( a | b ).intervals ) {
        state.SkipWithError( "baseline and time line disagree" );
    }
    for ( auto _ : state ) {
        std::vector<I> result = SortAndMergeUnion( a, b );
        benchmark::DoNotOptimize( result.data() );
    }
    state.SetComplexityN( state.range( 0 ) );
    state.SetItemsProcessed( state.iterations() * 2 * state.range( 0 ) );
}

void BM_TimeLineIntersection( benchmark::State& state ) {
    TimeLine const a = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 1 );
    TimeLine const b = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 2 );
    for ( auto _ : state ) {
        TimeLine result = a & b;
        benchmark::DoNotOptimize( result.intervals.data() );
    }
    state.SetComplexityN( state.range( 0 ) );
    state.SetItemsProcessed( state.iterations() * 2 * state.range( 0 ) );
}

void BM_SortAndMergeIntersection( benchmark::State& state ) {
    TimeLine const a = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 1 );
    TimeLine const b = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 2 );
    if ( SortAndMergeIntersection( a, b ) != ( a & b ).intervals ) {
        state.SkipWithError( "baseline and time line disagree" );
    }
    for ( auto _ : state ) {
        std::vector<I> result = SortAndMergeIntersection( a, b );
        benchmark::DoNotOptimize( result.data() );
    }
    state.SetComplexityN( state.range( 0 ) );
    state.SetItemsProcessed( state.iterations() * 2 * state.range( 0 ) );
}

// Appending a later interval, the common case of recording, works in place.
void BM_TimeLineAppendInterval( benchmark::State& state ) {
    TimeLine const source = MakeLine( static_cast<std::size_t>( state.range( 0 ) ), 3 );
    for ( auto _ : state ) {
        TimeLine line;
        for ( I const& i : source.intervals ) {
            line |= i;
        }
        benchmark::DoNotOptimize( line.intervals.data() );
    }
    state.SetComplexityN( state.range( 0 ) );
    state.SetItemsProcessed( state.iterations() * state.range( 0 ) );
}

// Enough sizes for the complexity fit to tell N from N log N and N^2.
void Sizes( benchmark::internal::Benchmark* benchmark ) {
    for ( int n : { 1000, 3000, 10000, 30000, 100000 } ) {
        benchmark->Arg( n );
    }
}

BENCHMARK( BM_TimeLineUnion )->Apply( Sizes )->Complexity( benchmark::oN );
BENCHMARK( BM_SortAndMergeUnion )->Apply( Sizes )->Complexity( benchmark::oN );
BENCHMARK( BM_TimeLineIntersection )->Apply( Sizes )->Complexity( benchmark::oN );
BENCHMARK( BM_SortAndMergeIntersection )->Apply( Sizes )->Complexity( benchmark::oN );
BENCHMARK( BM_TimeLineAppendInterval )->Apply( Sizes )->Complexity( benchmark::oN );

}  // namespace
