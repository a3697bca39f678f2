// ThreadGroup.h - groups of joinable threads that are started on demand and reaped lazily.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/Thread.h"

class ThreadModel;

// One member thread of a group: runs its function once and then counts as finishing. Its address
// must not change while the thread runs, so groups hold it through a pointer. Destruction joins.
class ThreadGroupThread {
public:
    ThreadGroupThread( ThreadModel const& threadModel, std::function<void()> function );
    ~ThreadGroupThread();

    ThreadGroupThread( ThreadGroupThread const& ) = delete;
    ThreadGroupThread& operator=( ThreadGroupThread const& ) = delete;

    // The thread body: the function, then the finishing mark, also when the function throws
    // (the thread's own catch-all logs the exception).
    void Run();

    bool Finishing() const;

private:
    std::atomic<std::uint32_t> m_state{ 0 };
    std::function<void()> m_function;
    Owned<Thread*, DisposeByDeleting> m_thread;
};

// Anonymous threads in creation order. Finished members are joined at every 16th creation, by
// JoinFinishing() or Join(), and by the destructor, which waits for every member. One owner
// thread calls the operations; the group itself is not synchronised.
class ThreadGroup {
public:
    explicit ThreadGroup( ThreadModel const& threadModel );
    ~ThreadGroup();

    ThreadGroup( ThreadGroup const& ) = delete;
    ThreadGroup& operator=( ThreadGroup const& ) = delete;

    void CreateThread( std::function<void()> function );

    // Joins and removes the members that have finished; running ones stay.
    void JoinFinishing();

    // Waits for every member and empties the group.
    void Join();

    std::size_t Size() const { return m_threads.size(); }

private:
    ThreadModel const& m_threadModel;
    std::list<Owned<ThreadGroupThread*, DisposeByDeleting>> m_threads;
    std::uint32_t m_created = 0;
};

// Threads keyed by a name; a second thread under the name of a running one is refused. Otherwise
// as ThreadGroup.
class NamedThreadGroup {
public:
    explicit NamedThreadGroup( ThreadModel const& threadModel );
    ~NamedThreadGroup();

    NamedThreadGroup( NamedThreadGroup const& ) = delete;
    NamedThreadGroup& operator=( NamedThreadGroup const& ) = delete;

    bool HasRunningThread( std::string const& name ) const;

    // Throws DetailedException "Cannot create thread with already existing ID <name>" while a
    // thread of that name runs; a finished one is joined and replaced.
    void CreateThread( std::function<void()> function, std::string const& name );

    void JoinFinishing();

    void Join();

    std::size_t Size() const { return m_threads.size(); }

private:
    ThreadModel const& m_threadModel;
    std::uint32_t m_created = 0;
    std::map<std::string, std::shared_ptr<ThreadGroupThread>> m_threads;
};
