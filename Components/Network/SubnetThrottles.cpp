// SubnetThrottles.cpp - the throttle file, address-to-throttle lookup, counters and pacing.

#include "Network/SubnetThrottles.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <istream>
#include <optional>
#include <sstream>

#include "Foundation/IPAddressText.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/QuantityText.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringHelpers.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace {

// Rates below this count as this, so a tiny limit cannot ask for endless sleeps.
constexpr unsigned MINIMUM_BYTES_PER_SECOND = 1000;
constexpr double MAXIMUM_SLEEP_SECONDS = 3;

bool StartsWithKeyword( std::string const& line, std::string const& keyword ) {
    return line.size() >= keyword.size() &&
           EqualIgnoringCase( line.substr( 0, keyword.size() ), keyword );
}

// A value that is not above 0 (a text without digits is negative infinity) leaves the limit;
// NaN throws ConversionLostNaN, which fails the line.
void SetLimit( unsigned& limit, double value ) {
    if ( value > 0 || std::isnan( value ) ) {
        limit = Nearby<unsigned>( value );
    }
}

// The throttle being read: its four limits and its subnets so far.
using PendingThrottle = SubnetThrottles::Throttle;

void AppendThrottle( std::vector<SubnetThrottles::Throttle>& table,
                     PendingThrottle& current,
                     char const* bytesPerSecondLabel ) {
    KORVEL_LOG( 80, "Loaded throttle subnets: " << bytesPerSecondLabel << current.bytesPerSecond
                                                << " connlimit=" << current.connectionLimit
                                                << " subnets=" << current.subnets.size() );
    table.push_back( current );
    current.subnets.clear();
}

void ReadThrottleLine( std::string& line,
                       PendingThrottle& current,
                       std::vector<SubnetThrottles::Throttle>& table ) {
    StripComment( line );
    if ( line.empty() ) {
        return;
    }
    if ( StartsWithKeyword( line, "BeginThrottle" ) ) {
        current = PendingThrottle();
    } else if ( StartsWithKeyword( line, "EndThrottle" ) ) {
        AppendThrottle( table, current, "bytesPerSec=" );
    } else if ( StartsWithKeyword( line, "BytesPerSecond" ) ) {
        SetLimit( current.bytesPerSecond, DataSizeToDouble( line.substr( 14 ), false ) );
    } else if ( StartsWithKeyword( line, "ConnectionLimit" ) ) {
        SetLimit( current.connectionLimit, DataSizeToDouble( line.substr( 15 ), false ) );
    } else if ( StartsWithKeyword( line, "TimeLimit" ) ) {
        SetLimit( current.connectionTimeLimit, TimeDiffToDouble( line.substr( 9 ), false ) );
    } else if ( StartsWithKeyword( line, "Buffer" ) ) {
        SetLimit( current.bufferedTimeLimit, TimeDiffToDouble( line.substr( 6 ), false ) );
    } else {
        Subnet const subnet = GetSubnet( line );
        if ( subnet.address == 0 || subnet.mask == 0 ) {
            return;
        }
        // The subnet's address bytes in memory are the dotted octets, as in a sockaddr_in.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = subnet.address;
        current.subnets.emplace_back( Posix::MakeSocketAddress( address ), htonl( subnet.mask ) );
    }
}

// The IPv4 address (host order) of an IPv4 peer or of an IPv4-mapped IPv6 one, so that a
// dual-stack listener's peers meet the same throttles as those of an IPv4 listener.
std::optional<std::uint32_t> IP4Of( SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return std::nullopt;
    }
    IP6Address const ip6 = GetIP6PortAddress( address ).Address();
    if ( ip6.High() != 0 || ( ip6.Low() >> 32 ) != 0xFFFF ) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>( ip6.Low() );
}

std::string AddressText( SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return std::string();
    }
    return IP6AddressToString( GetIP6PortAddress( address ).Address() );
}

// Subtracts without going below 0.
void SubtractFloored( std::atomic<std::int32_t>& count, unsigned n ) {
    std::int32_t current = count.load();
    std::int32_t next;
    do {
        std::int64_t const difference = std::int64_t( current ) - std::int64_t( n );
        next = difference < 0 ? 0 : std::int32_t( difference );
    } while ( !count.compare_exchange_weak( current, next ) );
}

unsigned NotNegative( std::int32_t count ) {
    return count < 0 ? 0 : unsigned( count );
}

