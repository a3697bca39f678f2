// PosixTimeTest.cpp - tests of the POSIX time conversions, clock readings and sleeping.

#include "Runtime/Posix/PosixTime.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>

#include <atomic>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Runtime/PlatformTime.h"

namespace {

using LostNaNInt = ConversionLostNaN<int, double>;
using LostNaNLong = ConversionLostNaN<long, double>;
using LostNaNUnsignedLong = ConversionLostNaN<unsigned long, double>;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST( PosixTimeTest, TimeDifferenceToTimeSpec ) {
    struct {
        double seconds;
        long sec;
        long nsec;
    } const cases[] = {
        { 1e-12, 0, 1 },  // a positive wait never becomes zero
        { 0, 0, 0 },
        { -5, 0, 0 },
        { -INF, 0, 0 },
        { 1.5, 1, 500000000 },
        { 3, 3, 0 },
        { 1e20, 18446744073, 709551615 },
        { INF, 18446744073, 709551615 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        timespec const t = Posix::TimeDifferenceToTimeSpec( c.seconds );
        EXPECT_EQ( c.sec, t.tv_sec );
        EXPECT_EQ( c.nsec, t.tv_nsec );
    }
    EXPECT_THROW( Posix::TimeDifferenceToTimeSpec( NaN ), LostNaNUnsignedLong );
}

TEST( PosixTimeTest, TimeDifferenceToTimeValKeepsTheSign ) {
    struct {
        double seconds;
        long sec;
        long usec;
    } const cases[] = {
        { -1.5, -1, -500000 },
        { 2.25, 2, 250000 },
        { 1e-9, 0, 0 },
        { INF, 9223372036854, 775807 },
        { -INF, -9223372036854, -775808 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        timeval const t = Posix::TimeDifferenceToTimeVal( c.seconds );
        EXPECT_EQ( c.sec, t.tv_sec );
        EXPECT_EQ( c.usec, t.tv_usec );
    }
    EXPECT_THROW( Posix::TimeDifferenceToTimeVal( NaN ), LostNaNLong );
}

TEST( PosixTimeTest, PosixStructsToValues ) {
    EXPECT_EQ( TimeDifference( 2.5 ), Posix::TimeSpecToTimeDifference( timespec{ 2, 500000000 } ) );
    EXPECT_EQ( TimeDifference( -1.5 ), Posix::TimeValToTimeDifference( timeval{ -1, -500000 } ) );
    EXPECT_EQ( AbsoluteTime( 1.25 ),
               Posix::TimeSpecToAbsoluteTime( timespec{ 978307201, 250000000 } ) );
    EXPECT_EQ( AbsoluteTime( 0 ), Posix::TimeValToAbsoluteTime( timeval{ 978307200, 0 } ) );

    timespec const spec = Posix::AbsoluteTimeToTimeSpec( AbsoluteTime( 1.25 ) );
    EXPECT_EQ( 978307201, spec.tv_sec );
    EXPECT_EQ( 250000000, spec.tv_nsec );
    timeval const val = Posix::AbsoluteTimeToTimeVal( AbsoluteTime( -978307201.5 ) );
    EXPECT_EQ( -1, val.tv_sec );
    EXPECT_EQ( -500000, val.tv_usec );
}

TEST( PosixTimeTest, WaitTimeMillis ) {
    struct {
        double seconds;
        int millis;
    } const cases[] = {
        { 0, 0 },
        { -1, 0 },
        { -INF, 0 },
        { 1e-6, 1 },  // every positive wait is at least 1 ms
        { 0.0025, 2 },
        { 1.5, 1500 },
        { 1e10, 2147483647 },
        { INF, 2147483647 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        EXPECT_EQ( c.millis, Posix::WaitTimeMillis( c.seconds ) );
    }
    EXPECT_THROW( Posix::WaitTimeMillis( NaN ), LostNaNInt );
}

TEST( PosixTimeTest, SystemTimeReadingsAgree ) {
    time_t const before = time( nullptr );
    AbsoluteTime const now = PlatformTime::NowSystemTime();
    std::int64_t const millis = PlatformTime::NowUnixTimeMillis();
    time_t const after = time( nullptr );

    // time() reads the kernel's coarse clock, which may lag the precise one by a tick.
    EXPECT_LE( Time_t_to_AbsoluteTime( before ), now );
    EXPECT_LT( now, Time_t_to_AbsoluteTime( after + 1 ) + 0.05 );
    EXPECT_LE( before * 1000LL, millis );
    EXPECT_LT( millis, ( after + 1 ) * 1000LL + 50 );
}

TEST( PosixTimeTest, MonotonicClockNeverGoesBack ) {
    LinuxMonotonicClock const clock;
    MonotonicTime previous = clock.Now();
    for ( int i = 0; i < 1000; ++i ) {
        MonotonicTime const now = clock.Now();
        ASSERT_LE( previous, now );
        previous = now;
    }
}

std::atomic<int> g_signalsCaught{ 0 };

void CountSignal( int ) {
    g_signalsCaught.fetch_add( 1, std::memory_order_relaxed );
}

// An empty-ish SIGUSR1 handler without SA_RESTART, as the process installs, for one test.
class InterruptingSignal {
public:
    InterruptingSignal() {
        struct sigaction action {};

        action.sa_handler = CountSignal;
        sigemptyset( &action.sa_mask );
        action.sa_flags = 0;
        sigaction( SIGUSR1, &action, &m_previous );
    }

    ~InterruptingSignal() { sigaction( SIGUSR1, &m_previous, nullptr ); }

private:
    struct sigaction m_previous;
};

TEST( PosixTimeTest, SleepLastsTheWholeDurationThroughSignals ) {
    InterruptingSignal const signal;
    g_signalsCaught = 0;
    LinuxMonotonicClock const clock;
    std::atomic<bool> done{ false };
    pthread_t const sleeper = pthread_self();

    // Interrupts the sleep over and over until it ends.
    std::thread interrupter( [&] {
        while ( !done.load() ) {
            pthread_kill( sleeper, SIGUSR1 );
            timespec const pause{ 0, 2000000 };
            nanosleep( &pause, nullptr );
        }
    } );
    MonotonicTime const start = clock.Now();
    Posix::Sleep( 0.3 );
    TimeDifference const slept = clock.Now() - start;
    done = true;
    interrupter.join();

    EXPECT_GT( g_signalsCaught.load(), 0 );
    EXPECT_GE( slept, 0.3 );
}

TEST( PosixTimeTest, SleepOfNothing ) {
    Posix::Sleep( -1 );
    Posix::Sleep( 0 );
    EXPECT_THROW( Posix::Sleep( NaN ), LostNaNUnsignedLong );
}

}  // namespace
