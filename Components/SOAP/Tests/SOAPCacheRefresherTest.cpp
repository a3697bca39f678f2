// SOAPCacheRefresherTest.cpp - the refresh thread of the server's caches: requests and the
// minimum interval, periodic passes, failing passes, stopping and the interval settings.

#include "SOAP/Caches/SOAPCacheRefresher.h"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

// Wall time that moves only when the test sets it, readable from any thread; sleeps are real.
class SetWallClock : public Clock {
public:
    AbsoluteTime Now() const override { return AbsoluteTime( m_now.load() ); }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( m_now.load() ); }

    void SleepFor( TimeDifference d ) const override {
        std::this_thread::sleep_for( std::chrono::duration<double>( d.Seconds() ) );
    }

    void Advance( double seconds ) { m_now.store( m_now.load() + seconds ); }

private:
    std::atomic<double> m_now{ 1000.0 };
};

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return m_stopped.load(); }

    void RequestStop() override { m_stopped.store( true ); }

private:
    std::atomic<bool> m_stopped{ false };
};

// Counts its passes; a pass can be made to throw or to wait at a gate until the test opens it.
class CountingCache : public SOAPCacheRefresher {
public:
    CountingCache( StopInterface& stop, Clock& clock, ThreadModel& threads )
        : SOAPCacheRefresher( "CountingCache", 100, stop, clock, threads ) {}

    ~CountingCache() override { Stop(); }

    TimeDifference GetRefreshInterval() override { return interval.load(); }

    TimeDifference GetRefreshMinimumInterval() override { return minimum.load(); }

    void DoRefresh() override {
        {
            std::unique_lock<std::mutex> lock( m_gateMutex );
            m_inPass = true;
            m_gateChanged.wait( lock, [this] { return m_gateOpen; } );
            m_inPass = false;
        }
        passes.fetch_add( 1 );
        if ( fail.load() ) {
            throw std::runtime_error( "boom" );
        }
    }

    void CloseGate() {
        std::lock_guard<std::mutex> lock( m_gateMutex );
        m_gateOpen = false;
    }

    void OpenGate() {
        std::lock_guard<std::mutex> lock( m_gateMutex );
        m_gateOpen = true;
        m_gateChanged.notify_all();
    }

    bool InPass() {
        std::lock_guard<std::mutex> lock( m_gateMutex );
        return m_inPass;
    }

    std::atomic<int> passes{ 0 };
    std::atomic<bool> fail{ false };
    // Long enough that no periodic pass comes during a test unless it asks for one.
    std::atomic<double> interval{ 3600 };
    std::atomic<double> minimum{ 1 };

private:
    std::mutex m_gateMutex;
    std::condition_variable m_gateChanged;
    bool m_gateOpen = true;
    bool m_inPass = false;
};

constexpr TimeDifference kWait( 5.0 );

}  // namespace

class SOAPCacheRefresherTest : public testing::Test {
protected:
    SOAPCacheRefresherTest() : m_cache( m_stop, m_clock, m_threads ) {}

    // Started, with its first, forced pass completed.
    void StartAndSettle() {
        m_cache.Start();
        ASSERT_TRUE( Eventually( [this] { return m_cache.passes.load() == 1; } ) );
        ASSERT_TRUE( Eventually( [this] { return !m_cache.IsRefreshing(); } ) );
    }

    Posix::ThreadModel m_threads;
    SetWallClock m_clock;
    NeverStopped m_stop;
    CountingCache m_cache;
};

TEST_F( SOAPCacheRefresherTest, RequestsFailAtOnceUnlessRunning ) {
    EXPECT_FALSE( m_cache.Refresh( kWait, 10, true ) );  // not started
    StartAndSettle();
    EXPECT_FALSE( m_cache.Refresh( kWait, 0, true ) );
    m_cache.Pause();
    EXPECT_FALSE( m_cache.Refresh( kWait, 10, true ) );
    m_cache.Stop();
    EXPECT_FALSE( m_cache.Refresh( kWait, 10, true ) );
    m_cache.Stop();
    EXPECT_EQ( m_cache.passes.load(), 1 );

    // A start after a stop runs a new thread with a first pass of its own.
    m_cache.Start();
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, true ) );
    EXPECT_GE( m_cache.passes.load(), 2 );
}

TEST_F( SOAPCacheRefresherTest, TheMinimumIntervalHoldsOnlyRequestsThatAreNotForced ) {
    StartAndSettle();
    // Within the minimum interval of the last pass the cache counts as fresh.
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, false ) );
    EXPECT_EQ( m_cache.passes.load(), 1 );
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, true ) );
    EXPECT_EQ( m_cache.passes.load(), 2 );
    EXPECT_TRUE( m_cache.ForceRefresh( kWait, 10 ) );
    EXPECT_EQ( m_cache.passes.load(), 3 );
    m_clock.Advance( 1.5 );
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, false ) );
    EXPECT_EQ( m_cache.passes.load(), 4 );
}

