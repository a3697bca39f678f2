// BruteForceLock.h - counts failed API logins per user name and per source address and locks
// out those that failed too often within a short time.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

#include "Foundation/IP6Address.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/TimeDifference.h"

class AbsoluteTime;
class Clock;
class ServerDiagnosticData;
class SettingsCache;
class SocketAddress;
class ThreadModel;

// One user name's or address's failures: the time of the last one and how many came in a row.
struct BruteForceFailure {
    MonotonicTime time;
    std::uint32_t count = 0;
};

// Failure records by key with a bound on their number: when a new key would pass the bound, the
// record whose last failure lies furthest back goes, and a counter says how many went. Not
// locked; its owner guards it.
template <typename Key>
class BoundedFailureRecords {
public:
    BruteForceFailure const* Find( Key const& key ) const {
        auto const found = m_records.find( key );
        return found == m_records.end() ? nullptr : &found->second.failure;
    }

    // The key's record, made the most recent one; a new record starts at time zero and count 0.
    // A limit of 0 counts as 1.
    BruteForceFailure& FindOrCreate( Key const& key, std::size_t limit ) {
        auto found = m_records.find( key );
        if ( found != m_records.end() ) {
            m_order.splice( m_order.end(), m_order, found->second.position );
            return found->second.failure;
        }
        while ( !m_order.empty() && m_records.size() >= std::max<std::size_t>( limit, 1 ) ) {
            m_records.erase( m_order.front() );
            m_order.pop_front();
            ++m_dropped;
        }
        m_order.push_back( key );
        Entry& entry = m_records[key];
        entry.position = std::prev( m_order.end() );
        return entry.failure;
    }

    bool Erase( Key const& key ) {
        auto const found = m_records.find( key );
        if ( found == m_records.end() ) {
            return false;
        }
        m_order.erase( found->second.position );
        m_records.erase( found );
        return true;
    }

    // Erases the records for which erase( key, failure ) is true; returns how many.
    template <typename Predicate>
    unsigned EraseIf( Predicate const& erase ) {
        unsigned erased = 0;
        for ( auto it = m_records.begin(); it != m_records.end(); ) {
            if ( erase( it->first, it->second.failure ) ) {
                m_order.erase( it->second.position );
                it = m_records.erase( it );
                ++erased;
            } else {
                ++it;
            }
        }
        return erased;
    }

    // Calls visit( key, failure ) for each record in key order.
    template <typename Visitor>
    void ForEach( Visitor const& visit ) const {
        for ( auto const& [key, entry] : m_records ) {
            visit( key, entry.failure );
        }
    }

    std::size_t Size() const { return m_records.size(); }

    std::uint64_t Dropped() const { return m_dropped; }

private:
    struct Entry {
        BruteForceFailure failure;
        typename std::list<Key>::iterator position;
    };

    std::map<Key, Entry> m_records;
    // Keys from the least to the most recently failed.
    std::list<Key> m_order;
    std::uint64_t m_dropped = 0;
};

// Guards the API against password guessing. Counts failures per user name (letter case matters)
// and per source IP address (IPv4 in its mapped form); a name or address whose failures reached
// the limit of its kind, each within the reset interval of the previous one, stays locked until
// the lockout duration has passed since its last failure, and a success forgets it at once.
// Loopback sources (::1, 127.0.0.1), sources without an IP and empty names are never counted.
// All times are monotonic, taken once per call; the wall clock serves the diagnostics only.
// Any thread may call anything: each kind's records have their own read/write lock, and no call
// holds both. The records of each kind are bounded: past the bound the least recently failed
// record is dropped and counted, so that a flood of names or addresses costs bounded memory.
class BruteForceLock {
public:
    using Failure = BruteForceFailure;

    enum EntryType : unsigned {
        EntryTypeUser = 0,
        EntryTypeAddress = 1,
    };

