// PeriodicJobCollection.cpp - a set of named periodic jobs kept, refreshed and started together.

#include "Runtime/PeriodicJobCollection.h"

#include <functional>

PeriodicJobCollection::PeriodicJobCollection( Clock const& clock,
                                              ThreadModel const& threadModel,
                                              StopInterface& stop )
    : m_clock( clock ), m_threadModel( threadModel ), m_stop( stop ) {}

PeriodicJobCollection::~PeriodicJobCollection() {
    StopAndDeleteAll();
}

template <typename Job>
Job* PeriodicJobCollection::Add( Job* job ) {
    AddAndOwnJob( job );
    return job;
}

FixedPeriodicJobThread* PeriodicJobCollection::NewFixedJob( std::string const& name,
                                                            TimeDifference interval,
                                                            PeriodicJobThread::JobFunction func ) {
    return Add( new FixedPeriodicJobThread( m_clock, m_threadModel, m_stop, name, interval,
                                            std::move( func ) ) );
}

FixedPeriodicJobThread* PeriodicJobCollection::NewFixedJob(
    std::string const& name,
    GetterFunc<TimeDifference> const& interval,
    PeriodicJobThread::JobFunction func ) {
    return Add( new FixedPeriodicJobThread( m_clock, m_threadModel, m_stop, name, interval,
                                            std::move( func ) ) );
}

FixedPeriodicJobThread* PeriodicJobCollection::NewBatonFixedJob(
    std::string const& name,
    GetterFunc<TimeDifference> const& interval,
    PeriodicJobThread::JobFunction func ) {
    Owned<FixedPeriodicJobThread*, DisposeByDeleting> job( new FixedPeriodicJobThread(
        m_clock, m_threadModel, m_stop, name, interval, std::move( func ) ) );
    job->m_batonOnly = true;
    return Add( job.Release() );
}

ScheduledPeriodicJobThread* PeriodicJobCollection::NewScheduledJob(
    std::string const& name,
    CronScheduleGetter const& schedule,
    PeriodicJobThread::JobFunction func ) {
    return Add( new ScheduledPeriodicJobThread( m_clock, m_threadModel, m_stop, name, schedule,
                                                std::move( func ) ) );
}

PeriodicJobThread* PeriodicJobCollection::AddAndOwnJob( PeriodicJobThread* job ) {
    Owned<PeriodicJobThread*, DisposeByDeleting> owned( job );
    // push_back leaves its argument untouched when it throws, so the job is deleted then.
    m_jobs.push_back( std::move( owned ) );
    return job;
}

PeriodicJobThread* PeriodicJobCollection::FindJob( std::string const& name ) const {
    for ( auto const& job : m_jobs ) {
        if ( job->Name() == name ) {
            return job.Get();
        }
    }
    return nullptr;
}

void PeriodicJobCollection::RefreshAndStartOrCycle( TimeDifference maxAge, bool holdsBaton ) {
    for ( auto const& job : m_jobs ) {
        job->RefreshConfig();
        if ( holdsBaton || !job->IsBatonOnly() ) {
            job->StartOrCycle( maxAge, std::function<void()>() );
        } else {
            job->Stop();
        }
    }
}

void PeriodicJobCollection::StopAndDeleteAll() {
    for ( auto const& job : m_jobs ) {
        job->Stop();
    }
    while ( !m_jobs.empty() ) {
        m_jobs.pop_back();
    }
}
