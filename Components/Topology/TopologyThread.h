// TopologyThread.h - one worker thread of the topology with a work schedule of its own.

#pragma once

#include "Foundation/Owned.h"
#include "Runtime/MainWorkSchedule.h"

class Clock;
class Thread;
class ThreadModel;

// The owner pushes work onto Schedule(); the thread runs it until a quit item ends it. A stopped
// thread can be started again; Stop clears the schedule, so the owner pushes its items again.
// Start and Stop are called from the owner's thread only.
class TopologyThread {
public:
    TopologyThread( Clock const& clock, ThreadModel const& threadModel );
    ~TopologyThread();

    TopologyThread( TopologyThread const& ) = delete;
    TopologyThread& operator=( TopologyThread const& ) = delete;

    // Replaces a running thread object, which is destroyed (and waited for) first: test
    // IsStopped before calling.
    void Start();
    // Pushes the quit item and waits for the thread to end; always clears the schedule.
    void Stop();

    bool IsStopped() const { return m_thread.Get() == nullptr; }

    MainWorkSchedule& Schedule() { return m_schedule; }

private:
    ThreadModel const& m_threadModel;
    MainWorkSchedule m_schedule;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