// "Throttle " and the index as a stream of the global locale writes it.
std::string ThrottleKey( std::size_t index, char const* name ) {
    std::ostringstream key;
    key << "Throttle " << index << name;
    return key.str();
}

}  // namespace

SubnetThrottles::Throttle::Throttle( Throttle const& other )
    : subnets( other.subnets ),
      bytesPerSecond( other.bytesPerSecond ),
      connectionLimit( other.connectionLimit ),
      connectionTimeLimit( other.connectionTimeLimit ),
      bufferedTimeLimit( other.bufferedTimeLimit ),
      connectionCount( other.connectionCount.load() ),
      bytesSent( other.bytesSent.load() ),
      startSecond( other.startSecond.load() ),
      bytesSentSinceLastDiagnostics( other.bytesSentSinceLastDiagnostics.load() ) {}

SubnetThrottles::Throttle& SubnetThrottles::Throttle::operator=( Throttle const& other ) {
    subnets = other.subnets;
    bytesPerSecond = other.bytesPerSecond;
    connectionLimit = other.connectionLimit;
    connectionTimeLimit = other.connectionTimeLimit;
    bufferedTimeLimit = other.bufferedTimeLimit;
    connectionCount = other.connectionCount.load();
    bytesSent = other.bytesSent.load();
    startSecond = other.startSecond.load();
    bytesSentSinceLastDiagnostics = other.bytesSentSinceLastDiagnostics.load();
    return *this;
}

SubnetThrottles::SubnetThrottles( Clock& clock,
                                  ThreadModel& threadModel,
                                  unsigned bytesPerSecond,
                                  unsigned connectionLimit,
                                  unsigned connectionTimeLimitSeconds,
                                  unsigned bufferedTimeLimitSeconds,
                                  unsigned sleepThresholdMilliseconds,
                                  std::size_t addressCacheLimit )
    : m_clock( clock ),
      m_lock( threadModel.NewReadWriteLock() ),
      m_defaultConnectionTimeLimit( connectionTimeLimitSeconds ),
      m_defaultBufferedTimeLimit( bufferedTimeLimitSeconds ),
      m_defaultBytesPerSecond( bytesPerSecond ),
      m_defaultConnectionLimit( connectionLimit ),
      m_totalStartSecond( clock.NowMonotonic().ToSeconds() ),
      m_sleepThreshold( sleepThresholdMilliseconds ),
      m_addressCacheLimit( addressCacheLimit ) {}

SubnetThrottles::~SubnetThrottles() = default;

void SubnetThrottles::SetSettings( unsigned bytesPerSecond,
                                   unsigned connectionLimit,
                                   unsigned connectionTimeLimitSeconds,
                                   unsigned bufferedTimeLimitSeconds,
                                   unsigned sleepThresholdMilliseconds ) {
    m_defaultBytesPerSecond.exchange( bytesPerSecond );
    m_defaultConnectionLimit.exchange( connectionLimit );
    m_defaultConnectionTimeLimit.exchange( connectionTimeLimitSeconds );
    m_defaultBufferedTimeLimit.exchange( bufferedTimeLimitSeconds );
    m_sleepThreshold.exchange( sleepThresholdMilliseconds );
}

std::vector<SubnetThrottles::Throttle> SubnetThrottles::ReadThrottles( std::istream& input,
                                                                       std::string const& path,
                                                                       StopInterface& stop ) {
    std::vector<Throttle> table( 1 );
    PendingThrottle current;
    std::string line;
    unsigned lineNumber = 0;
    while ( std::getline( input, line ) ) {
        ++lineNumber;
        if ( stop.IsStopped() ) {
            break;
        }
        try {
            ReadThrottleLine( line, current, table );
        } catch ( std::exception const& e ) {
            KORVEL_LOG( 20, "Failed to load part of subnet list " << path << ". " << e.what()
                                                                  << " on line " << lineNumber );
        }
    }
    if ( !current.subnets.empty() ) {
        AppendThrottle( table, current, "bps=" );
    }
    return table;
}

void SubnetThrottles::LoadThrottleSubnets( std::string const& path, StopInterface& stop ) {
    std::ifstream file( path, std::ios::binary );
    if ( file ) {
        LoadThrottleSubnets( file, path, stop );
    } else {
        std::istringstream empty;
        LoadThrottleSubnets( empty, path, stop );
    }
}

