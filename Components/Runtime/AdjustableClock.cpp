// AdjustableClock.cpp - a clock whose wall time can be set to follow the monotonic clock.

#include "Runtime/AdjustableClock.h"

#include "Runtime/Posix/PosixTime.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/ThreadModel.h"

AdjustableClock::AdjustableClock( ThreadModel const& threadModel )
    : m_lock( threadModel.NewReadWriteLock() ) {}

AdjustableClock::~AdjustableClock() = default;

AbsoluteTime AdjustableClock::Now() const {
    bool adjusted;
    Adjustment adjustment( AbsoluteTime( 0 ), MonotonicTime( 0 ) );
    {
        // Held only for the copy; the clock is read after releasing it.
        ReadLock const lock = LockForReading( *m_lock );
        adjusted = m_adjusted;
        adjustment = m_adjustment;
    }
    if ( adjusted ) {
        return adjustment.wall + ( m_monotonic.Now() - adjustment.monotonic );
    }
    return NowSystemTime();
}

MonotonicTime AdjustableClock::NowMonotonic() const {
    return m_monotonic.Now();
}

void AdjustableClock::SleepFor( TimeDifference d ) const {
    Posix::Sleep( d );
}

AbsoluteTime AdjustableClock::NowSystemTime() const {
    return PlatformTime::NowSystemTime();
}

void AdjustableClock::SetAdjustment( Adjustment const& adjustment ) {
    WriteLock const lock = LockForWriting( *m_lock );
    m_adjustment = adjustment;
    m_adjusted = true;
}

AdjustableClock::Adjustment AdjustableClock::GetAdjustment( AbsoluteTime t ) const {
    return Adjustment( t, m_monotonic.Now() );
}
