// PeerSelection.cpp - the next and previous usable ring neighbours, failure back-off and slow
// links.

#include <algorithm>
#include <iterator>

#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Topology/NetworkConfig.h"

namespace {

// Activity counter of peers skipped for a recent failure.
constexpr unsigned SKIPPED_FOR_FAILURE_COUNTER = 30;

}  // namespace

NetworkConfig::SourceSnapshot NetworkConfig::ReadSource() const {
    MutexLock lock = LockMutex( *m_sourceAddressLock );
    return SourceSnapshot{ m_sourceAddress, m_sourceAddressKnown, m_controlAddress };
}

PeerAddressResult NetworkConfig::FindPeer( bool previous ) const {
    SourceSnapshot const source = ReadSource();
    if ( !( source.control == ClientAddress() ) ) {
        return PeerAddressResult{ source.control, false };
    }
    char const* const matchesSource = previous ? "Skip PreviousPeerAddress (matches source address)"
                                               : "Skip NextPeerAddress (matches source address)";
    char const* const priorFailure = previous ? "Skip PreviousPeerAddress due to prior failure => "
                                              : "Skip NextPeerAddress due to prior failure => ";

    ReadLock lock = LockForReading( *m_addressLock );
    AddressMap const& map = m_current.map;
    if ( map.empty() ) {
        throw InvalidNetworkConfig();
    }
    auto it = map.begin();
    if ( source.known ) {
        it = map.find( source.address );
        if ( it == map.end() ) {
            throw InvalidNetworkConfig();
        }
    }
    TheActivityCounters().Set( SKIPPED_FOR_FAILURE_COUNTER, 0 );
    AbsoluteTime const now = m_clock.Now();
    for ( std::size_t n = map.size(); n != 0; --n ) {
        if ( previous ) {
            if ( it == map.begin() ) {
                break;
            }
            --it;
        } else {
            ++it;
            if ( it == map.end() ) {
                break;
            }
        }
        if ( source.known && it->first == source.address ) {
            KORVEL_LOG( 40, matchesSource );
        } else if ( !IsAddressFailing( now, it->second ) ) {
            return PeerAddressResult{ it->first, false };
        } else {
            TheActivityCounters().Increment( SKIPPED_FOR_FAILURE_COUNTER );
            KORVEL_LOG( 40, priorFailure << it->first.ToString() );
        }
    }
    throw InvalidNetworkConfig();
}

PeerAddressResult NetworkConfig::GetNextPeerAddress() const {
    return FindPeer( false );
}

PeerAddressResult NetworkConfig::GetPreviousPeerAddress() const {
    return FindPeer( true );
}

PeerAddressResult NetworkConfig::GetPeerAddress( bool previous ) const {
    return FindPeer( previous );
}

NodeAddressResult NetworkConfig::GetNextNodeAddress( unsigned ) const {
    PeerAddressResult const peer = FindPeer( false );
    return NodeAddressResult{ peer.address, peer.flag, 0 };
}

NodeAddressResult NetworkConfig::GetPreviousNodeAddress( unsigned ) const {
    PeerAddressResult const peer = FindPeer( true );
    return NodeAddressResult{ peer.address, peer.flag, 0 };
}

NodeAddressResult NetworkConfig::GetNodeAddress( unsigned number, bool previous ) const {
    return previous ? GetPreviousNodeAddress( number ) : GetNextNodeAddress( number );
}

ClientAddress NetworkConfig::GetPeerAddressIgnoringFailure( bool previous ) const {
    SourceSnapshot const source = ReadSource();
    ReadLock lock = LockForReading( *m_addressLock );
    AddressMap const& map = m_current.map;
    if ( map.empty() ) {
        throw InvalidNetworkConfig();
    }
    auto it = map.begin();
    if ( source.known ) {
        it = map.find( source.address );
        if ( it == map.end() ) {
            throw InvalidNetworkConfig();
        }
    }
    if ( previous ) {
        if ( it == map.begin() ) {
            throw InvalidNetworkConfig();
        }
        return std::prev( it )->first;
    }
    ++it;
    if ( it == map.end() ) {
        throw InvalidNetworkConfig();
    }
    return it->first;
}