void SubnetThrottles::LoadThrottleSubnets( std::istream& input,
                                           std::string const& path,
                                           StopInterface& stop ) {
    std::vector<Throttle> table = ReadThrottles( input, path, stop );
    WriteLock lock = LockForWriting( *m_lock );
    m_addressCache.clear();
    m_table.swap( table );
    ++m_tableGeneration;
}

unsigned SubnetThrottles::GetThrottleCount() const {
    ReadLock lock = LockForReading( *m_lock );
    return Narrow<unsigned>( m_table.size() );
}

std::pair<unsigned, std::uint64_t> SubnetThrottles::SearchSubnets(
    SocketAddress const& key ) const {
    std::uint64_t generation;
    {
        ReadLock lock = LockForReading( *m_lock );
        generation = m_tableGeneration;
    }
    // The lock is taken per throttle so that a long table never holds back a load for long; a
    // load in between starts the search over on the new table.
    for ( std::size_t i = 1;; ++i ) {
        ReadLock lock = LockForReading( *m_lock );
        if ( m_tableGeneration != generation ) {
            generation = m_tableGeneration;
            i = 0;
            continue;
        }
        if ( i >= m_table.size() ) {
            return { 0, generation };
        }
        for ( std::pair<SocketAddress, unsigned> const& subnet : m_table[i].subnets ) {
            SocketAddress masked = key;
            MaskAddress( masked, subnet.second, 0 );
            // The subnet is compared as written: one with host bits set matches nothing.
            if ( masked == subnet.first ) {
                return { unsigned( i ), generation };
            }
        }
    }
}

unsigned SubnetThrottles::GetThrottleIndex( SocketAddress const& address ) {
    if ( address.Family().FamilyCode() == 0 ) {
        KORVEL_LOG( 80, "Uninitialized Address always uses throttle 0" );
        return 0;
    }
    std::optional<std::uint32_t> const ip4 = IP4Of( address );
    {
        ReadLock lock = LockForReading( *m_lock );
        // Every subnet is IPv4, so any other IPv6 peer belongs to throttle 0; it is not cached.
        if ( m_table.size() < 2 || !ip4 ) {
            return 0;
        }
        auto const cached = m_addressCache.find( *ip4 );
        if ( cached != m_addressCache.end() ) {
            KORVEL_LOG( 90, "Throttle subnet found in map: " << AddressText( address )
                                                             << " mapped to " << cached->second );
            if ( cached->second < m_table.size() ) {
                return cached->second;
            }
        }
    }
    KORVEL_LOG( 90, "Throttle subnet not found in map: " << AddressText( address ) );
    std::pair<unsigned, std::uint64_t> const found =
        SearchSubnets( Posix::MakeIP4SocketAddress( *ip4, 0 ) );
    KORVEL_LOG( 80, "Add to throttle subnet map: " << AddressText( address ) << " mapped to "
                                                   << found.first );
    WriteLock lock = LockForWriting( *m_lock );
    if ( m_tableGeneration != found.second ) {
        return found.first;
    }
    if ( m_addressCache.size() >= m_addressCacheLimit &&
         m_addressCache.find( *ip4 ) == m_addressCache.end() ) {
        m_addressCacheDrops += m_addressCache.size();
        m_addressCache.clear();
    }
    if ( m_addressCacheLimit != 0 ) {
        m_addressCache[*ip4] = found.first;
    }
    return found.first;
}

void SubnetThrottles::SleepForBytesSent( unsigned index ) {
    MonotonicTime const now = m_clock.NowMonotonic();
    MonotonicTime const totalStart = MonotonicTime::FromSeconds( m_totalStartSecond.load() );
    MonotonicTime const start = MonotonicTime::FromSeconds( GetStartTimeInSeconds( index ) );
    unsigned const bytes = GetBytesSent( index );
    if ( now <= start || bytes == 0 ) {
        return;
    }
    double const totalLimit = std::max( m_defaultBytesPerSecond.load(), MINIMUM_BYTES_PER_SECOND );
    double const limit = std::max( GetBytesPerSecondLimit( index ), MINIMUM_BYTES_PER_SECOND );
    double const elapsed = ( now - start ).Seconds();
    double const totalElapsed = std::max( ( now - totalStart ).Seconds(), 0.0 );
    KORVEL_LOG( 90, "SleepForBytesSent: seconds since start time:" << elapsed
                                                                   << " total:" << totalElapsed );
    double const allowed = elapsed * limit;
    double const totalAllowed = totalElapsed * totalLimit;
    unsigned const totalBytes = m_totalBytesSent.load();
    KORVEL_LOG( 90, "SleepForBytesSent: bytes sent(allowed):"
                        << bytes << "(" << allowed << ") total bytes sent(allowed):" << totalBytes
                        << "(" << totalAllowed << ")" );
    double const totalDelay = totalAllowed > 0 && totalBytes > totalAllowed
                                  ? ( totalBytes - totalAllowed ) / totalLimit
                                  : 0;
    double const delay = bytes > allowed ? ( bytes - allowed ) / limit : 0;
    double const d = std::min( std::max( delay, totalDelay ), MAXIMUM_SLEEP_SECONDS );
    // Whole seconds: the default threshold of 20 ms is 0 s.
    unsigned const threshold = m_sleepThreshold.load() / 1000;
    if ( d > threshold ) {
        KORVEL_LOG( 80, "SleepForBytesSent: bytesSent:" << bytes << " delay:" << d
                                                        << " totalBytesSent:" << totalBytes
                                                        << " totalDelay:" << totalDelay );
        m_clock.SleepFor( TimeDifference( d ) );
    }
}

