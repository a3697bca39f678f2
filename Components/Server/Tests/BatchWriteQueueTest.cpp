// BatchWriteQueueTest.cpp - the hand-over from handler threads to the batch writer: its bound
// and drop count, batches in order, the writer thread woken by every push, and a failed batch.

#include "Server/Database/BatchWriteQueue.h"

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

using Batches = std::vector<std::vector<int>>;

// Keeps every batch it is given; any thread.
class Recorder {
public:
    BatchWriteQueue<int>::WriteFunction Function() {
        return [this]( std::vector<int>& batch ) {
            std::lock_guard<std::mutex> const lock( m_mutex );
            m_batches.push_back( batch );
        };
    }

    Batches Taken() const {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_batches;
    }

    std::vector<int> Items() const {
        std::vector<int> items;
        for ( std::vector<int> const& batch : Taken() ) {
            items.insert( items.end(), batch.begin(), batch.end() );
        }
        return items;
    }

private:
    mutable std::mutex m_mutex;
    Batches m_batches;
};

}  // namespace

TEST( BatchWriteQueueTest, ItemsBeyondTheCapacityAreDroppedCountedAndLogged ) {
    Posix::ThreadModel threads;
    Recorder recorder;
    BatchWriteQueue<int> queue( threads, "Test", 3, 2, recorder.Function() );
    std::vector<bool> pushed;
    for ( int i = 1; i <= 5; ++i ) {
        pushed.push_back( queue.Push( i ) );
    }
    EXPECT_EQ( pushed, ( std::vector<bool>{ true, true, true, false, false } ) );
    ServerDiagnosticData data;
    queue.GetDiagnostics( data, "Test" );
    EXPECT_EQ( data.Entries(), ( std::vector<std::pair<std::string, std::string>>{
                                   { "TestDropped", "2" }, { "TestQueued", "3" } } ) );

    CapturedLog log;
    EXPECT_EQ( queue.WriteQueuedNow(), 3u );
    // Oldest first, in batches of at most two.
    EXPECT_EQ( recorder.Taken(), ( Batches{ { 1, 2 }, { 3 } } ) );
    EXPECT_TRUE( log.Contains( "Test: 2 dropped, the queue being full (3)\n" ) ) << log.AllText();

    // Taking makes room again; the drops already logged are not logged again.
    log.Clear();
    EXPECT_TRUE( queue.Push( 6 ) );
    EXPECT_EQ( queue.WriteQueuedNow(), 1u );
    EXPECT_EQ( queue.DroppedCount(), 2u );
    EXPECT_EQ( log.AllText(), "" );
}

TEST( BatchWriteQueueTest, PushersRacingAtTheCapacityNeverOvershootIt ) {
    Posix::ThreadModel threads;
    Recorder recorder;
    BatchWriteQueue<int> queue( threads, "Test", 100, 1000, recorder.Function() );
    std::vector<std::thread> pushers;
    for ( int t = 0; t < 4; ++t ) {
        pushers.emplace_back( [&queue] {
            for ( int i = 0; i < 1000; ++i ) {
                queue.Push( i );
            }
        } );
    }
    for ( std::thread& pusher : pushers ) {
        pusher.join();
    }
    EXPECT_EQ( queue.QueuedCount(), 100u );
    EXPECT_EQ( queue.DroppedCount(), 3900u );
    EXPECT_EQ( queue.WriteQueuedNow(), 100u );
}

// A wake-up lost between a push and the writer going to sleep would leave items waiting for the
// next push, of which there is none here.
TEST( BatchWriteQueueTest, TheWriterThreadTakesEveryPushWithoutAnotherToWakeIt ) {
    Posix::ThreadModel threads;
    Recorder recorder;
    BatchWriteQueue<int> queue( threads, "Test", 1000000, 50, recorder.Function() );
    queue.Start();
    EXPECT_TRUE( queue.IsRunning() );
    int const perThread = 20000;
    std::vector<std::thread> pushers;
    for ( int t = 0; t < 4; ++t ) {
        pushers.emplace_back( [&queue, t] {
            for ( int i = 0; i < perThread; ++i ) {
                queue.Push( t * perThread + i );
            }
        } );
    }
    for ( std::thread& pusher : pushers ) {
        pusher.join();
    }
    EXPECT_TRUE( Eventually( [&] { return recorder.Items().size() == 4u * perThread; } ) );
    // Each pusher's items in the order it pushed them.
    std::vector<int> last( 4, -1 );
    for ( int const item : recorder.Items() ) {
        int const t = item / perThread;
        EXPECT_LT( last[t], item );
        last[t] = item;
    }
    queue.Stop();
    EXPECT_FALSE( queue.IsRunning() );
}

TEST( BatchWriteQueueTest, StopWritesWhatIsQueuedAndALaterStartGoesOn ) {
    Posix::ThreadModel threads;
    Recorder recorder;
    BatchWriteQueue<int> queue( threads, "Test", 10, 10, recorder.Function() );
    queue.Push( 1 );
    queue.Push( 2 );
    queue.Start();
    queue.Stop();
    EXPECT_EQ( recorder.Items(), ( std::vector<int>{ 1, 2 } ) );
    queue.Push( 3 );
    queue.Start();
    queue.Stop();
    EXPECT_EQ( recorder.Items(), ( std::vector<int>{ 1, 2, 3 } ) );
}

TEST( BatchWriteQueueTest, ABatchWhoseWriteThrowsIsLoggedAndTheNextIsWritten ) {
    Posix::ThreadModel threads;
    Recorder recorder;
    auto const record = recorder.Function();
    BatchWriteQueue<int> queue( threads, "Test", 10, 2, [&record]( std::vector<int>& batch ) {
        if ( batch.front() == 1 ) {
            throw std::runtime_error( "no room" );
        }
        record( batch );
    } );
    for ( int i = 1; i <= 3; ++i ) {
        queue.Push( i );
    }
    CapturedLog log;
    EXPECT_EQ( queue.WriteQueuedNow(), 3u );
    EXPECT_EQ( recorder.Taken(), ( Batches{ { 3 } } ) );
    EXPECT_TRUE( log.Contains( "Test: a batch of 2 was lost: no room" ) ) << log.AllText();
}
