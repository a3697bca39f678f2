// IOCP.cpp - the completion engine's workers, their lifetimes, pool growth, pause, resume and stop.

#include "Network/IOCP.h"

#include <chrono>

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/ThreadAffinity.h"
#include "Runtime/ThreadModel.h"

namespace {

// 146097 days (400 Gregorian years): the lifetime of a worker that is never reset.
constexpr double UNLIMITED_LIFETIME_SECONDS = 12622780800.0;

// How long Stop and Pause wait for the workers before going on regardless.
constexpr double THREAD_WAIT_SECONDS = 3.0;

// Lowers the count by one unless it is 0.
void DecrementNotBelowZero( std::atomic<std::uint32_t>& count ) {
    std::uint32_t value = count.load();
    while ( value != 0 && !count.compare_exchange_weak( value, value - 1 ) ) {
    }
}

}  // namespace

IOCPException::IOCPException( std::string const& text, unsigned code )
    : m_message( text + " ErrorCode=" + std::to_string( code ) ), m_code( code ) {
    KORVEL_LOG( 0, "Throwing " << m_message );
}

void StopThisThreadOp::Run( IOCPSharedData&, unsigned, unsigned ) {}

IOCPSharedData::IOCPSharedData( ThreadModel& threadModel,
                                std::shared_ptr<Clock const> clock,
                                unsigned seed,
                                unsigned threadResetInterval,
                                unsigned queueCompletionTimeout )
    : m_threadModel( threadModel ),
      m_clock( std::move( clock ) ),
      m_seed( seed ),
      m_threadResetInterval( threadResetInterval ),
      m_queueCompletionTimeout( queueCompletionTimeout ) {}

IOCPSharedData::~IOCPSharedData() = default;

void IOCPSharedData::WakeAllThreads() {
    m_stateChanged.NotifyAll();
}

void IOCPSharedData::IncrementRunningThreadCount() {
    m_runningThreads.fetch_add( 1 );
}

void IOCPSharedData::DecrementRunningThreadCount() {
    DecrementNotBelowZero( m_runningThreads );
    m_stateChanged.NotifyAll();
}

void IOCPSharedData::IncrementUnPausedThreadCount() {
    m_unpausedThreads.fetch_add( 1 );
}

void IOCPSharedData::DecrementUnPausedThreadCount() {
    DecrementNotBelowZero( m_unpausedThreads );
    m_stateChanged.NotifyAll();
}

void IOCPSharedData::IncrementIdleThreadCount() {
    m_idleThreads.fetch_add( 1 );
}

void IOCPSharedData::DecrementIdleThreadCount() {
    DecrementNotBelowZero( m_idleThreads );
    // Lowered only: a plain store could put back a higher count that another worker read
    // before this one, and a moment when every worker was busy would go unseen.
    std::uint32_t const idle = m_idleThreads.load();
    std::uint32_t minimum = m_minAvailableThreads.load();
    while ( idle < minimum && !m_minAvailableThreads.compare_exchange_weak( minimum, idle ) ) {
    }
}

unsigned IOCPSharedData::GetRandomSeconds() {
    unsigned const interval = m_threadResetInterval.load();
    if ( interval == 0 ) {
        return 0;
    }
    Pseudorandomizer random;
    random.Reset( m_seed.load() );
    unsigned const span = interval > 0x7fffffffu ? 0xffffffffu : 2 * interval;
    unsigned const value = random( span );
    m_seed.exchange( random.GetWord() );
    return value + 1;
}

void IOCPSharedData::WaitWhilePaused() {
    for ( ;; ) {
        EventCount::Key const key = m_stateChanged.PrepareWait();
        if ( !GetPauseFlag() || GetStopFlag() ) {
            m_stateChanged.CancelWait();
            return;
        }
        m_stateChanged.Wait( key );
    }
}

void IOCPSharedData::WaitForStateChange( TimeDifference limit ) {
    m_stateChanged.Wait( m_stateChanged.PrepareWait(), limit );
}

bool IOCPSharedData::WaitForNoRunningThreads( TimeDifference limit ) {
    return WaitForZero( m_runningThreads, limit );
}

bool IOCPSharedData::WaitForNoUnPausedThreads( TimeDifference limit ) {
    return WaitForZero( m_unpausedThreads, limit );
}

bool IOCPSharedData::WaitForZero( std::atomic<std::uint32_t> const& count, TimeDifference limit ) {
    auto const end = std::chrono::steady_clock::now() +
                     std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                         std::chrono::duration<double>( limit.Seconds() ) );
    for ( ;; ) {
        EventCount::Key const key = m_stateChanged.PrepareWait();
        if ( count.load() == 0 ) {
            m_stateChanged.CancelWait();
            return true;
        }
        std::chrono::duration<double> const left = end - std::chrono::steady_clock::now();
        if ( left.count() <= 0 ) {
            m_stateChanged.CancelWait();
            return false;
        }
        m_stateChanged.Wait( key, TimeDifference( left.count() ) );
    }
}