void SubnetThrottles::GetDiagnostics( ServerDiagnosticData& data, bool withConnections ) {
    if ( withConnections ) {
        data.AddKeyValue( "Total Connection Limit", m_defaultConnectionLimit.load() );
        data.AddKeyValue( "Total Connection Count", NotNegative( m_totalConnectionCount.load() ) );
        data.AddKeyValue( "Connection Time Limit", m_defaultConnectionTimeLimit.load() );
    }
    data.AddKeyValue( "Buffered Time Limit", m_defaultBufferedTimeLimit.load() );
    data.AddKeyValue( "Total Bytes Per Second Limit", m_defaultBytesPerSecond.load() );
    data.AddKeyValue( "Total Bytes Sent Since Last Time",
                      static_cast<unsigned long>( m_totalBytesSentSinceLastDiagnostics.load() ) );
    m_totalBytesSentSinceLastDiagnostics = 0;
    unsigned const count = GetThrottleCount();
    for ( unsigned i = 0; i < count; ++i ) {
        if ( withConnections ) {
            data.AddKeyValue( ThrottleKey( i, " Download Connection Limit" ),
                              GetConnectionLimit( i ) );
            data.AddKeyValue( ThrottleKey( i, " Download Connection Count" ),
                              GetConnectionCount( i ) );
            data.AddKeyValue( ThrottleKey( i, " Connection Time Limit" ),
                              GetTimeLimitInSeconds( i ) );
        }
        data.AddKeyValue( ThrottleKey( i, " Buffered Time Limit" ),
                          GetBufferedTimeLimitInSeconds( i ) );
        data.AddKeyValue( ThrottleKey( i, " Bytes Per Second Limit" ),
                          GetBytesPerSecondLimit( i ) );
        data.AddKeyValue( ThrottleKey( i, " Bytes Sent Since Last Time" ),
                          static_cast<unsigned long>( GetBytesSentSinceLastDiagnostics( i ) ) );
        ClearBytesSentSinceLastDiagnostics( i );
    }
    data.AddKeyValue( "Throttle Address Cache Entries",
                      static_cast<unsigned long>( GetAddressCacheSize() ) );
    data.AddKeyValue( "Throttle Address Cache Dropped Entries",
                      static_cast<unsigned long>( GetAddressCacheDrops() ) );
}

SubnetThrottles::Throttle* SubnetThrottles::ThrottleAt( unsigned index ) {
    return index < m_table.size() ? &m_table[index] : nullptr;
}

SubnetThrottles::Throttle const* SubnetThrottles::ThrottleAt( unsigned index ) const {
    return index < m_table.size() ? &m_table[index] : nullptr;
}

unsigned SubnetThrottles::GetConnectionCount( unsigned index ) const {
    ReadLock lock = LockForReading( *m_lock );
    Throttle const* throttle = ThrottleAt( index );
    return NotNegative( throttle != nullptr ? throttle->connectionCount.load()
                                            : m_totalConnectionCount.load() );
}

unsigned SubnetThrottles::LimitAt( unsigned index,
                                   unsigned Throttle::*limit,
                                   std::atomic<unsigned> const& defaultLimit ) const {
    ReadLock lock = LockForReading( *m_lock );
    Throttle const* throttle = ThrottleAt( index );
    unsigned const own = throttle != nullptr ? throttle->*limit : 0;
    return own != 0 ? own : defaultLimit.load();
}

