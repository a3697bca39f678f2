// UnixServiceSignals.h - SIGTERM and SIGHUP stop the daemon's main stop event.

#pragma once

#include "Foundation/Owned.h"
#include "Runtime/Thread.h"

class StopEvent;
class ThreadModel;

// While it lives, SIGTERM and SIGHUP request a stop of the given stop event, and SIGPIPE and
// SIGUSR1 only interrupt blocking calls. One instance at a time per process, made around the
// daemon's main loop; the handlers stay installed after it goes.
class UnixServiceSignals {
public:
    UnixServiceSignals( ThreadModel const& threadModel, StopEvent& stopEvent );
    ~UnixServiceSignals();
    UnixServiceSignals( UnixServiceSignals const& ) = delete;
    UnixServiceSignals& operator=( UnixServiceSignals const& ) = delete;

    // Starts a thread that logs "Received service stop request" when a signal stops the event.
    void LogOnStopRequest();

private:
    void LogStopRequestThread();

    ThreadModel const& m_threadModel;
    StopEvent& m_stopEvent;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
