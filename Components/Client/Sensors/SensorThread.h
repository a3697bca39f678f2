// SensorThread.h - the sensor thread with its own work schedule, and the services sensors report
// and schedule through.

#pragma once

#include <functional>
#include <vector>

#include "Client/Questions/Observations.h"
#include "Foundation/Owned.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/Thread.h"

class Clock;
class ThreadModel;

// Receives the observation reports of one evaluation.
class SensorReporter {
public:
    virtual ~SensorReporter() = default;
    virtual void Report( std::vector<ObservationReport> const& reports ) = 0;
};

// Puts work on the sensors' schedule.
class SensorScheduler {
public:
    virtual ~SensorScheduler() = default;
    virtual void Schedule( std::function<WorkReply( WorkEvent const& )> work,
                           MonotonicTime when ) = 0;
};

// Where question processing files observation reports on the main schedule; the question
// context supplies it.
using ObservationReportProcessor =
    std::function<void( WorkEvent const&, std::vector<ObservationReport>& )>;

// Queues each batch of reports, as its own deep copy, on the main schedule at priority -2.0.
class ConcreteSensorReporter : public SensorReporter {
public:
    ConcreteSensorReporter( MainWorkSchedule& mainSchedule, ObservationReportProcessor processor )
        : m_mainSchedule( mainSchedule ), m_processor( std::move( processor ) ) {}

    void Report( std::vector<ObservationReport> const& reports ) override;

private:
    MainWorkSchedule& m_mainSchedule;
    ObservationReportProcessor m_processor;
};

// Pushes work onto one schedule at a fixed priority.
class ConcreteSensorScheduler : public SensorScheduler {
public:
    ConcreteSensorScheduler( MainWorkSchedule& schedule, double priority )
        : m_schedule( schedule ), m_priority( priority ) {}

    void Schedule( std::function<WorkReply( WorkEvent const& )> work, MonotonicTime when ) override;

private:
    MainWorkSchedule& m_schedule;
    double m_priority;
};

// A bag of one object per type; nothing of the sensors stores anything in it yet.
class VectorMiscellany {};

// The services a sensor reports and schedules through. Not owned.
struct SensorInterface {
    SensorReporter* reporter = nullptr;
    SensorScheduler* scheduler = nullptr;
    Pseudorandomizer* random = nullptr;
    VectorMiscellany* miscellany = nullptr;
};

// Owns the sensor thread and the schedule it runs. Start and Stop are called from the owner's
// thread, never from the sensor thread, since Stop joins it; a running object is not started
// again.
class SensorThread {
public:
    SensorThread( Clock& clock,
                  ThreadModel& threadModel,
                  unsigned seed,
                  MainWorkSchedule& mainSchedule,
                  ObservationReportProcessor processor );
    ~SensorThread();
    SensorThread( SensorThread const& ) = delete;
    SensorThread& operator=( SensorThread const& ) = delete;

    void Start();
    // Quits and joins a running thread, then drops the work not yet run.
    void Stop();

    bool IsStopped() const { return m_thread.Get() == nullptr; }

    SensorInterface const& GetSensorInterface() const { return m_sensorInterface; }

    MainWorkSchedule& GetSchedule() { return m_schedule; }

private:
    ThreadModel& m_threadModel;
    MainWorkSchedule m_schedule;
    ConcreteSensorReporter m_reporter;
    ConcreteSensorScheduler m_scheduler;
    Pseudorandomizer m_random;
    VectorMiscellany m_miscellany;
    SensorInterface m_sensorInterface;
    Owned<Thread*, DisposeByDeleting> m_thread;
};
