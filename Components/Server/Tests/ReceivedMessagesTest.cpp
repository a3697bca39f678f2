// ReceivedMessagesTest.cpp - the stand-in stores' copies stay bounded however much agents send.

#include <gtest/gtest.h>

#include "Runtime/Posix/ThreadModel.h"
#include "Server/Database/ReceivedMessages.h"

TEST( ReceivedMessagesTest, KeepsAtMostItsLimitAndCountsTheRest ) {
    Posix::ThreadModel threads;
    ReceivedMessages<int> received( threads );
    std::size_t const limit = ReceivedMessages<int>::Limit;
    for ( std::size_t i = 0; i < limit + 5; ++i ) {
        received.Add( int( i ) );
    }
    std::vector<int> const kept = received.Get();
    ASSERT_EQ( kept.size(), limit );
    EXPECT_EQ( kept.front(), 0 );
    EXPECT_EQ( kept.back(), int( limit - 1 ) );
    EXPECT_EQ( received.Dropped(), 5u );
}
