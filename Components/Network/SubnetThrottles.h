// SubnetThrottles.h - the subnet throttles of a server network or download service: the throttle
// file, which throttle a peer address belongs to, per-throttle limits and counts, and pacing.

#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/SocketAddress.h"

class Clock;
class ReadWriteLock;
class ServerDiagnosticData;
class StopInterface;
class ThreadModel;

// A table of throttles read from a throttle file. Throttle 0 names no subnets and takes every
// address that no other throttle claims; the file's throttles follow as 1, 2, ... An IPv4 peer,
// also one seen as an IPv4-mapped IPv6 address, belongs to the first throttle with a subnet that
// holds it; any other IPv6 peer belongs to throttle 0. An index beyond the table (before the
// first load, or kept from a larger table) addresses the totals and the defaults instead.
//
// Thread-safe: senders on many threads use the per-throttle operations and SleepForBytesSent at
// once; these hold the lock shared and change only atomics. A load builds the new table without
// the lock and holds it exclusively only to swap it in.
class SubnetThrottles {
public:
    // One throttle; a limit of 0 means the table's default. Copying copies the counters' values.
    struct Throttle {
        // Each an IPv4 address with port 0 and its mask, the mask's bytes in memory being the
        // mask in network order (the form MaskAddress takes).
        std::vector<std::pair<SocketAddress, unsigned>> subnets;
        unsigned bytesPerSecond = 0;
        unsigned connectionLimit = 0;
        unsigned connectionTimeLimit = 0;
        unsigned bufferedTimeLimit = 0;
        std::atomic<std::int32_t> connectionCount{ 0 };
        // Since the start second.
        std::atomic<std::uint32_t> bytesSent{ 0 };
        // A second of the monotonic clock; 0 in a freshly loaded throttle.
        std::atomic<std::uint32_t> startSecond{ 0 };
        std::atomic<std::uint64_t> bytesSentSinceLastDiagnostics{ 0 };

        Throttle() = default;
        Throttle( Throttle const& other );
        Throttle& operator=( Throttle const& other );
    };

    // Peer addresses remembered with their throttle index, at most this many; a full cache starts
    // over (a server may see hundreds of thousands of peers).
    static constexpr std::size_t DEFAULT_ADDRESS_CACHE_LIMIT = 65536;

    // bytesPerSecond and connectionLimit are also the totals over all throttles.
    SubnetThrottles( Clock& clock,
                     ThreadModel& threadModel,
                     unsigned bytesPerSecond,
                     unsigned connectionLimit,
                     unsigned connectionTimeLimitSeconds,
                     unsigned bufferedTimeLimitSeconds,
                     unsigned sleepThresholdMilliseconds,
                     std::size_t addressCacheLimit = DEFAULT_ADDRESS_CACHE_LIMIT );
    virtual ~SubnetThrottles();

    SubnetThrottles( SubnetThrottles const& ) = delete;
    SubnetThrottles& operator=( SubnetThrottles const& ) = delete;

    // Replaces the five defaults, each atomically, without the lock.
    void SetSettings( unsigned bytesPerSecond,
                      unsigned connectionLimit,
                      unsigned connectionTimeLimitSeconds,
                      unsigned bufferedTimeLimitSeconds,
                      unsigned sleepThresholdMilliseconds );

    // Reads the file and installs a new table with fresh counters and an empty address cache. A
    // file that cannot be opened reads as empty (only throttle 0); a bad line is logged with its
    // number and skipped.
    void LoadThrottleSubnets( std::string const& path, StopInterface& stop );
    // The same for a file's text already open; path only names it in the log.
    void LoadThrottleSubnets( std::istream& input, std::string const& path, StopInterface& stop );

    // The throttles of a throttle file's text, throttle 0 first; path only names it in the log.
    static std::vector<Throttle> ReadThrottles( std::istream& input,
                                                std::string const& path,
                                                StopInterface& stop );

    unsigned GetThrottleCount() const;

    // The index of the throttle the peer belongs to; the port does not matter.
    unsigned GetThrottleIndex( SocketAddress const& address );

    // Called by a sender after each unit sent through throttle index: sleeps on the clock as long
    // as sending the excess over the throttle's or the total rate would take, at most 3 s.
    void SleepForBytesSent( unsigned index );

    void GetDiagnostics( ServerDiagnosticData& data, bool withConnections );

    unsigned GetConnectionCount( unsigned index ) const;
    unsigned GetConnectionLimit( unsigned index ) const;
    unsigned GetBytesPerSecondLimit( unsigned index ) const;
    unsigned GetTimeLimitInSeconds( unsigned index ) const;
    unsigned GetBufferedTimeLimitInSeconds( unsigned index ) const;
    unsigned GetBytesSent( unsigned index ) const;
    void ClearBytesSent( unsigned index );
    unsigned GetStartTimeInSeconds( unsigned index ) const;
    void SetStartTimeInSeconds( unsigned index, unsigned second );
    std::uint64_t GetBytesSentSinceLastDiagnostics( unsigned index ) const;
    void ClearBytesSentSinceLastDiagnostics( unsigned index );
    void IncrementBytesSent( unsigned index, unsigned bytes );
    // Both count on the throttle and the total. Beyond the table they count on throttle 0 when
    // there is one, else on the total only, so that a connection counted with an index stale
    // after a reload is also taken off where it was counted. Neither count goes below 0.
    void IncrementConnectionCount( unsigned index );
    void DecrementConnectionCount( unsigned index, unsigned count );

    // The addresses now cached, and how many were dropped because the cache was full.
    std::size_t GetAddressCacheSize() const;
    std::uint64_t GetAddressCacheDrops() const;

private:
    // The search behind GetThrottleIndex: index and table generation, without the cache.
    std::pair<unsigned, std::uint64_t> SearchSubnets( SocketAddress const& key ) const;

    // Under the lock, shared or exclusive; null beyond the table.
    Throttle* ThrottleAt( unsigned index );
    Throttle const* ThrottleAt( unsigned index ) const;
    // The throttle's limit, or the default when it has none or the index is beyond the table.
    unsigned LimitAt( unsigned index,
                      unsigned Throttle::*limit,
                      std::atomic<unsigned> const& defaultLimit ) const;
    // As ThrottleAt, but throttle 0 beyond a non-empty table.
    Throttle* ConnectionThrottleAt( unsigned index );

    Clock& m_clock;
    std::vector<Throttle> m_table;
    // IPv4 address (host order, also of IPv4-mapped peers) to throttle index.
    std::unordered_map<std::uint32_t, unsigned> m_addressCache;
    // Counts the loads, so that a search that overlapped one caches nothing.
    std::uint64_t m_tableGeneration = 0;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    std::atomic<unsigned> m_defaultConnectionTimeLimit;
    std::atomic<unsigned> m_defaultBufferedTimeLimit;
    std::atomic<unsigned> m_defaultBytesPerSecond;
    std::atomic<unsigned> m_defaultConnectionLimit;
    std::atomic<std::int32_t> m_totalConnectionCount{ 0 };
    std::atomic<std::uint32_t> m_totalStartSecond;
    std::atomic<std::uint32_t> m_totalBytesSent{ 0 };
    std::atomic<std::uint64_t> m_totalBytesSentSinceLastDiagnostics{ 0 };
    std::atomic<unsigned> m_sleepThreshold;
    std::size_t const m_addressCacheLimit;
    std::atomic<std::uint64_t> m_addressCacheDrops{ 0 };
};