    struct Limits {
        // 0 switches the kind off.
        unsigned maxFailures;
        TimeDifference failureResetInterval;
        TimeDifference lockoutDuration;
    };

    static constexpr Limits kDefaultUserLimits = { 10, 60.0, 600.0 };
    static constexpr Limits kDefaultAddressLimits = { 100, 60.0, 10.0 };
    // Records kept per kind between flushes.
    static constexpr std::size_t kDefaultRecordLimit = 100000;

    BruteForceLock( ThreadModel& threadModel, Clock& clock );
    ~BruteForceLock();

    BruteForceLock( BruteForceLock const& ) = delete;
    BruteForceLock& operator=( BruteForceLock const& ) = delete;

    bool IsAddressLocked( SocketAddress const& address ) const;
    bool IsUserLocked( std::string const& name ) const;

    void RecordAddressFailure( SocketAddress const& address );
    void RecordUserFailure( std::string const& name );
    void RecordAddressSuccess( SocketAddress const& address );
    void RecordUserSuccess( std::string const& name );

    // Removes the records that are stale or whose lockout is over; returns how many.
    unsigned Flush();

    // Locked names and addresses with their expiry (wall clock), the totals and the drop
    // counters; each record's failure count too above verbosity 40.
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    // A change applies to existing records at their next query. Safe while other threads query.
    void SetLimits( EntryType type, Limits const& limits );
    Limits GetLimits( EntryType type ) const;

    // Applies to records created afterwards.
    void SetRecordLimit( std::size_t limit ) { m_recordLimit.store( limit ); }

    unsigned GetMaxFailures( EntryType type ) const;
    TimeDifference GetFailureResetInterval( EntryType type ) const;
    TimeDifference GetLockoutDuration( EntryType type ) const;
    MonotonicTime GetLockoutExpiration( Failure const& record, EntryType type ) const;

    bool IsEnabled( EntryType type ) const;
    // A record at or above an enabled limit never goes stale.
    bool IsStale( Failure const& record, MonotonicTime now, EntryType type ) const;
    bool IsLockoutOver( Failure const& record, MonotonicTime now, EntryType type ) const;
    bool IsLocked( Failure const& record, MonotonicTime now, EntryType type ) const;
    bool IsFlushable( Failure const& record, MonotonicTime now, EntryType type ) const;
    void DoRecordFailure( Failure& record, MonotonicTime now, EntryType type ) const;

    std::size_t GetUserRecordCount() const;
    std::size_t GetAddressRecordCount() const;
    std::uint64_t GetDroppedUserRecordCount() const;
    std::uint64_t GetDroppedAddressRecordCount() const;

    // No IP form, ::1 or ::ffff:127.0.0.1; other 127.x.y.z addresses count like any.
    static bool IsLoopbackOrNonIPAddress( SocketAddress const& address );

private:
    // Written by the settings refresh while workers read, hence atomic.
    struct AtomicLimits {
        std::atomic<unsigned> maxFailures;
        std::atomic<double> failureResetSeconds;
        std::atomic<double> lockoutSeconds;
    };

    void DoFailureDiag( std::string const& key,
                        Failure const& record,
                        MonotonicTime monotonicNow,
                        AbsoluteTime wallNow,
                        EntryType type,
                        unsigned& counter,
                        ServerDiagnosticData& data ) const;

    Clock& m_clock;
    AtomicLimits m_limits[2];
    std::atomic<std::size_t> m_recordLimit{ kDefaultRecordLimit };
    ReadWriteGuarded<BoundedFailureRecords<IP6Address>> m_addresses;
    ReadWriteGuarded<BoundedFailureRecords<std::string>> m_users;
};

// Copies the six lockout settings of the global settings into the lock's limits, then flushes:
// soap_lockout_user_max_failures (10), soap_lockout_user_failure_reset_seconds (60),
// soap_lockout_user_seconds (600) and the same with ip for addresses (100, 60, 10).
void CopyLockoutSettings( SettingsCache const& settings, BruteForceLock& lock );
