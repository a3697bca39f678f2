// CorrelationJobs.cpp - correlation jobs picked up from the database and counted down by the
// registrations that hand them out.

#include "Client/Questions/ValueSystem.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisMessageText.h"
#include "Messages/MessageIntents.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// The nodes an implication test may pass unexamined, as agents start their own tests with.
constexpr std::uint32_t NODE_SKIPPING_TOLERANCE = 200;

}  // namespace

void SQLNetConfig::DoLoadCorrelations( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    unsigned const interval =
        GetGlobalSettingsCache().GetUInt32SettingValue( "load_correlations_interval", 15 );
    std::vector<CorrelationJob> jobs;
    try {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        if ( !connector->IsConnected( lock ) ) {
            connector->Reconnect( lock );
        }
        SQLCommand command( connector->GetConnection( lock ),
                            KorvelDatabaseQuery().Procedure( "pickup_correlation_jobs", "" ) );
        command.Execute();
        while ( command.FetchNext() ) {
            if ( stop.IsStopped() ) {
                return;
            }
            CorrelationJob job;
            job.id = command.GetNumeric( "id" );
            job.causeWhat = command.GetNumeric( "cause_what" );
            job.causeHow = command.GetNumeric( "cause_how" );
            job.effectWhat = command.GetNumeric( "effect_what" );
            job.effectHow = command.GetNumeric( "effect_how" );
            job.descendants = command.GetNumeric( "descendants" );
            job.count = command.GetNumeric( "count" );
            jobs.push_back( job );
        }
        KORVEL_LOG( 80, "Correlations Loaded: " << jobs.size() );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error querying for correlation data: " << WhatOfCaughtException() );
        throw;
    }
    if ( stop.IsStopped() ) {
        return;
    }
    m_loadCorrelationsInterval = interval;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        m_correlationJobs.swap( jobs );
    }
    m_correlationsLoaded = 1;
}

void SQLNetConfig::DecrementAndCleanCorrelationJobs() {
    std::vector<CorrelationJob> kept;
    kept.reserve( m_correlationJobs.size() );
    for ( CorrelationJob const& job : m_correlationJobs ) {
        if ( job.count != 0 ) {
            kept.push_back( job );
            --kept.back().count;
        }
    }
    m_correlationJobs.swap( kept );
}

bool SQLNetConfig::GetCorrelationsDirtyFlag( SAConnection& connection ) {
    SQLCommand command(
        connection, KorvelDatabaseQuery().All(
                        "select count(*) as cnt from correlation_jobs where pickup is null", 0 ) );
    command.Execute();
    return command.FetchNext() && command.GetNumeric( "cnt" ) != 0;
}

bool SQLNetConfig::DoCorrelations( std::vector<CorrelationJob> const& jobs,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop,
                                   std::string const& label ) {
    double threshold = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        threshold = m_valueSystem.GetVolumeControls().miscorrelationThreshold;
    }
    for ( CorrelationJob const& job : jobs ) {
        try {
            Message<Implication> message;
            message.identifier.cause = EventID{ job.causeWhat, job.causeHow };
            message.identifier.effect = EventID{ job.effectWhat, job.effectHow };
            Interest<Implication> interest;
            interest.question = PrevalenceQuestion( threshold );
            message.evidence = Evidence<Implication>( interest );
            message.descendants = job.descendants;
            message.hopBudget = NODE_SKIPPING_TOLERANCE;
            KORVEL_LOG( 40, label << ": Send Init CorrelationMessage " << message );
            m_messageSender.Send( endpoint, IntendedForHypothesisTesting(), message );
        } catch ( ... ) {
            KORVEL_LOG( 0, label << ": Error building CorrelationMessage for job id=" << job.id
                                 << " error msg=" << WhatOfCaughtException() );
        }
        if ( stop != nullptr && stop->IsStopped() ) {
            return true;
        }
    }
    return false;
}

std::vector<CorrelationJob> SQLNetConfig::GetCorrelationJobsForTesting() const {
    MutexLock const lock = LockMutex( *m_stateMutex );
    return m_correlationJobs;
}
