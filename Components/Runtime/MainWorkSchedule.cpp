// MainWorkSchedule.cpp - the single-consumer queue of immediate and timed work.

#include "Runtime/MainWorkSchedule.h"

#include <algorithm>
#include <cmath>

#include "Foundation/Assertions.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"

namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

}  // namespace

WorkReply& WorkReply::operator+=( ScheduledItem const& item ) {
    items.push_back( item );
    return *this;
}

WorkReply& WorkReply::operator+=( WorkReply const& other ) {
    quit = quit || other.quit;
    items.insert( items.end(), other.items.begin(), other.items.end() );
    return *this;
}

WorkReply WorkEvent::AgainAt( MonotonicTime when ) const {
    WorkReply reply;
    if ( !flushing ) {
        reply.items.emplace_back( item.GetWork(), when, item.Priority() );
    }
    return reply;
}

MainWorkSchedule::MainWorkSchedule( Clock const& clock,
                                    ThreadModel const& model,
                                    unsigned blockedSizeLimit,
                                    TimeDifference blockedTimeLimit,
                                    unsigned long capacity )
    : m_mutex( model.NewMutex( false ) ),
      m_workAvailable( m_mutex->NewConditionVariable() ),
      m_spaceAvailable( m_mutex->NewConditionVariable() ),
      m_clock( clock ),
      m_currentTime( -kInfinity ),
      m_lastPopTime( 0 ),
      m_blockedSizeLimit( blockedSizeLimit ),
      m_blockedTimeLimit( blockedTimeLimit ),
      m_capacity( capacity ) {}

MainWorkSchedule::~MainWorkSchedule() {
    m_timed.clear();
    m_ready.clear();
    m_spaceAvailable.Reset();
    m_workAvailable.Reset();
    m_mutex.Reset();
}

void MainWorkSchedule::CheckItem( ScheduledItem const& item ) {
    using std::isnan;
    KORVEL_ASSERT( !isnan( item.Priority() ) );
    KORVEL_ASSERT( !item.Time().IsNan() );
}

void MainWorkSchedule::Push( ScheduledItem const& item ) {
    CheckItem( item );
    PushChecked( ScheduledItem( item ) );
}

void MainWorkSchedule::Push( ScheduledItem&& item ) {
    CheckItem( item );
    PushChecked( std::move( item ) );
}

void MainWorkSchedule::PushChecked( ScheduledItem&& item ) {
    MutexLock lock = LockMutex( *m_mutex );
    while ( Full() ) {
        m_spaceAvailable->Wait( lock );
    }
    PutWorkOnSchedule( lock, std::move( item ) );
}

void MainWorkSchedule::Push( Work work, double priority ) {
    Push( ScheduledItem( std::move( work ), MonotonicTime( -kInfinity ), priority ) );
}

void MainWorkSchedule::PushAfter( TimeDifference delay, Work work, double priority ) {
    Push( ScheduledItem( std::move( work ), m_clock.NowMonotonic() + delay, priority ) );
}

void MainWorkSchedule::PushAt( MonotonicTime when, Work work, double priority ) {
    Push( ScheduledItem( std::move( work ), when, priority ) );
}

bool MainWorkSchedule::PushIfCapacityIsAvailable( ScheduledItem const& item ) {
    CheckItem( item );
    ScheduledItem copy( item );
    MutexLock lock = LockMutex( *m_mutex );
    if ( Full() ) {
        return false;
    }
    PutWorkOnSchedule( lock, std::move( copy ) );
    return true;
}

void MainWorkSchedule::PushOverCapacity( ScheduledItem const& item ) {
    CheckItem( item );
    ScheduledItem copy( item );
    MutexLock lock = LockMutex( *m_mutex );
    PutWorkOnSchedule( lock, std::move( copy ) );
}

bool MainWorkSchedule::Full() const {
    return m_ready.size() + m_timed.size() >= m_capacity;
}

bool MainWorkSchedule::IsReady() const {
    MutexLock lock = LockMutex( *m_mutex );
    return !m_ready.empty();
}

std::size_t MainWorkSchedule::Size() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_ready.size() + m_timed.size();
}

MonotonicTime MainWorkSchedule::LastPopTime() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_lastPopTime;
}

void MainWorkSchedule::SetBlockedSizeLimit( unsigned limit ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_blockedSizeLimit = limit;
}

void MainWorkSchedule::SetBlockedTimeLimit( TimeDifference limit ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_blockedTimeLimit = limit;
}

void MainWorkSchedule::SetExternalBlockFlag( bool blocked ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_externalBlockFlag = blocked;
}

