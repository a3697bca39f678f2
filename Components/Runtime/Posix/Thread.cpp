// Thread.cpp - POSIX threads: joinable threads and detached launches.

#include "Runtime/Posix/Thread.h"

#include <cxxabi.h>
#include <signal.h>

#include <utility>

#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Runtime/CurrentThread.h"
#include "Runtime/Posix/IgnoredFailure.h"
#include "Runtime/Posix/ThreadAttributes.h"
#include "Runtime/ThreadAffinity.h"
#include "Runtime/ThreadCounter.h"

namespace Posix {

namespace {

// What a new thread runs: made on the creating thread, deleted by the new thread when it ends.
class ThreadMain {
public:
    ThreadMain( std::function<void()> function,
                std::shared_ptr<ThreadCounter> counter,
                KorvelThreadType type )
        : m_function( std::move( function ) ), m_counter( std::move( counter ) ), m_type( type ) {}

    // Counts the thread while the function runs; whatever the function throws is logged here
    // and goes no further. Thread cancellation unwinds through, as it must.
    void Run() {
        unsigned const id = KorvelGetCurrentThreadId();
        ThreadLifetime lifetime( *m_counter, id );
        try {
            SetKorvelThreadAffinity( m_type );
        } catch ( abi::__forced_unwind& ) {
            throw;
        } catch ( ... ) {
            KORVEL_LOG( 0, "Thread " << id << " failed to set affinity: " << WhatOfCaughtException()
                                     << std::endl );
        }
        try {
            m_function();
        } catch ( abi::__forced_unwind& ) {
            throw;
        } catch ( ... ) {
            KORVEL_LOG( 0, "Thread " << id << " exited with exception: " << WhatOfCaughtException()
                                     << std::endl );
        }
    }

private:
    std::function<void()> m_function;
    std::shared_ptr<ThreadCounter> m_counter;
    KorvelThreadType m_type;
};

void* StartThreadMain( void* argument ) {
    std::unique_ptr<ThreadMain> const threadMain( static_cast<ThreadMain*>( argument ) );
    try {
        threadMain->Run();
    } catch ( abi::__forced_unwind& ) {
        throw;
    } catch ( ... ) {
    }
    return nullptr;
}

pthread_t StartThread( std::function<void()> function,
                       std::shared_ptr<ThreadCounter> counter,
                       KorvelThreadType type,
                       pthread_attr_t const* attributes ) {
    auto threadMain =
        std::make_unique<ThreadMain>( std::move( function ), std::move( counter ), type );
    pthread_t thread;
    int const result = pthread_create( &thread, attributes, &StartThreadMain, threadMain.get() );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to create thread", result );
    }
    threadMain.release();
    return thread;
}

}  // namespace

Thread::Thread( std::function<void()> function,
                std::shared_ptr<ThreadCounter> counter,
                pthread_attr_t const* attributes ) {
    KORVEL_ASSERT( attributes == 0 || DetachState( attributes ) == PTHREAD_CREATE_JOINABLE );
    m_thread = StartThread( std::move( function ), std::move( counter ), NormalThread, attributes );
}

Thread::~Thread() {
    int const result = pthread_join( m_thread, nullptr );
    if ( result != 0 ) {
        LogIgnoredFailure( "Failed to join thread", result );
    }
}

bool Thread::IsCurrentThread() const {
    return pthread_equal( pthread_self(), m_thread ) != 0;
}

void Thread::SendSignal( int signal ) {
    KORVEL_LOG( 90, "SendSignal to thread id=" << m_thread << " signal=" << signal << std::endl );
    int const result = pthread_kill( m_thread, signal );
    if ( result != 0 ) {
        throw ErrnoException( "Failed to send signal to thread", result );
    }
    KORVEL_LOG( 90, "SentSignal to thread id=" << m_thread << " signal=" << signal << std::endl );
}

void LaunchDetachedThread( std::function<void()> function,
                           std::shared_ptr<ThreadCounter> counter ) {
    ThreadAttributes attributes;
    SetDetachState( attributes.Get(), PTHREAD_CREATE_DETACHED );
    LaunchDetachedThread( std::move( function ), std::move( counter ), attributes.Get() );
}

void LaunchDetachedThread( std::function<void()> function,
                           std::shared_ptr<ThreadCounter> counter,
                           pthread_attr_t const* attributes ) {
    StartThread( std::move( function ), std::move( counter ), DetachedThread, attributes );
}

}  // namespace Posix
