// ConcurrentJobQueueFifoTest.cpp - the lock-free list of pointers under the job queue.

#include "Runtime/ConcurrentJobQueueFifo.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST( ConcurrentJobQueueFifoTest, FirstInFirstOutWhileGrowingPastItsReserve ) {
    ConcurrentJobQueueFifo<int> fifo( 2 );
    std::vector<int> values( 5000 );
    int* popped = nullptr;
    EXPECT_FALSE( fifo.Pop( popped ) );
    // Interleaved, so nodes are recycled as well as added.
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
    ConcurrentJobQueueFifo<Item> fifo( 4 );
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
