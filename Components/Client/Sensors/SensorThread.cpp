// SensorThread.cpp - the sensor thread, its reporter and its scheduler.

#include "Client/Sensors/SensorThread.h"

#include <limits>
#include <memory>

#include "Runtime/ThreadModel.h"

void ConcreteSensorReporter::Report( std::vector<ObservationReport> const& reports ) {
    auto copy = std::make_shared<std::vector<ObservationReport>>( reports );
    ObservationReportProcessor processor = m_processor;
    m_mainSchedule.Push(
        [copy, processor]( WorkEvent const& event ) {
            if ( processor ) {
                processor( event, *copy );
            }
            return WorkReply();
        },
        -2.0 );
}

void ConcreteSensorScheduler::Schedule( std::function<WorkReply( WorkEvent const& )> work,
                                        MonotonicTime when ) {
    m_schedule.PushAt( when, std::move( work ), m_priority );
}

SensorThread::SensorThread( Clock& clock,
                            ThreadModel& threadModel,
                            unsigned seed,
                            MainWorkSchedule& mainSchedule,
                            ObservationReportProcessor processor )
    : m_threadModel( threadModel ),
      m_schedule(
          clock, threadModel, 0, TimeDifference( 0 ), std::numeric_limits<unsigned long>::max() ),
      m_reporter( mainSchedule, std::move( processor ) ),
      m_scheduler( m_schedule, 0.0 ) {
    m_random.Reset( seed );
    m_sensorInterface = SensorInterface{ &m_reporter, &m_scheduler, &m_random, &m_miscellany };
}

SensorThread::~SensorThread() {
    if ( !IsStopped() ) {
        Stop();
    }
}

void SensorThread::Start() {
    m_thread = m_threadModel.NewThread( [this] { m_schedule.RunToCompletion(); } );
}

void SensorThread::Stop() {
    if ( !IsStopped() ) {
        PushQuit( m_schedule );
        m_thread.Reset();
    }
    m_schedule.Clear();
}
