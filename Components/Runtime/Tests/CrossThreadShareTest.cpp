// CrossThreadShareTest.cpp - tests of rings of copies that share one mutex.

#include "Runtime/CrossThreadShare.h"

#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "ThreadTestHelpers.h"

namespace {

class CrossThreadShareTest : public ::testing::Test {
protected:
    ThreadTest::CountingThreadModel m_model;
};

TEST_F( CrossThreadShareTest, LastCopyDeletesTheSharedMutex ) {
    auto first = std::make_unique<CrossThreadShare>( m_model );
    EXPECT_TRUE( first->Alone() );
    auto second = std::make_unique<CrossThreadShare>( *first );
    auto third = std::make_unique<CrossThreadShare>( *second );
    EXPECT_EQ( 1, m_model.liveMutexes.load() );
    EXPECT_EQ( &first->SharedMutex(), &third->SharedMutex() );
    EXPECT_FALSE( first->Alone() );

    second.reset();
    EXPECT_EQ( 1, m_model.liveMutexes.load() );
    EXPECT_FALSE( third->Alone() );
    first.reset();
    EXPECT_EQ( 1, m_model.liveMutexes.load() );
    EXPECT_TRUE( third->Alone() );
    third.reset();
    EXPECT_EQ( 0, m_model.liveMutexes.load() );
}

TEST_F( CrossThreadShareTest, SwapExchangesRings ) {
    CrossThreadShare a( m_model );
    std::optional<CrossThreadShare> aCopy( a );
    CrossThreadShare b( m_model );
    Mutex* const aMutex = &a.SharedMutex();
    Mutex* const bMutex = &b.SharedMutex();

    a.Swap( b );
    EXPECT_EQ( bMutex, &a.SharedMutex() );
    EXPECT_EQ( aMutex, &b.SharedMutex() );
    EXPECT_TRUE( a.Alone() );
    EXPECT_FALSE( b.Alone() );
    aCopy.reset();
    EXPECT_TRUE( b.Alone() );
    EXPECT_EQ( 2, m_model.liveMutexes.load() );

    // Swapping with a member of the same ring, and with itself, changes nothing.
    CrossThreadShare bCopy( b );
    b.Swap( bCopy );
    b.Swap( b );
    EXPECT_EQ( aMutex, &bCopy.SharedMutex() );
    EXPECT_FALSE( b.Alone() );
}

TEST_F( CrossThreadShareTest, AssignmentMovesBetweenRings ) {
    CrossThreadShare a( m_model );
    CrossThreadShare b( m_model );
    EXPECT_EQ( 2, m_model.liveMutexes.load() );
    b = a;
    // b's old ring had only b, so its mutex is gone.
    EXPECT_EQ( 1, m_model.liveMutexes.load() );
    EXPECT_EQ( &a.SharedMutex(), &b.SharedMutex() );
    EXPECT_FALSE( a.Alone() );
    b = b;
    EXPECT_FALSE( a.Alone() );
    EXPECT_EQ( 1, m_model.liveMutexes.load() );
}

// Opposite swaps take the two mutexes in the same order, so they cannot deadlock.
TEST_F( CrossThreadShareTest, OppositeSwapsFromTwoThreadsComplete ) {
    CrossThreadShare a( m_model );
    CrossThreadShare aCopy( a );
    CrossThreadShare b( m_model );
    CrossThreadShare bCopy( b );
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    threads.push_back( m_model.NewThread( [&] {
        for ( int i = 0; i < 500; ++i ) {
            a.Swap( b );
        }
    } ) );
    threads.push_back( m_model.NewThread( [&] {
        for ( int i = 0; i < 500; ++i ) {
            bCopy.Swap( aCopy );
        }
    } ) );
    threads.clear();
    EXPECT_EQ( 2, m_model.liveMutexes.load() );
    EXPECT_FALSE( a.Alone() );
    EXPECT_FALSE( b.Alone() );
}

}  // namespace
