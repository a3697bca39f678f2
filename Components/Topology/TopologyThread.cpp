// TopologyThread.cpp - one worker thread of the topology with a work schedule of its own.

#include "Topology/TopologyThread.h"

#include "Runtime/Thread.h"
#include "Runtime/ThreadModel.h"

TopologyThread::TopologyThread( Clock const& clock, ThreadModel const& threadModel )
    : m_threadModel( threadModel ),
      m_schedule( clock, threadModel, 0, TimeDifference( 0 ), MainWorkSchedule::kNoCapacityLimit ) {
}

TopologyThread::~TopologyThread() {
    if ( !IsStopped() ) {
        try {
            Stop();
        } catch ( ... ) {
        }
    }
}

void TopologyThread::Start() {
    // Two consumers must never run one schedule, and destroying a running thread object would
    // wait for ever: a running thread is stopped first, which clears the schedule.
    if ( !IsStopped() ) {
        Stop();
    }
    m_thread = m_threadModel.NewThread( [this] { m_schedule.RunToCompletion(); } );
}

void TopologyThread::Stop() {
    if ( !IsStopped() ) {
        PushQuit( m_schedule );
        m_thread.Reset();
    }
    m_schedule.Clear();
}
