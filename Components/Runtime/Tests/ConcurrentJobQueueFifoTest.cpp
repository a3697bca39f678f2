// ConcurrentJobQueueFifoTest.cpp - the lock-free list of values under the job queue.

#include "Runtime/ConcurrentJobQueueFifo.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST( ConcurrentJobQueueFifoTest, FirstInFirstOutWhileGrowingPastItsReserve ) {
    ConcurrentJobQueueFifo<int*> fifo( 2 );
    std::vector<int> values( 5000 );
    int* popped = nullptr;
    EXPECT_FALSE( fifo.Pop( popped ) );
    // Interleaved, so cells are reused as well as added.
    for ( int round = 0; round < 2; ++round ) {
        for ( auto& value : values ) {
            ASSERT_TRUE( fifo.Push( &value ) );
        }
        for ( auto& value : values ) {
            ASSERT_TRUE( fifo.Pop( popped ) );
            ASSERT_EQ( &value, popped );
        }
        EXPECT_FALSE( fifo.Pop( popped ) );
    }
}

// A value moved out leaves nothing behind in its cell, and values still queued go with the list.
TEST( ConcurrentJobQueueFifoTest, ValuesAreMovedInAndOut ) {
    auto shared = std::make_shared<int>( 7 );
    {
        ConcurrentJobQueueFifo<std::shared_ptr<int>> fifo( 1 );
        for ( int i = 0; i < 200; ++i ) {
            ASSERT_TRUE( fifo.Push( std::shared_ptr<int>( shared ) ) );
        }
        std::shared_ptr<int> popped;
        ASSERT_TRUE( fifo.Pop( popped ) );
        EXPECT_EQ( shared, popped );
        popped.reset();
        EXPECT_EQ( 200, shared.use_count() );
    }
    EXPECT_EQ( 1, shared.use_count() );
}

// Every pointer comes out once, and each consumer sees each producer's pointers in their order.
TEST( ConcurrentJobQueueFifoTest, ManyProducersAndConsumers ) {
    constexpr int PRODUCERS = 4;
    constexpr int CONSUMERS = 4;
    constexpr int EACH = 20000;

    struct Item {
        int producer;
        int sequence;
    };

    std::vector<std::vector<Item>> items( PRODUCERS, std::vector<Item>( EACH ) );
    ConcurrentJobQueueFifo<Item*> fifo( 4 );
    std::vector<std::atomic<int>> seen( PRODUCERS * EACH );
    std::atomic<int> consumed{ 0 };
    std::atomic<bool> orderBroken{ false };

    std::vector<std::thread> threads;
    for ( int p = 0; p < PRODUCERS; ++p ) {
        threads.emplace_back( [&, p] {
            for ( int i = 0; i < EACH; ++i ) {
                items[p][i] = { p, i };
                fifo.Push( &items[p][i] );
            }
        } );
    }
    for ( int c = 0; c < CONSUMERS; ++c ) {
        threads.emplace_back( [&] {
            std::vector<int> last( PRODUCERS, -1 );
            while ( consumed.load() < PRODUCERS * EACH ) {
                Item* item = nullptr;
                if ( !fifo.Pop( item ) ) {
                    std::this_thread::yield();
                    continue;
                }
                if ( item->sequence <= last[item->producer] ) {
                    orderBroken = true;
                }
                last[item->producer] = item->sequence;
                ++seen[item->producer * EACH + item->sequence];
                ++consumed;
            }
        } );
    }
    for ( auto& thread : threads ) {
        thread.join();
    }
    EXPECT_FALSE( orderBroken.load() );
    for ( auto& count : seen ) {
        ASSERT_EQ( 1, count.load() );
    }
}

}  // namespace
