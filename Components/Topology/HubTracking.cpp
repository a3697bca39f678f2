// HubTracking.cpp - what changed in the agent population since each hub last asked, and a
// rotating slice of agent statuses; entries every active hub has seen are pruned.

#include <algorithm>
#include <iterator>

#include "Runtime/ReadWriteLock.h"
#include "Topology/NetworkConfig.h"

namespace {

struct HubWindow {
    AbsoluteTime previous;  // this hub's previous request, 0 when none
    AbsoluteTime horizon;   // older entries have been seen by every active hub
};

HubWindow ComputeHubWindow( std::map<unsigned, AbsoluteTime> const& times,
                            unsigned hub,
                            AbsoluteTime now,
                            unsigned maxAgeSeconds ) {
    auto const own = times.find( hub );
    AbsoluteTime const previous = own == times.end() ? AbsoluteTime( 0 ) : own->second;
    AbsoluteTime horizon = previous;
    for ( auto const& [other, time] : times ) {
        if ( now - time <= TimeDifference( maxAgeSeconds ) ) {
            horizon = std::min( horizon, time );
        }
    }
    return HubWindow{ previous, horizon };
}

// Splits a change table into entries newer than the hub's previous request and expired ones.
template <typename Key>
void SplitChanges( std::map<Key, AbsoluteTime> const& table,
                   HubWindow const& window,
                   std::vector<std::pair<Key, AbsoluteTime>>& recent,
                   std::vector<std::pair<Key, AbsoluteTime>>& expired ) {
    for ( auto const& entry : table ) {
        if ( entry.second > window.previous ) {
            recent.push_back( entry );
        } else if ( entry.second < window.horizon ) {
            expired.push_back( entry );
        }
    }
}

// Removes expired entries unless they were renewed since they were read.
template <typename Key>
void RemoveExpired( std::map<Key, AbsoluteTime>& table,
                    std::vector<std::pair<Key, AbsoluteTime>> const& expired ) {
    for ( auto const& [key, time] : expired ) {
        auto const it = table.find( key );
        if ( it != table.end() && it->second == time ) {
            table.erase( it );
        }
    }
}

// Removes the entries older than the cut-off.
template <typename Key>
void RemoveOlderThan( std::map<Key, AbsoluteTime>& table, AbsoluteTime cutoff ) {
    std::erase_if( table, [cutoff]( auto const& entry ) { return entry.second < cutoff; } );
}

}  // namespace

void NetworkConfig::PruneHubChanges( AbsoluteTime now ) {
    AbsoluteTime const cutoff = now - TimeDifference( GetHubIDMaxAgeInSeconds() );
    {
        WriteLock lock = LockForWriting( *m_newClientLock );
        RemoveOlderThan( m_newClients, cutoff );
    }
    {
        WriteLock lock = LockForWriting( *m_oldClientLock );
        RemoveOlderThan( m_oldClients, cutoff );
    }
    {
        WriteLock lock = LockForWriting( *m_resetIDLock );
        RemoveOlderThan( m_resetIDs, cutoff );
    }
}

void NetworkConfig::AddNewClient( ClientAddress const& address, AbsoluteTime time ) {
    WriteLock lock = LockForWriting( *m_newClientLock );
    m_newClients[address] = time;
}

void NetworkConfig::AddOldClient( ClientAddress const& address, AbsoluteTime time ) {
    WriteLock lock = LockForWriting( *m_oldClientLock );
    m_oldClients[address] = time;
}

void NetworkConfig::AddResetID( unsigned id, AbsoluteTime time ) {
    WriteLock lock = LockForWriting( *m_resetIDLock );
    m_resetIDs[id] = time;
}

bool NetworkConfig::IsNewClient( ClientAddress const& address ) const {
    ReadLock lock = LockForReading( *m_newClientLock );
    return m_newClients.count( address ) != 0;
}