ClientAddress NetworkConfig::GetNextPeerAddressIgnoringFailure() const {
    return GetPeerAddressIgnoringFailure( false );
}

ClientAddress NetworkConfig::GetPreviousPeerAddressIgnoringFailure() const {
    return GetPeerAddressIgnoringFailure( true );
}

std::vector<ClientAddress> NetworkConfig::GetPeerAddressList( bool previous, unsigned n ) const {
    SourceSnapshot const source = ReadSource();
    std::vector<ClientAddress> result;
    ReadLock lock = LockForReading( *m_addressLock );
    AddressMap const& map = m_current.map;
    if ( map.empty() ) {
        return result;
    }
    auto it = map.begin();
    if ( source.known ) {
        it = map.find( source.address );
        if ( it == map.end() ) {
            return result;
        }
    }
    for ( ; n != 0; --n ) {
        if ( previous ) {
            if ( it == map.begin() ) {
                break;
            }
            --it;
        } else {
            ++it;
            if ( it == map.end() ) {
                break;
            }
        }
        // Port 0 marks an agent that no peer may connect to; it still takes its place.
        if ( !it->first.HasZeroPort() ) {
            result.push_back( it->first );
        }
    }
    return result;
}

std::vector<ClientAddress> NetworkConfig::GetNextPeerAddressList( unsigned n ) const {
    return GetPeerAddressList( false, n );
}

std::vector<ClientAddress> NetworkConfig::GetPreviousPeerAddressList( unsigned n ) const {
    return GetPeerAddressList( true, n );
}

bool NetworkConfig::IsAddressFailing( AbsoluteTime now, PerAddressData const& data ) const {
    if ( data.lastFailureTime == AbsoluteTime( 0 ) ) {
        return false;
    }
    TimeDifference const since = now - data.lastFailureTime;
    if ( since > data.retryDelay ) {
        return false;
    }
    KORVEL_LOG( 40, "Address Failing, retry delay is " << data.retryDelay.Seconds()
                                                       << " and time since lastFailureTime is "
                                                       << since.Seconds() );
    return true;
}

void NetworkConfig::SetAddressFailed( ClientAddress const& address ) {
    TimeDifference const initial( GetPeerInitialRetryInSeconds() );
    TimeDifference const maximum( GetPeerMaxRetryInSeconds() );
    double const factor = GetPeerRetryBackoffFactor();
    WriteLock lock = LockForWriting( *m_addressLock );
    auto const it = m_current.map.find( address );
    if ( it == m_current.map.end() ) {
        return;
    }
    it->second.retryDelay =
        std::min( maximum, std::max( initial, it->second.retryDelay * factor ) );
    it->second.lastFailureTime = m_clock.Now();
}

void NetworkConfig::SetAddressSucceeded( ClientAddress const& address ) {
    WriteLock lock = LockForWriting( *m_addressLock );
    auto const it = m_current.map.find( address );
    if ( it == m_current.map.end() ) {
        return;
    }
    it->second.lastFailureTime = AbsoluteTime( 0 );
    it->second.retryDelay = TimeDifference( 1.0 );
}

void NetworkConfig::SetSlowLinkDetected( ClientAddress const& address, AbsoluteTime time ) {
    MutexLock lock = LockMutex( *m_slowLinkLock );
    m_slowLinks[address] = time;
}

bool NetworkConfig::IsPeerOnSlowLink( ClientAddress const& address, AbsoluteTime now ) const {
    MutexLock lock = LockMutex( *m_slowLinkLock );
    auto const it = m_slowLinks.find( address );
    return it != m_slowLinks.end() && slowLinkRetryInterval.Get() > now - it->second;
}