TEST_F( SOAPCacheRefresherTest, AFailingPassCountsAsCompletedAndTheThreadCarriesOn ) {
    CapturedLog log;
    StartAndSettle();
    m_cache.fail.store( true );
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, true ) );
    EXPECT_TRUE( log.Contains( "Failure in refresh of CountingCache - boom" ) ) << log.AllText();
    m_cache.fail.store( false );
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, true ) );
    EXPECT_EQ( m_cache.passes.load(), 3 );
}

TEST_F( SOAPCacheRefresherTest, PassesComeAtTheIntervalWithoutRequests ) {
    m_cache.interval.store( 0.01 );
    m_cache.Start();
    EXPECT_TRUE( Eventually( [this] { return m_cache.passes.load() >= 5; } ) );
}

TEST_F( SOAPCacheRefresherTest, StopWakesAWaitingCallerAndJoinsTheThreadAfterItsPass ) {
    StartAndSettle();
    m_cache.CloseGate();
    std::atomic<int> answer{ -1 };
    std::thread caller(
        [&] { answer.store( m_cache.Refresh( TimeDifference( 60 ), 10, true ) ); } );
    ASSERT_TRUE( Eventually( [this] { return m_cache.InPass(); } ) );
    std::atomic<bool> stopped{ false };
    std::thread stopper( [&] {
        m_cache.Stop();
        stopped.store( true );
    } );
    EXPECT_TRUE( Eventually( [&] { return answer.load() == 1; } ) );
    // The pass still runs, so the thread cannot have been joined.
    EXPECT_FALSE( stopped.load() );
    m_cache.OpenGate();
    stopper.join();
    caller.join();
    EXPECT_TRUE( stopped.load() );
    EXPECT_FALSE( m_cache.IsRunning() );
}

TEST_F( SOAPCacheRefresherTest, AWaitThatTimesOutIsLoggedAndTriedAgain ) {
    StartAndSettle();
    m_cache.CloseGate();
    CapturedLog log;
    std::atomic<int> answer{ -1 };
    std::thread caller(
        [&] { answer.store( m_cache.Refresh( TimeDifference( 0.02 ), 3, true ) ); } );
    caller.join();
    EXPECT_EQ( answer.load(), 0 );
    EXPECT_TRUE( log.Contains( "CountingCache refresh wait timed out: 20ms" ) ) << log.AllText();
    m_cache.OpenGate();
    // The request stayed outstanding: the pass it asked for ran once.
    EXPECT_TRUE( m_cache.Refresh( kWait, 10, false ) );
    EXPECT_EQ( m_cache.passes.load(), 2 );
}

TEST_F( SOAPCacheRefresherTest, IntervalsAreTruncatedSaturatedAndANaNKeepsTheOldValues ) {
    struct {
        double seconds;
        unsigned milliseconds;
    } const cases[] = {
        { 0, 0 }, { -5, 0 }, { 0.0019, 1 }, { 2.5, 2500 }, { 1e10, 4294967295u },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        m_cache.interval.store( c.seconds );
        m_cache.minimum.store( c.seconds );
        m_cache.UpdateRefreshInterval();
        EXPECT_EQ( m_cache.GetRefreshIntervalMsForTesting(), c.milliseconds );
        EXPECT_EQ( m_cache.GetMinimumIntervalMsForTesting(), c.milliseconds );
    }

    CapturedLog log;
    m_cache.interval.store( 7 );
    m_cache.minimum.store( std::numeric_limits<double>::quiet_NaN() );
    m_cache.UpdateRefreshInterval();
    // The interval was stored before the minimum failed.
    EXPECT_EQ( m_cache.GetRefreshIntervalMsForTesting(), 7000u );
    EXPECT_EQ( m_cache.GetMinimumIntervalMsForTesting(), 4294967295u );
    EXPECT_TRUE(
        log.Contains( "CountingCache Failed to update cache refresh timing information: " ) )
        << log.AllText();
}

TEST_F( SOAPCacheRefresherTest, ASecondStartUnpausesAndForcesAPassWithoutASecondThread ) {
    CapturedLog log;
    StartAndSettle();
    m_cache.Pause();
    m_cache.Start();
    EXPECT_TRUE( Eventually( [this] { return m_cache.passes.load() == 2; } ) );
    EXPECT_TRUE( m_cache.IsRunning() );
    std::string const text = log.AllText();
    std::string const starting = "Starting CountingCache cache refresher.";
    EXPECT_NE( text.find( starting ), std::string::npos ) << text;
    EXPECT_EQ( text.find( starting, text.find( starting ) + 1 ), std::string::npos ) << text;
}
