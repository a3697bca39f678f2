// RegistrationSchedule.cpp - when an agent registers again, whether sending is stuck, the
// chunk-cache limits and the database epoch hash.

#include <sys/statvfs.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/Pseudorandomizer.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr std::uint32_t INITIAL_FAILURE_BACKOFF = 120;

// Shared by every network model of the process, so a reconfigured agent keeps its spread.
std::atomic<std::uint32_t> s_randomizedInterval{ 0 };
std::atomic<std::uint32_t> s_failureBackoff{ INITIAL_FAILURE_BACKOFF };

}  // namespace

void NetworkConfig::SetRegistrationInterval( TimeDifference interval ) {
    NetworkTunables::SetRegistrationInterval( interval );
    if ( m_firstRegistrationInterval.exchange( false ) ) {
        AbsoluteTime const due = m_clock.Now() - interval + TimeDifference( 60 );
        MutexLock lock = LockMutex( *m_sourceAddressLock );
        m_lastRegistrationTime = due;
    }
}

void NetworkConfig::ForceRegistration() {
    m_forceRegistration.store( true );
}

void NetworkConfig::SetRegistrationFailureFlag( bool failed ) {
    if ( failed ) {
        m_registrationFailureCount.fetch_add( 1 );
    } else {
        m_registrationFailureCount.store( 0 );
    }
    m_registrationFailure.store( failed );
}

bool NetworkConfig::GetRegistrationFailureFlag() const {
    return m_registrationFailure.load();
}

std::uint32_t NetworkConfig::GetRegistrationFailureCount() const {
    return m_registrationFailureCount.load();
}

void NetworkConfig::ResetRegistrationSpread() {
    s_randomizedInterval.store( 0 );
    s_failureBackoff.store( INITIAL_FAILURE_BACKOFF );
}

bool NetworkConfig::IsTimeForRegistration( Pseudorandomizer& rng ) const {
    if ( m_forceRegistration.exchange( false ) ) {
        return true;
    }
    TimeDifference const interval = GetRegistrationInterval();
    double const seconds = std::trunc( interval.Seconds() );
    auto const wholeInterval = static_cast<std::uint32_t>(
        std::clamp( seconds, 0.0, double( std::numeric_limits<std::uint32_t>::max() ) ) );
    if ( s_randomizedInterval.load() == 0 ) {
        s_randomizedInterval.store( wholeInterval / 2 + rng( wholeInterval ) );
    }
    TimeDifference wait;
    if ( m_registrationFailure.load() ) {
        std::uint32_t const backoff = s_failureBackoff.load();
        std::uint32_t const drawn = backoff / 2 + rng( backoff );
        if ( drawn > wholeInterval ) {
            wait = interval;
        } else {
            // Saturates rather than wrapping back to a short wait.
            s_failureBackoff.store( backoff > std::numeric_limits<std::uint32_t>::max() / 2
                                        ? std::numeric_limits<std::uint32_t>::max()
                                        : backoff * 2 );
            wait = TimeDifference( drawn );
        }
    } else {
        s_failureBackoff.store( INITIAL_FAILURE_BACKOFF );
        wait = std::min( interval, TimeDifference( s_randomizedInterval.load() ) );
    }
    AbsoluteTime const now = m_clock.Now();
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    if ( now - m_lastRegistrationTime > wait ) {
        m_lastRegistrationTime = now;
        s_randomizedInterval.store( wholeInterval / 2 + rng( wholeInterval ) );
        return true;
    }
    return false;
}

void NetworkConfig::SetLastSendAttemptTime( AbsoluteTime time ) {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    if ( !( m_lastSendSuccessTime < m_lastSendAttemptTime ) ) {
        m_lastSendSuccessTime = time - TimeDifference( 0.001 );
    }
    m_lastSendAttemptTime = time;
}

void NetworkConfig::SetLastSendSuccessTime( AbsoluteTime time ) {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    m_lastSendSuccessTime = time;
}

bool NetworkConfig::IsSendingBlocked() const {
    TimeDifference const threshold = GetSendingIsBlockedThreshold();
    AbsoluteTime const now = m_clock.Now();
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    if ( !( m_lastSendSuccessTime < m_lastSendAttemptTime ) ) {
        return false;
    }
    return now - m_lastSendSuccessTime > threshold;
}

std::uint64_t NetworkConfig::CalculateClientCacheLimitInBytes(
    std::uint64_t availableBytes ) const {
    std::uint64_t const freeMiB = availableBytes >> 20;
    std::uint64_t const cap = clientCachePercentageCapTimes100.Get() * freeMiB / 10000;
    std::uint64_t limit = clientCacheLimit.Get();
    if ( cap < ( limit >> 20 ) ) {
        limit = cap * 1048576;
    }
    return std::max( limit, clientCacheMinSize.Get() );
}

std::uint64_t NetworkConfig::CalculateClientCacheLimitInBytes() const {
    // A folder whose file system cannot be examined counts as full: the minimum applies.
    struct statvfs status {};

    std::uint64_t available = 0;
    if ( ::statvfs( m_baseFolder.c_str(), &status ) == 0 ) {
        available = std::uint64_t( status.f_bavail ) * status.f_frsize;
    }
    return CalculateClientCacheLimitInBytes( available );
}

std::uint64_t NetworkConfig::CalculateClientHotCacheLimitInBytes() const {
    return CalculateClientCacheLimitInBytes() * hotCachePercentage.Get() / 100;
}

std::uint64_t NetworkConfig::CalculateClientFullCacheLimitInBytes() const {
    std::uint64_t const limit = CalculateClientCacheLimitInBytes();
    return limit - limit * hotCachePercentage.Get() / 100;
}

std::vector<DownloadCacheDescriptor> NetworkConfig::GetClientCacheVector() const {
    std::uint64_t const limit = CalculateClientCacheLimitInBytes();
    std::uint64_t const hot = limit * hotCachePercentage.Get() / 100;
    return { DownloadCacheDescriptor{ m_baseFolder + "/Cache/FullCacheFile",
                                      totalFileChunkCount.Get(), limit - hot, 0 },
             DownloadCacheDescriptor{ m_baseFolder + "/Cache/HotCacheFile", hotFileChunkCount.Get(),
                                      hot, 0 } };
}

void NetworkConfig::SetDatabaseEpoch( std::string const& text ) {
    if ( text.empty() ) {
        m_databaseEpochHash.Set( 0 );
        return;
    }
    std::uint64_t hash = 14695981039346656037ull;
    for ( unsigned char byte : text ) {
        hash ^= byte;
        hash *= 1099511628211ull;
    }
    m_databaseEpochHash.Set( static_cast<std::uint32_t>( hash ) );
}
