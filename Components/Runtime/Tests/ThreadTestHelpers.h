// ThreadTestHelpers.h - test doubles shared by the thread, lock and stop-event tests.

#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

namespace ThreadTest {

// A captured log that can be waited on until a statement containing a fragment arrives, for
// threads that nobody joins.
class AwaitableLog : public CapturedLog {
public:
    void Output( std::string& text, unsigned level, LogName name ) override {
        std::lock_guard<std::mutex> lock( m_mutex );
        CapturedLog::Output( text, level, name );
        m_arrived.notify_all();
    }

    void AwaitFragment( std::string const& fragment ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_arrived.wait( lock, [&] { return Contains( fragment ); } );
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_arrived;
};

// A mutex that counts live instances, so tests can see when an owner deletes its mutex.
class CountedMutex : public Mutex {
public:
    CountedMutex( Owned<Mutex*, DisposeByDeleting> inner, std::atomic<int>& live )
        : m_inner( std::move( inner ) ), m_live( live ) {
        ++m_live;
    }

    ~CountedMutex() override { --m_live; }

    void AquireLock() override { m_inner->AquireLock(); }

    void ReleaseLock() override { m_inner->ReleaseLock(); }

    Owned<ConditionVariable*, DisposeByDeleting> NewConditionVariable() override {
        return m_inner->NewConditionVariable();
    }

private:
    Owned<Mutex*, DisposeByDeleting> m_inner;
    std::atomic<int>& m_live;
};

// The POSIX model, but its mutexes are counted.
class CountingThreadModel : public ThreadModel {
public:
    Owned<Thread*, DisposeByDeleting> NewThread( std::function<void()> function ) const override {
        return m_model.NewThread( std::move( function ) );
    }

    Owned<Mutex*, DisposeByDeleting> NewMutex( bool recursive ) const override {
        return Owned<Mutex*, DisposeByDeleting>(
            new CountedMutex( m_model.NewMutex( recursive ), liveMutexes ) );
    }

    Owned<ReadWriteLock*, DisposeByDeleting> NewReadWriteLock() const override {
        return m_model.NewReadWriteLock();
    }

    void LaunchDetachedThread( std::function<void()> function ) const override {
        m_model.LaunchDetachedThread( std::move( function ) );
    }

    mutable std::atomic<int> liveMutexes{ 0 };

private:
    Posix::ThreadModel m_model;
};

}  // namespace ThreadTest
