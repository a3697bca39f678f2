// EngineTestSupport.h - clocks, operations and gates for the tests of the completion engine.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include "Network/Linux/IOCP.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/Eventually.h"

namespace EngineTest {

// Simulated time that the test moves while the engine's threads read it.
class SteppedClock : public Clock {
public:
    explicit SteppedClock( double start = 1000 ) : m_seconds( start ) {}

    AbsoluteTime Now() const override { return AbsoluteTime( m_seconds.load() ); }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( m_seconds.load() ); }

    void SleepFor( TimeDifference d ) const override { Advance( d ); }

    void Advance( TimeDifference d ) const {
        if ( d > TimeDifference( 0 ) ) {
            m_seconds.fetch_add( d.Seconds() );
        }
    }

private:
    mutable std::atomic<double> m_seconds;
};

// Opened once by the test; everyone waiting passes from then on.
class Gate {
public:
    void Wait() {
        std::unique_lock<std::mutex> lock( m_mutex );
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait( lock, [this] { return m_open; } );
    }

    // As Wait, but passes on its own once the time is over.
    void WaitAtMost( std::chrono::milliseconds limit ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        ++m_waiting;
        m_changed.notify_all();
        m_changed.wait_for( lock, limit, [this] { return m_open; } );
    }

    void Open() {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_open = true;
        m_changed.notify_all();
    }

    unsigned Waiting() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_waiting;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    unsigned m_waiting = 0;
    bool m_open = false;
};

// Counts its runs and keeps the numbers of the last one; may wait at a gate or throw.
class CountingOp : public IOCPOperation, public Linux::IOCPOperation {
public:
    void Run( IOCPSharedData&, unsigned bytes, unsigned code ) override {
        lastBytes.store( bytes );
        lastCode.store( code );
        if ( gate != nullptr ) {
            gate->Wait();
        }
        // The count comes last: once it moved, the test may end and destroy the operation.
        bool const fail = throws;
        runs.fetch_add( 1 );
        if ( fail ) {
            throw std::runtime_error( "operation failed" );
        }
    }

    std::atomic<unsigned> runs{ 0 };
    std::atomic<unsigned> lastBytes{ 0 };
    std::atomic<unsigned> lastCode{ 0 };
    Gate* gate = nullptr;
    bool throws = false;
};

// Holds every detached thread it is asked for until the test lets them start.
class HeldThreadModel : public Posix::ThreadModel {
public:
    void LaunchDetachedThread( std::function<void()> function ) const override {
        std::lock_guard<std::mutex> lock( m_mutex );
        m_held.push_back( std::move( function ) );
    }

    std::size_t HeldCount() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_held.size();
    }

    void StartHeld() {
        std::vector<std::function<void()>> held;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            held.swap( m_held );
        }
        for ( std::function<void()>& function : held ) {
            Posix::ThreadModel::LaunchDetachedThread( std::move( function ) );
        }
    }

private:
    mutable std::mutex m_mutex;
    mutable std::vector<std::function<void()>> m_held;
};

}  // namespace EngineTest