bool MainWorkSchedule::IsBlocked() {
    MutexLock lock = LockMutex( *m_mutex );
    if ( m_externalBlockFlag ) {
        m_blocked = true;
        return true;
    }
    // A NaN limit compares unequal to 0 and so counts as set.
    if ( m_blockedSizeLimit == 0 || m_blockedTimeLimit == TimeDifference( 0 ) ) {
        return false;
    }
    if ( m_blocked ) {
        // The verdict sticks until the consumer has come back within the limit and caught up.
        TimeDifference const elapsed = m_clock.NowMonotonic() - m_currentTime;
        if ( elapsed < m_blockedTimeLimit ) {
            m_blocked = !m_ready.empty();
            return m_blocked;
        }
        return true;
    }
    std::uint64_t const total = m_ready.size() + m_timed.size();
    if ( total > m_blockedSizeLimit ) {
        m_blocked = true;
        return true;
    }
    if ( !m_ready.empty() && m_currentTime - m_lastPopTime >= m_blockedTimeLimit ) {
        m_blocked = true;
        return true;
    }
    if ( total == 0 ) {
        m_blocked = false;
        return false;
    }
    m_blocked = m_clock.NowMonotonic() - m_currentTime >= m_blockedTimeLimit;
    return m_blocked;
}

void MainWorkSchedule::Clear() {
    ReadySet ready;
    TimedSet timed;
    {
        MutexLock lock = LockMutex( *m_mutex );
        ready.swap( m_ready );
        timed.swap( m_timed );
        m_lastPopTime = m_currentTime;
        m_spaceAvailable->Broadcast( lock );
    }
    // The discarded work is destroyed without the lock, in case its destruction pushes.
}

MonotonicTime MainWorkSchedule::EarliestTime( MutexLock const& ) const {
    if ( !m_ready.empty() ) {
        return m_ready.First().Time();
    }
    if ( !m_timed.empty() ) {
        return m_timed.First().Time();
    }
    return MonotonicTime( kInfinity );
}

void MainWorkSchedule::PutWorkOnSchedule( MutexLock const& lock, ScheduledItem&& item ) {
    MonotonicTime const before = EarliestTime( lock );
    if ( item.Time() > m_currentTime ) {
        m_timed.InsertAfterEquivalents( std::move( item ) );
    } else {
        m_ready.InsertAfterEquivalents( std::move( item ) );
    }
    // Only an earlier first time can shorten the consumer's wait.
    if ( before > EarliestTime( lock ) ) {
        m_workAvailable->Broadcast( lock );
    }
}

void MainWorkSchedule::MoveDueItems( MutexLock const& ) {
    while ( !m_timed.empty() && m_timed.First().Time() <= m_currentTime ) {
        m_ready.InsertAfterEquivalents( m_timed.TakeFirst() );
    }
}

WorkEvent MainWorkSchedule::PopWorkOffSchedule( MutexLock const& lock,
                                                MonotonicTime t,
                                                bool flushing ) {
    std::uint32_t const readyRemaining = static_cast<std::uint32_t>(
        std::min<std::size_t>( m_ready.size() - 1, std::numeric_limits<std::uint32_t>::max() ) );
    m_spaceAvailable->Signal( lock );
    m_lastPopTime = m_currentTime;
    ScheduledItem item = m_ready.TakeFirst();
    return WorkEvent{ std::move( item ), m_clock, m_clock.Now(), t, readyRemaining, flushing };
}

WorkEvent MainWorkSchedule::WaitForWork( std::vector<ScheduledItem> const& newItems ) {
    return WaitForItems( std::vector<ScheduledItem>( newItems ) );
}

WorkEvent MainWorkSchedule::WaitForItems( std::vector<ScheduledItem>&& newItems ) {
    MutexLock lock = LockMutex( *m_mutex );
    for ( ScheduledItem& item : newItems ) {
        PutWorkOnSchedule( lock, std::move( item ) );
    }
    m_currentTime = m_clock.NowMonotonic();
    MoveDueItems( lock );
    while ( m_ready.empty() ) {
        if ( m_timed.empty() ) {
            m_workAvailable->Wait( lock );
        } else {
            m_workAvailable->WaitFor( lock, m_timed.First().Time() - m_currentTime );
        }
        m_currentTime = m_clock.NowMonotonic();
        MoveDueItems( lock );
    }
    return PopWorkOffSchedule( lock, m_currentTime, false );
}

std::optional<WorkEvent> MainWorkSchedule::FlushWork( std::vector<ScheduledItem> const& newItems ) {
    return FlushItems( std::vector<ScheduledItem>( newItems ) );
}

std::optional<WorkEvent> MainWorkSchedule::FlushItems( std::vector<ScheduledItem>&& newItems ) {
    MutexLock lock = LockMutex( *m_mutex );
    for ( ScheduledItem& item : newItems ) {
        PutWorkOnSchedule( lock, std::move( item ) );
    }
    m_currentTime = MonotonicTime( kInfinity );
    MoveDueItems( lock );
    if ( m_ready.empty() ) {
        return std::nullopt;
    }
    return PopWorkOffSchedule( lock, m_clock.NowMonotonic(), true );
}

void MainWorkSchedule::RunToCompletion() {
    WorkReply reply;
    do {
        WorkEvent const event = WaitForItems( std::move( reply.items ) );
        reply = event.item.GetWork()( event );
    } while ( !reply.quit );

    // The quit flag of replies no longer matters: everything left runs once.
    for ( ;; ) {
        std::optional<WorkEvent> const event = FlushItems( std::move( reply.items ) );
        if ( !event ) {
            return;
        }
        reply = event->item.GetWork()( *event );
    }
}

void PushQuit( MainWorkSchedule& schedule ) {
    schedule.Push( []( WorkEvent const& ) { return WorkReply{ true, {} }; }, 0 );
}
