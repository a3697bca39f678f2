// LogItemTest.cpp - log items and the lock-free queue.

#include "Logging/LogItem.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

LogItem* MakeItem( std::string text, unsigned threadId = 0 ) {
    return new LogItem( text, 40, LogName::Sql, threadId, "worker", 1234 );
}

TEST( LogItemTest, TakesTheTextOverAndCopiesTheRest ) {
    std::string text = "a statement long enough to live on the heap\n";
    LogItem const item( text, 40, LogName::Auth, 77, "Worker", 1495715696789ull );
    EXPECT_EQ( "", text );
    EXPECT_EQ( "a statement long enough to live on the heap\n", item.text );
    EXPECT_EQ( 40u, item.level );
    EXPECT_EQ( LogName::Auth, item.log );
    EXPECT_EQ( 77u, item.threadId );
    EXPECT_EQ( "Worker", item.ThreadName() );
    EXPECT_EQ( 1495715696789ull, item.timeMillis );
    EXPECT_EQ( nullptr, item.next );

    LogItem const own( std::string( "about itself\n" ) );
    EXPECT_EQ( "about itself\n", own.text );
    EXPECT_EQ( 0u, own.level );
    EXPECT_EQ( LogName::General, own.log );
    EXPECT_EQ( 0u, own.threadId );
    EXPECT_EQ( "", own.ThreadName() );
    EXPECT_EQ( 0u, own.timeMillis );

    // One shared copy per name.
    EXPECT_EQ( &InternThreadName( "Worker" ), &item.ThreadName() );
}

TEST( LogItemTest, FlushReturnsTheOldestFirst ) {
    LogItemQueue queue;
    EXPECT_EQ( nullptr, queue.Flush() );
    EXPECT_TRUE( queue.Queue( MakeItem( "A" ) ) );
    EXPECT_FALSE( queue.Queue( MakeItem( "B" ) ) );
    EXPECT_FALSE( queue.Queue( MakeItem( "C" ) ) );
    OwnedLogItems const items( queue.Flush() );
    std::string order;
    for ( LogItem const* item = items.First(); item != nullptr; item = item->next ) {
        order += item->text;
    }
    EXPECT_EQ( "ABC", order );
    EXPECT_EQ( nullptr, queue.Flush() );
    EXPECT_TRUE( queue.Queue( MakeItem( "D" ) ) );
    // The queue disposes of what it still holds.
}

TEST( LogItemTest, ConcurrentProducersLoseNothingAndKeepTheirOrder ) {
    constexpr unsigned THREADS = 4;
    constexpr unsigned PER_THREAD = 2000;
    LogItemQueue queue;
    std::vector<unsigned> next( THREADS, 0 );
    unsigned taken = 0;
    std::vector<std::thread> producers;
    for ( unsigned t = 0; t < THREADS; ++t ) {
        producers.emplace_back( [&queue, t] {
            for ( unsigned i = 0; i < PER_THREAD; ++i ) {
                queue.Queue( MakeItem( std::to_string( i ), t ) );
            }
        } );
    }
    auto drain = [&] {
        OwnedLogItems const items( queue.Flush() );
        for ( LogItem const* item = items.First(); item != nullptr; item = item->next ) {
            EXPECT_EQ( next[item->threadId]++, std::stoul( item->text ) );
            ++taken;
        }
    };
    while ( taken < THREADS * PER_THREAD / 2 ) {
        drain();
    }
    for ( auto& producer : producers ) {
        producer.join();
    }
    drain();
    EXPECT_EQ( THREADS * PER_THREAD, taken );
}

}  // namespace