std::vector<std::pair<ClientAddress, AbsoluteTime>> NetworkConfig::GetHubClients(
    unsigned hub, AbsoluteTime now ) {
    unsigned const maxAge = GetHubIDMaxAgeInSeconds();
    HubWindow window;
    {
        ReadLock lock = LockForReading( *m_hubLock );
        window = ComputeHubWindow( m_hubClientTimes, hub, now, maxAge );
    }
    std::vector<std::pair<ClientAddress, AbsoluteTime>> recentNew, expiredNew, recentOld,
        expiredOld;
    {
        ReadLock lock = LockForReading( *m_newClientLock );
        SplitChanges( m_newClients, window, recentNew, expiredNew );
    }
    {
        ReadLock lock = LockForReading( *m_oldClientLock );
        SplitChanges( m_oldClients, window, recentOld, expiredOld );
    }
    std::vector<std::pair<ClientAddress, AbsoluteTime>> result;
    for ( auto const& [address, time] : recentOld ) {
        // Time 0 tells the hub that the agent left.
        result.emplace_back( address, AbsoluteTime( 0 ) );
    }
    for ( auto const& [address, time] : recentNew ) {
        ReadLock lock = LockForReading( *m_addressLock );
        auto const it = m_current.map.find( address );
        if ( it != m_current.map.end() ) {
            result.emplace_back( address, it->second.lastReportTime );
        }
    }
    {
        WriteLock lock = LockForWriting( *m_oldClientLock );
        RemoveExpired( m_oldClients, expiredOld );
    }
    {
        WriteLock lock = LockForWriting( *m_newClientLock );
        RemoveExpired( m_newClients, expiredNew );
    }
    {
        WriteLock lock = LockForWriting( *m_hubLock );
        m_hubClientTimes[hub] = now;
    }

    ClientAddress cursor;
    {
        ReadLock lock = LockForReading( *m_hubLock );
        auto const it = m_hubCursors.find( hub );
        if ( it != m_hubCursors.end() ) {
            cursor = it->second;
        }
    }
    Potential<ClientAddress> last;
    {
        ReadLock lock = LockForReading( *m_addressLock );
        AddressMap const& map = m_current.map;
        if ( !map.empty() ) {
            auto start = map.lower_bound( cursor );
            if ( start == map.end() ) {
                start = map.begin();
            }
            auto it = start;
            for ( unsigned k = 0; k < hubFixedClientStatusCount.Get(); ++k ) {
                ++it;
                if ( it == map.end() ) {
                    it = map.begin();
                }
                result.emplace_back( it->first, it->second.lastReportTime );
                last = it->first;
                if ( it == start ) {
                    break;
                }
            }
        }
    }
    if ( last.Exists() ) {
        WriteLock lock = LockForWriting( *m_hubLock );
        m_hubCursors[hub] = last.Get();
    }
    return result;
}

std::vector<unsigned> NetworkConfig::GetHubResetIDs( unsigned hub, AbsoluteTime now ) {
    unsigned const maxAge = GetHubIDMaxAgeInSeconds();
    HubWindow window;
    {
        ReadLock lock = LockForReading( *m_hubLock );
        window = ComputeHubWindow( m_hubResetIDTimes, hub, now, maxAge );
    }
    std::vector<std::pair<unsigned, AbsoluteTime>> recent, expired;
    {
        ReadLock lock = LockForReading( *m_resetIDLock );
        SplitChanges( m_resetIDs, window, recent, expired );
    }
    {
        WriteLock lock = LockForWriting( *m_resetIDLock );
        RemoveExpired( m_resetIDs, expired );
    }
    {
        WriteLock lock = LockForWriting( *m_hubLock );
        m_hubResetIDTimes[hub] = now;
    }
    std::vector<unsigned> result;
    result.reserve( recent.size() );
    for ( auto const& [id, time] : recent ) {
        result.push_back( id );
    }
    return result;
}
