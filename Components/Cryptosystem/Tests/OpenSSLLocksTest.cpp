// OpenSSLLocksTest.cpp - the Mutex over OpenSSL's own locks.

#include "Cryptosystem/OpenSSL/OpenSSLLocks.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

TEST( OpenSSLMutexTest, ExcludesOtherThreadsAndHasNoConditions ) {
    OpenSSLLocks::Setup();
    OpenSSLMutex mutex;
    long counter = 0;
    std::vector<std::thread> threads;
    for ( int t = 0; t < 4; ++t ) {
        threads.emplace_back( [&] {
            for ( int i = 0; i < 10000; ++i ) {
                MutexLock lock = LockMutex( mutex );
                ++counter;
            }
        } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( 40000, counter );
    EXPECT_THROW( mutex.NewConditionVariable(), OpenSSLMutex::NotImplemented );
    OpenSSLLocks::Cleanup();
}

}  // namespace
