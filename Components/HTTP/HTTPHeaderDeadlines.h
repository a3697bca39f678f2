// HTTPHeaderDeadlines.h - the thread that tells connection handlers when their header deadline
// has passed.

#pragma once

#include <map>
#include <set>
#include <utility>

#include "Foundation/Owned.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/Thread.h"

class Clock;
class HTTPHandler;
class ThreadModel;

// Holds at most one deadline per handler and calls the handler's HeaderDeadlinePassed on a
// thread of its own once the clock's monotonic time reaches it. The thread sleeps on a condition
// until the earliest deadline or an earlier one comes in, so an idle server costs nothing and a
// deadline is kept to the wake-up latency. Set and Cancel may be called with a handler's mutex
// held (the thread calls a handler without its own lock); Forget must not be, since it waits for
// a call to that handler in progress. Every operation is safe from any thread.
class HTTPHeaderDeadlines {
public:
    HTTPHeaderDeadlines( Clock const& clock, ThreadModel const& threadModel );
    ~HTTPHeaderDeadlines();

    HTTPHeaderDeadlines( HTTPHeaderDeadlines const& ) = delete;
    HTTPHeaderDeadlines& operator=( HTTPHeaderDeadlines const& ) = delete;

    // Starts the thread unless it runs; deadlines set before are kept.
    void Start();
    // Ends and joins the thread; deadlines are kept for a later Start.
    void Stop();

    // Replaces the handler's deadline.
    void Set( HTTPHandler& handler, MonotonicTime deadline );
    void Cancel( HTTPHandler& handler );
    // Cancels, and returns only once no call to the handler is in progress: for its destructor.
    void Forget( HTTPHandler& handler );

    std::size_t Count() const;

private:
    using Entry = std::pair<double, HTTPHandler*>;

    void Run();
    void Remove( MutexLock const& lock, HTTPHandler& handler );

    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_changed;
    std::set<Entry> m_byTime;
    std::map<HTTPHandler*, double> m_byHandler;
    HTTPHandler* m_calling = nullptr;
    bool m_stopping = false;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
