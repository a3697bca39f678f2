// ThreadCounter.h - the count of running threads and the scope that reports one thread's life.

#pragma once

#include <cstdint>

#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"

// Counts the threads started through one thread model and keeps the peak. The counts change
// under the counter's own mutex; the start and exit lines (level 90) are logged after it is
// released.
class ThreadCounter {
public:
    explicit ThreadCounter( Owned<Mutex*, DisposeByDeleting> mutex );

    void ThreadStarting( unsigned id );
    void ThreadExiting( unsigned id );

    unsigned Count() const;
    unsigned PeakCount() const;

private:
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    std::uint32_t m_count = 0;
    std::uint32_t m_peak = 0;
};

// Reports a thread's start on construction and its exit on destruction.
class ThreadLifetime {
public:
    ThreadLifetime( ThreadCounter& counter, unsigned id );
    ~ThreadLifetime();
    ThreadLifetime( ThreadLifetime const& ) = delete;
    ThreadLifetime& operator=( ThreadLifetime const& ) = delete;

private:
    ThreadCounter& m_counter;
    unsigned m_id;
};
