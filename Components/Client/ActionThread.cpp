// ActionThread.cpp - the action thread's start and stop.

#include "Client/ActionThread.h"

#include <limits>

#include "Runtime/Thread.h"
#include "Runtime/ThreadModel.h"

ActionThread::ActionThread( Clock& clock, ThreadModel& threadModel )
    : m_threadModel( threadModel ),
      m_schedule(
          clock, threadModel, 0, TimeDifference( 0 ), std::numeric_limits<unsigned long>::max() ) {}

ActionThread::~ActionThread() {
    if ( !IsStopped() ) {
        try {
            Stop();
        } catch ( ... ) {
        }
    }
}

void ActionThread::Start() {
    m_thread = m_threadModel.NewThread( [this] { m_schedule.RunToCompletion(); } );
}

void ActionThread::Stop() {
    if ( !IsStopped() ) {
        PushQuit( m_schedule );
        m_thread = Owned<Thread*, DisposeByDeleting>();
    }
    m_schedule.Clear();
}
