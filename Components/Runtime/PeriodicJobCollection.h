// PeriodicJobCollection.h - a set of named periodic jobs kept, refreshed and started together.

#pragma once

#include <string>
#include <vector>

#include "Config/GetterFunc.h"
#include "Foundation/Owned.h"
#include "Runtime/CronSchedule.h"
#include "Runtime/PeriodicJobThread.h"

class Clock;
class StopInterface;
class ThreadModel;

// Owns periodic jobs in creation order, each made with the collection's clock, thread model and
// stop interface. One owner thread drives it: at each maintenance pass it refreshes the jobs'
// settings, starts those not running, recycles old threads and runs the baton jobs only while
// the caller holds the cluster baton. Destruction stops every job.
class PeriodicJobCollection {
public:
    PeriodicJobCollection( Clock const& clock,
                           ThreadModel const& threadModel,
                           StopInterface& stop );
    virtual ~PeriodicJobCollection();

    PeriodicJobCollection( PeriodicJobCollection const& ) = delete;
    PeriodicJobCollection& operator=( PeriodicJobCollection const& ) = delete;

    // The jobs made here are not started. Getters must outlive the collection.
    FixedPeriodicJobThread* NewFixedJob( std::string const& name,
                                         TimeDifference interval,
                                         PeriodicJobThread::JobFunction func );
    FixedPeriodicJobThread* NewFixedJob( std::string const& name,
                                         GetterFunc<TimeDifference> const& interval,
                                         PeriodicJobThread::JobFunction func );
    // A job that runs only while the baton is held.
    FixedPeriodicJobThread* NewBatonFixedJob( std::string const& name,
                                              GetterFunc<TimeDifference> const& interval,
                                              PeriodicJobThread::JobFunction func );
    ScheduledPeriodicJobThread* NewScheduledJob( std::string const& name,
                                                 CronScheduleGetter const& schedule,
                                                 PeriodicJobThread::JobFunction func );

    // Takes ownership; a job that cannot be added is deleted and the failure rethrown.
    PeriodicJobThread* AddAndOwnJob( PeriodicJobThread* job );

    // The first job added under exactly this name, or null.
    PeriodicJobThread* FindJob( std::string const& name ) const;

    // Refreshes every job's settings; starts or recycles every job, except that baton jobs are
    // stopped unless holdsBaton.
    void RefreshAndStartOrCycle( TimeDifference maxAge, bool holdsBaton );

    // Stops every job in order, then deletes them from the last to the first.
    void StopAndDeleteAll();

    std::size_t Size() const { return m_jobs.size(); }

private:
    template <typename Job>
    Job* Add( Job* job );

    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    StopInterface& m_stop;
    std::vector<Owned<PeriodicJobThread*, DisposeByDeleting>> m_jobs;
};
