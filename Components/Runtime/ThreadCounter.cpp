// ThreadCounter.cpp - the count of running threads and the scope that reports one thread's life.

#include "Runtime/ThreadCounter.h"

#include <algorithm>

#include "Foundation/LogStream.h"
#include "Runtime/Posix/IgnoredFailure.h"

ThreadCounter::ThreadCounter( Owned<Mutex*, DisposeByDeleting> mutex )
    : m_mutex( std::move( mutex ) ) {}

void ThreadCounter::ThreadStarting( unsigned id ) {
    std::uint32_t count;
    std::uint32_t peak;
    {
        MutexLock lock = LockMutex( *m_mutex );
        count = ++m_count;
        peak = m_peak = std::max( m_peak, m_count );
    }
    KORVEL_LOG( 90, "Thread starting id=" << id << " threadCount=" << count
                                          << " peakThreadCount=" << peak << std::endl );
}

void ThreadCounter::ThreadExiting( unsigned id ) {
    std::uint32_t count;
    std::uint32_t peak;
    {
        MutexLock lock = LockMutex( *m_mutex );
        count = --m_count;
        peak = m_peak;
    }
    KORVEL_LOG( 90, "Thread exiting id=" << id << " threadCount=" << count
                                         << " peakThreadCount=" << peak << std::endl );
}

unsigned ThreadCounter::Count() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_count;
}

unsigned ThreadCounter::PeakCount() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_peak;
}

ThreadLifetime::ThreadLifetime( ThreadCounter& counter, unsigned id )
    : m_counter( counter ), m_id( id ) {
    m_counter.ThreadStarting( m_id );
}

ThreadLifetime::~ThreadLifetime() {
    try {
        m_counter.ThreadExiting( m_id );
    } catch ( ... ) {
        Posix::LogIgnoredException();
    }
}