IOCP::IOCP( ThreadModel& threadModel, unsigned seed )
    : IOCP( threadModel, std::make_shared<AdjustableClock>( threadModel ), seed ) {}

IOCP::IOCP( ThreadModel& threadModel, std::shared_ptr<Clock const> clock, unsigned seed )
    : m_threadModel( threadModel ),
      m_clock( std::move( clock ) ),
      m_lock( threadModel.NewMutex( false ) ) {
    m_random.Reset( seed );
}

IOCP::~IOCP() = default;

void IOCP::SetConcurrency( unsigned concurrency,
                           unsigned threadCount,
                           unsigned threadResetInterval,
                           unsigned queueCompletionTimeout,
                           unsigned maxThreadCount,
                           unsigned eventsPerEPollWait,
                           unsigned epollWaitTimeout,
                           unsigned epollWaitThreadCount,
                           unsigned pendingSocketThreadCount ) {
    if ( concurrency > m_concurrency.load() ) {
        m_concurrency.exchange( concurrency );
    }
    if ( threadCount > m_threadCount.load() ) {
        m_threadCount.exchange( threadCount );
    }
    m_threadResetInterval.exchange( threadResetInterval );
    m_queueCompletionTimeout.exchange( queueCompletionTimeout );
    m_maxThreadCount.exchange( maxThreadCount );
    m_eventsPerEPollWait.exchange( eventsPerEPollWait );
    m_epollWaitTimeout.exchange( epollWaitTimeout );
    m_epollWaitThreadCount.exchange( epollWaitThreadCount );
    m_pendingSocketThreadCount.exchange( pendingSocketThreadCount );
}

std::shared_ptr<IOCPSharedData> IOCP::GetSharedData() const {
    MutexLock lock = LockMutex( *m_lock );
    return m_sharedData;
}

void IOCP::Start() {
    if ( GetSharedData() ) {
        Stop();
    }
    IOCPSharedData* const shared = NewIOCPSharedData(
        m_threadModel, m_random.GetWord(), m_threadResetInterval.load(),
        m_queueCompletionTimeout.load(), m_eventsPerEPollWait.load(), m_epollWaitTimeout.load() );
    if ( shared == nullptr ) {
        throw IOCPException( "IOCPException: Failed to allocate IOCPSharedData", 0 );
    }
    {
        MutexLock lock = LockMutex( *m_lock );
        m_sharedData.reset( shared );
    }
    OpenSharedData( m_concurrency.load() );
    unsigned count = m_threadCount.load();
    if ( count == 0 ) {
        count = 2 * m_concurrency.load();
    }
    if ( count == 0 ) {
        count = 64;
    }
    for ( unsigned i = 0; i < count; ++i ) {
        AddThread();
    }
}

void IOCP::AddThread() {
    LaunchWorker( GetSharedData() );
}

void IOCP::LaunchWorker( std::shared_ptr<IOCPSharedData> const& shared ) {
    if ( !shared || shared->GetStopFlag() ) {
        return;
    }
    unsigned const lifetime = shared->GetRandomSeconds();
    shared->GetThreadModel().LaunchDetachedThread( [shared, lifetime]() {
        SetKorvelThreadAffinity( IOCPThread );
        try {
            Run( shared, lifetime );
        } catch ( ... ) {
        }
    } );
}

void IOCP::Run( std::shared_ptr<IOCPSharedData> shared, unsigned lifetimeSeconds ) {
    MonotonicTime const deadline =
        shared->GetNow() +
        TimeDifference( lifetimeSeconds == 0 ? UNLIMITED_LIFETIME_SECONDS : lifetimeSeconds );
    shared->IncrementRunningThreadCount();
    shared->IncrementUnPausedThreadCount();
    while ( !shared->GetStopFlag() ) {
        if ( shared->GetPauseFlag() ) {
            shared->DecrementUnPausedThreadCount();
            try {
                shared->WaitWhilePaused();
            } catch ( ... ) {
            }
            shared->IncrementUnPausedThreadCount();
            continue;
        }
        unsigned bytes = 0;
        unsigned code = 0;
        IOCPOperation* op = nullptr;
        shared->IncrementIdleThreadCount();
        try {
            op = shared->GetOp( &bytes, &code, deadline );
        } catch ( ... ) {
            shared->DecrementIdleThreadCount();
            // The back end is closed without a pause or stop to explain it: wait for the next
            // change rather than fail again at once.
            shared->WaitForStateChange( TimeDifference( 1 ) );
            continue;
        }
        shared->DecrementIdleThreadCount();
        if ( op == nullptr ) {
            continue;
        }
        if ( op == &shared->GetStopThisThreadOp() ) {
            KORVEL_LOG( 90, "Enter completed StopThisThreadsOp::Run: stopflag="
                                << ( shared->GetStopFlag() ? "1" : "0" ) );
            try {
                LaunchWorker( shared );
            } catch ( ... ) {
                continue;
            }
            break;
        }
        KORVEL_LOG( 90, "GetOp returned a completed op: Run it" );
        try {
            op->Run( *shared, bytes, code );
        } catch ( ... ) {
        }
    }
    shared->DecrementUnPausedThreadCount();
    shared->DecrementRunningThreadCount();
}

