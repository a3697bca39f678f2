// ActionThread.h - the thread and work schedule on which actions are evaluated.

#pragma once

#include "Foundation/Owned.h"
#include "Runtime/MainWorkSchedule.h"

class Clock;
class Thread;
class ThreadModel;

// Runs its own work schedule on a thread of its own. Items may be pushed from any thread, also
// while stopped; they run after the next Start. Stop quits, joins and clears the schedule.
class ActionThread {
public:
    ActionThread( Clock& clock, ThreadModel& threadModel );
    ~ActionThread();
    ActionThread( ActionThread const& ) = delete;
    ActionThread& operator=( ActionThread const& ) = delete;

    void Start();
    void Stop();

    bool IsStopped() const { return m_thread.Get() == nullptr; }

    MainWorkSchedule& Schedule() { return m_schedule; }

private:
    ThreadModel& m_threadModel;
    MainWorkSchedule m_schedule;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
