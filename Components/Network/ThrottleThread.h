// ThrottleThread.h - a named thread that runs one job each time work is announced, and sleeps
// while there is none.

#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "Foundation/Owned.h"
#include "Runtime/Mutex.h"
#include "Runtime/RuntimeForward.h"
#include "Runtime/StopInterface.h"
#include "Runtime/Thread.h"

// Runs its job once at Start and then once after each Wake, never twice at once; wakes that
// come while the job runs bring one more run. Between runs the thread blocks on a condition, so
// an idle throttle costs no wake-ups. The job is handed the thread as its StopInterface, which
// reports Stop() and the owner's stop. Start and Stop belong to one owner thread; Wake may come
// from any thread, also before Start or after Stop (it is then kept for the next Start).
class ThrottleThread : public StopInterface {
public:
    using Job = std::function<void( StopInterface& )>;

    ThrottleThread( ThreadModel const& threadModel,
                    StopInterface& outerStop,
                    std::string const& name,
                    Job job );
    ~ThrottleThread() override;

    ThrottleThread( ThrottleThread const& ) = delete;
    ThrottleThread& operator=( ThrottleThread const& ) = delete;

    bool IsStopped() const override;

    // Does nothing while running.
    void Start();
    // Asks the thread to end and joins it; a run in progress finishes first.
    void Stop();
    void Wake();

    bool IsRunning() const { return m_thread.Get() != nullptr; }

    std::string const& Name() const { return m_name; }

    // Runs of the job since construction.
    unsigned RunCount() const { return m_runs.load(); }

private:
    void Loop();

    ThreadModel const& m_threadModel;
    StopInterface& m_outerStop;
    std::string const m_name;
    Job const m_job;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_condition;
    std::atomic<bool> m_work;
    std::atomic<bool> m_stopRequested;
    std::atomic<unsigned> m_runs;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