unsigned SubnetThrottles::GetConnectionLimit( unsigned index ) const {
    return LimitAt( index, &Throttle::connectionLimit, m_defaultConnectionLimit );
}

unsigned SubnetThrottles::GetBytesPerSecondLimit( unsigned index ) const {
    return LimitAt( index, &Throttle::bytesPerSecond, m_defaultBytesPerSecond );
}

unsigned SubnetThrottles::GetTimeLimitInSeconds( unsigned index ) const {
    return LimitAt( index, &Throttle::connectionTimeLimit, m_defaultConnectionTimeLimit );
}

unsigned SubnetThrottles::GetBufferedTimeLimitInSeconds( unsigned index ) const {
    return LimitAt( index, &Throttle::bufferedTimeLimit, m_defaultBufferedTimeLimit );
}

unsigned SubnetThrottles::GetBytesSent( unsigned index ) const {
    ReadLock lock = LockForReading( *m_lock );
    Throttle const* throttle = ThrottleAt( index );
    return throttle != nullptr ? throttle->bytesSent.load() : m_totalBytesSent.load();
}

void SubnetThrottles::ClearBytesSent( unsigned index ) {
    ReadLock lock = LockForReading( *m_lock );
    Throttle* throttle = ThrottleAt( index );
    ( throttle != nullptr ? throttle->bytesSent : m_totalBytesSent ) = 0;
}

unsigned SubnetThrottles::GetStartTimeInSeconds( unsigned index ) const {
    ReadLock lock = LockForReading( *m_lock );
    Throttle const* throttle = ThrottleAt( index );
    return throttle != nullptr ? throttle->startSecond.load() : m_totalStartSecond.load();
}

void SubnetThrottles::SetStartTimeInSeconds( unsigned index, unsigned second ) {
    ReadLock lock = LockForReading( *m_lock );
    Throttle* throttle = ThrottleAt( index );
    ( throttle != nullptr ? throttle->startSecond : m_totalStartSecond ) = second;
}

std::uint64_t SubnetThrottles::GetBytesSentSinceLastDiagnostics( unsigned index ) const {
    ReadLock lock = LockForReading( *m_lock );
    Throttle const* throttle = ThrottleAt( index );
    return throttle != nullptr ? throttle->bytesSentSinceLastDiagnostics.load()
                               : m_totalBytesSentSinceLastDiagnostics.load();
}

void SubnetThrottles::ClearBytesSentSinceLastDiagnostics( unsigned index ) {
    ReadLock lock = LockForReading( *m_lock );
    Throttle* throttle = ThrottleAt( index );
    ( throttle != nullptr ? throttle->bytesSentSinceLastDiagnostics
                          : m_totalBytesSentSinceLastDiagnostics ) = 0;
}

void SubnetThrottles::IncrementBytesSent( unsigned index, unsigned bytes ) {
    ReadLock lock = LockForReading( *m_lock );
    m_totalBytesSent += bytes;
    m_totalBytesSentSinceLastDiagnostics += bytes;
    if ( Throttle* throttle = ThrottleAt( index ) ) {
        throttle->bytesSent += bytes;
        throttle->bytesSentSinceLastDiagnostics += bytes;
    }
}

SubnetThrottles::Throttle* SubnetThrottles::ConnectionThrottleAt( unsigned index ) {
    Throttle* throttle = ThrottleAt( index );
    if ( throttle == nullptr && !m_table.empty() ) {
        throttle = &m_table[0];
    }
    return throttle;
}

void SubnetThrottles::IncrementConnectionCount( unsigned index ) {
    ReadLock lock = LockForReading( *m_lock );
    ++m_totalConnectionCount;
    if ( Throttle* throttle = ConnectionThrottleAt( index ) ) {
        ++throttle->connectionCount;
    }
}

void SubnetThrottles::DecrementConnectionCount( unsigned index, unsigned count ) {
    ReadLock lock = LockForReading( *m_lock );
    if ( Throttle* throttle = ConnectionThrottleAt( index ) ) {
        SubtractFloored( throttle->connectionCount, count );
    }
    SubtractFloored( m_totalConnectionCount, count );
}

std::size_t SubnetThrottles::GetAddressCacheSize() const {
    ReadLock lock = LockForReading( *m_lock );
    return m_addressCache.size();
}

std::uint64_t SubnetThrottles::GetAddressCacheDrops() const {
    return m_addressCacheDrops.load();
}
