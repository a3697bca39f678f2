// ClockBenchmark.cpp - the cost of reading time through the clocks, against the raw system calls.

#include <benchmark/benchmark.h>
#include <sys/time.h>
#include <time.h>

#include "Runtime/AdjustableClock.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace {

void BM_RawClockGettimeMonotonic( benchmark::State& state ) {
    for ( auto _ : state ) {
        timespec now;
        clock_gettime( CLOCK_MONOTONIC, &now );
        benchmark::DoNotOptimize( now );
    }
}

BENCHMARK( BM_RawClockGettimeMonotonic );

void BM_RawGettimeofday( benchmark::State& state ) {
    for ( auto _ : state ) {
        timeval now;
        gettimeofday( &now, nullptr );
        benchmark::DoNotOptimize( now );
    }
}

BENCHMARK( BM_RawGettimeofday );

void BM_LinuxMonotonicClockNow( benchmark::State& state ) {
    LinuxMonotonicClock const clock;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( clock.Now() );
    }
}

BENCHMARK( BM_LinuxMonotonicClockNow );

void BM_StandardClockNow( benchmark::State& state ) {
    CStandardClock const clock;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( clock.Now() );
    }
}

BENCHMARK( BM_StandardClockNow );

void BM_AdjustableClockNowUnadjusted( benchmark::State& state ) {
    Posix::ThreadModel const model;
    AdjustableClock const clock( model );
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( clock.Now() );
    }
}

BENCHMARK( BM_AdjustableClockNowUnadjusted );

// One shared lock for the copy plus one clock_gettime; contended readers only share the lock.
void BM_AdjustableClockNowAdjusted( benchmark::State& state ) {
    static Posix::ThreadModel const model;
    static AdjustableClock clock( model );
    if ( state.thread_index() == 0 ) {
        clock.SetAdjustment( clock.GetAdjustment( AbsoluteTime( 0 ) ) );
    }
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( clock.Now() );
    }
}

BENCHMARK( BM_AdjustableClockNowAdjusted )->ThreadRange( 1, 4 );

}  // namespace