void IOCP::StopAllThreads( TimeDifference limit ) {
    std::shared_ptr<IOCPSharedData> const shared = GetSharedData();
    if ( !shared ) {
        return;
    }
    // Set even with no worker running: a replacement launched by a worker that is ending now
    // must not start on a closed back end.
    shared->SetStopFlag( true );
    shared->WakeAllThreads();
    shared->WaitForNoRunningThreads( limit );
}

void IOCP::PauseAllThreads( TimeDifference limit ) {
    std::shared_ptr<IOCPSharedData> const shared = GetSharedData();
    if ( !shared ) {
        return;
    }
    shared->SetPauseFlag( true );
    shared->WakeAllThreads();
    shared->WaitForNoUnPausedThreads( limit );
}

void IOCP::ResumeAllThreads() {
    std::shared_ptr<IOCPSharedData> const shared = GetSharedData();
    if ( !shared ) {
        return;
    }
    shared->SetPauseFlag( false );
    shared->WakeAllThreads();
}

void IOCP::Stop() {
    if ( !GetSharedData() ) {
        return;
    }
    StopAllThreads( THREAD_WAIT_SECONDS );
    CloseSharedData();
    MutexLock lock = LockMutex( *m_lock );
    m_sharedData.reset();
}

void IOCP::Pause() {
    if ( !GetSharedData() ) {
        return;
    }
    PauseAllThreads( THREAD_WAIT_SECONDS );
    CloseSharedData();
}

void IOCP::Resume() {
    if ( !GetSharedData() ) {
        return;
    }
    OpenSharedData( m_concurrency.load() );
    ResumeAllThreads();
}

void IOCP::Clean() {
    if ( !GetSharedData() ) {
        return;
    }
    try {
        Stop();
    } catch ( ... ) {
    }
}

bool IOCP::IsRunning() const {
    return GetSharedData() != nullptr;
}

void IOCP::MaintainThreads() {
    std::shared_ptr<IOCPSharedData> const shared = GetSharedData();
    if ( !shared || shared->GetAvailableThreadsMin() != 0 ) {
        return;
    }
    unsigned const count = m_threadCount.load();
    if ( count < m_maxThreadCount.load() ) {
        KORVEL_LOG( 40, "IOCP threads exhausted, increasing thread count: " << count );
        SetConcurrency( m_concurrency.load(), count + 1, m_threadResetInterval.load(),
                        m_queueCompletionTimeout.load(), m_maxThreadCount.load(),
                        m_eventsPerEPollWait.load(), m_epollWaitTimeout.load(),
                        m_epollWaitThreadCount.load(), m_pendingSocketThreadCount.load() );
        AddThread();
    } else {
        KORVEL_LOG( 80, "IOCP threads exhausted, at maximum thread count: " << count );
    }
    shared->ResetMinThreadCount( m_threadCount.load() );
}

void IOCP::GetDiagnostics( ServerDiagnosticData& data ) const {
    std::shared_ptr<IOCPSharedData> const shared = GetSharedData();
    if ( !shared ) {
        data.AddMessage( "IOCP not initialized." );
        return;
    }
    data.AddKeyValue( "Running Threads", shared->GetRunningThreadCount() );
    data.AddKeyValue( "Unpaused Threads", shared->GetUnPausedThreadCount() );
    data.AddKeyValue( "Idle Threads", shared->GetIdleThreadCount() );
    data.AddKeyValue( "Min Available Threads", shared->GetAvailableThreadsMin() );
    data.AddKeyValue( "Concurrency", m_concurrency.load() );
    data.AddKeyValue( "Concurrency Threads", m_threadCount.load() );
    data.AddKeyValue( "Max Concurrency Threads", m_maxThreadCount.load() );
    data.AddKeyValue( "Threads Reset Interval", m_threadResetInterval.load() );
    data.AddKeyValue( "Queue Completion Timeout", m_queueCompletionTimeout.load() );
}

void IOCP::WakeThreadsForTesting() {
    if ( std::shared_ptr<IOCPSharedData> const shared = GetSharedData() ) {
        shared->WakeAllThreads();
    }
}
