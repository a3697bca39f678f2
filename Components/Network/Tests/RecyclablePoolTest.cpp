// RecyclablePoolTest.cpp - lending, limits, filling, disowning and destruction of the recyclable
// pool.

#include "Network/RecyclablePool.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"

#if defined( __SANITIZE_THREAD__ )
// The boost queue's free list writes a recycled node's link plainly while a thread that lost the
// race still reads it atomically; the tagged compare-and-swap then discards what it read.
extern "C" char const* __tsan_default_suppressions() {
    return "race:boost/lockfree/detail/freelist.hpp\n";
}
#endif

namespace {

std::atomic<int> g_alive{ 0 };

class Item {
public:
    Item() { ++g_alive; }

    virtual ~Item() { --g_alive; }

    void Reset() {
        dirty = false;
        ++resets;
    }

    bool dirty = false;
    int resets = 0;
};

class RecyclablePoolTest : public ::testing::Test {
protected:
    void SetUp() override { g_alive = 0; }

    Posix::ThreadModel threadModel;
    int made = 0;
    RecyclablePool<Item>::Factory factory = [this] {
        ++made;
        return new Item;
    };
};

TEST_F( RecyclablePoolTest, LimitedPoolLendsUpToTheLimitAndReusesAReturnedObjectReset ) {
    RecyclablePool<Item> pool( threadModel, factory );
    pool.SetLimit( 3u );
    std::shared_ptr<Item> a = pool.Get();
    std::shared_ptr<Item> b = pool.Get();
    std::shared_ptr<Item> c = pool.Get();
    EXPECT_THROW( pool.Get(), RecyclablePoolIsFull );

    Item* const returned = b.get();
    b->dirty = true;
    b.reset();
    EXPECT_EQ( 1u, pool.GetIdleCount() );
    std::shared_ptr<Item> again = pool.Get();
    EXPECT_EQ( returned, again.get() );
    EXPECT_FALSE( again->dirty );
    EXPECT_EQ( 1, again->resets );
    EXPECT_EQ( 3, made );
}

TEST_F( RecyclablePoolTest, FillingStopsAtTheCountAndAtTheLimit ) {
    RecyclablePool<Item> pool( threadModel, factory );
    pool.FillToCount( 5 );
    EXPECT_EQ( 5, made );
    pool.FillToCount( 5 );
    EXPECT_EQ( 5, made );
    EXPECT_EQ( 5u, pool.GetIdleCount() );

    RecyclablePool<Item> limited( threadModel, factory );
    limited.SetLimit( 10u );
    std::vector<std::shared_ptr<Item>> lent;
    for ( int i = 0; i < 10; ++i ) {
        lent.push_back( limited.Get() );
    }
    limited.FillToCount( 100 );
    EXPECT_EQ( 15, made );
    EXPECT_EQ( 0u, limited.GetIdleCount() );
}

TEST_F( RecyclablePoolTest, DisownedObjectsAreDeletedOnReleaseAndFreeTheirPlaceUnderTheLimit ) {
    RecyclablePool<Item> pool( threadModel, factory );
    pool.FillToCount( 2 );
    pool.SetLimit( 10u );
    std::vector<std::shared_ptr<Item>> old;
    for ( int i = 0; i < 7; ++i ) {
        old.push_back( pool.Get() );  // the first two come from the idle list
    }
    ASSERT_EQ( 0u, pool.GetIdleCount() );
    pool.FillToCount( 2 );
    ASSERT_EQ( 9u, pool.GetMadeCount() );

    pool.DetachBorrowed();
    EXPECT_EQ( 2u, pool.GetMadeCount() );
    int const aliveBefore = g_alive;
    old.front().reset();
    EXPECT_EQ( aliveBefore - 1, g_alive );
    EXPECT_EQ( 2u, pool.GetIdleCount() );

    std::vector<std::shared_ptr<Item>> fresh;
    for ( int i = 0; i < 10; ++i ) {
        fresh.push_back( pool.Get() );  // two idle, eight new
    }
    EXPECT_THROW( pool.Get(), RecyclablePoolIsFull );
    fresh.back().reset();
    EXPECT_EQ( 1u, pool.GetIdleCount() );
}

TEST_F( RecyclablePoolTest, ObjectsOutlivingThePoolAreDeletedByTheirLastHolder ) {
    std::shared_ptr<Item> kept;
    {
        RecyclablePool<Item> pool( threadModel, factory );
        pool.FillToCount( 3 );
        kept = pool.Get();
        EXPECT_EQ( 3, g_alive );
    }
    EXPECT_EQ( 1, g_alive );
    kept.reset();
    EXPECT_EQ( 0, g_alive );
}

TEST_F( RecyclablePoolTest, ThreadsLendingAndReturningAtOnceLoseNothing ) {
    {
        RecyclablePool<Item> pool( threadModel, [] { return new Item; } );
        pool.SetLimit( 8u );
        std::vector<std::thread> threads;
        std::atomic<int> full{ 0 };
        for ( int t = 0; t < 4; ++t ) {
            threads.emplace_back( [&, t] {
                for ( int i = 0; i < 2000; ++i ) {
                    try {
                        std::shared_ptr<Item> item = pool.Get();
                        std::shared_ptr<Item> second = pool.Get();
                    } catch ( RecyclablePoolIsFull const& ) {
                        ++full;
                    }
                    if ( i == 1000 && t == 0 ) {
                        pool.DetachBorrowed();
                    }
                }
            } );
        }
        for ( std::thread& thread : threads ) {
            thread.join();
        }
        EXPECT_EQ( int( pool.GetIdleCount() ), g_alive.load() );
    }
    EXPECT_EQ( 0, g_alive );
}

}  // namespace

TEST( UnixInterlockedListOfPtrsTest, FlushTakesWhatTheCountShowsNewestFirst ) {
    g_alive = 0;
    {
        UnixInterlockedListOfPtrs<Item> list;
        std::vector<Item*> pushed;
        for ( int i = 0; i < 3; ++i ) {
            pushed.push_back( new Item );
            list.Push( Owned<Item*, DisposeByDeleting>( pushed.back() ) );
        }
        EXPECT_EQ( 3u, list.Count() );
        Owned<Item*, DisposeByDeleting> oldest = list.Pop();
        EXPECT_EQ( pushed[0], oldest.Get() );
        EXPECT_EQ( 2u, list.Count() );
        list.Push( std::move( oldest ) );
        std::vector<Item*> const flushed = list.Flush();
        EXPECT_EQ( ( std::vector<Item*>{ pushed[0], pushed[2], pushed[1] } ), flushed );
        EXPECT_EQ( 0u, list.Count() );
        EXPECT_TRUE( list.Flush().empty() );
        list.Push( Owned<Item*, DisposeByDeleting>( flushed[0] ) );
        for ( std::size_t i = 1; i < flushed.size(); ++i ) {
            delete flushed[i];
        }
    }
    EXPECT_EQ( 0, g_alive.load() );  // the list deleted what it still held
}

// A null would stop the destructor's sweep: what came after it would never be freed.
TEST( UnixInterlockedListOfPtrsTest, ANullIsIgnoredAndWhatFollowsIsStillFreed ) {
    g_alive = 0;
    {
        UnixInterlockedListOfPtrs<Item> list;
        list.Push( Owned<Item*, DisposeByDeleting>( nullptr ) );
        EXPECT_EQ( 0u, list.Count() );
        list.Push( Owned<Item*, DisposeByDeleting>( new Item ) );
        EXPECT_EQ( 1u, list.Count() );
    }
    EXPECT_EQ( 0, g_alive.load() );
}
