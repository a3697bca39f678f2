// NeighbourhoodWindow.cpp - the slice of the ring around an agent that a registration reply
// carries, limited to the agent's masked network.

#include <algorithm>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Runtime/ReadWriteLock.h"
#include "Topology/NetworkConfig.h"

bool NetworkConfig::MatchesMasked( ClientAddress const& entry,
                                   ClientAddress const& maskedStart ) const {
    ClientAddress masked = entry;
    MaskAddress( masked );
    KORVEL_LOG( 90, "Masking Value:" << entry.ToString() << " with mask=" << addressMask.Get() );
    KORVEL_LOG( 90, "Masked Value:" << masked.ToString() << " with mask=" << addressMask.Get() );
    if ( masked == maskedStart ) {
        return true;
    }
    KORVEL_LOG( 90, "Mismatch of masked Values" );
    return false;
}

ClientAddress NetworkConfig::MaskedStart( ClientAddress const& a ) const {
    ClientAddress masked = a;
    MaskAddress( masked );
    KORVEL_LOG( 90, "Masking Start:" << a.ToString() << " with mask=" << addressMask.Get() );
    KORVEL_LOG( 90, "Masked Start:" << masked.ToString() << " with mask=" << addressMask.Get() );
    return masked;
}

AddressVector NetworkConfig::GetCopyOfAddressVector( ClientAddress const& a, unsigned w ) const {
    if ( useVectorOptimization.Get() ) {
        return GetCopyOfAddressVector2( a, w );
    }
    std::size_t m = 0;
    {
        ReadLock lock = LockForReading( *m_addressLock );
        m = m_current.map.size();
    }
    std::size_t e = w;
    if ( m < w ) {
        KORVEL_LOG(
            40, "Before Config Lock: mapSize: " << m << " less than count: " << w << " addresses" );
        e = m;
    }
    ClientAddress const maskedStart = MaskedStart( a );

    ReadLock lock = LockForReading( *m_addressLock );
    KORVEL_LOG( 80, "Config Locked, get copy of " << e << " addresses" );
    AddressMap const& map = m_current.map;
    AddressVector result;
    if ( map.empty() ) {
        result.emplace_back( a, 0 );
        return result;
    }
    auto start = map.lower_bound( a );
    if ( start == map.end() ) {
        start = map.begin();
    }

    std::vector<ClientAddress> before;
    if ( e > 1 ) {
        auto it = start;
        for ( std::size_t examined = 0;
              examined < 2 * e && before.size() < e / 2 && it != map.begin(); ++examined ) {
            --it;
            if ( MatchesMasked( it->first, maskedStart ) ) {
                before.push_back( it->first );
            }
        }
    }
    result.reserve( before.size() + 1 + ( e + 1 ) / 2 );
    for ( auto it = before.rbegin(); it != before.rend(); ++it ) {
        result.emplace_back( *it, 0 );
    }
    result.emplace_back( a, 0 );

    auto it = start;
    if ( it->first == a ) {
        ++it;
    }
    std::size_t collected = 0;
    for ( std::size_t examined = 0;
          examined < 2 * e && collected < ( e + 1 ) / 2 && it != map.end(); ++examined, ++it ) {
        if ( MatchesMasked( it->first, maskedStart ) ) {
            result.emplace_back( it->first, 0 );
            ++collected;
        }
    }
    KORVEL_LOG( 80, "Copied " << result.size() << " addresses." );
    return result;
}

AddressVector NetworkConfig::GetCopyOfAddressVector2( ClientAddress const& a, unsigned w ) const {
    std::size_t m = 0;
    {
        ReadLock lock = LockForReading( *m_addressLock );
        m = m_current.list.size();
    }
    std::size_t const e = std::min<std::size_t>( w, m );
    ClientAddress const maskedStart = MaskedStart( a );

    ReadLock lock = LockForReading( *m_addressLock );
    KORVEL_LOG( 80, "Config(2) Locked, get copy of " << e << " addresses" );
    AddressVector const& list = m_current.list;
    AddressVector result;
    std::size_t const p = static_cast<std::size_t>(
        std::lower_bound( list.begin(), list.end(), AddressPair( a, 0 ) ) - list.begin() );
    bool const pastEnd = p == list.size();
    if ( !pastEnd && p == 0 ) {
        result.emplace_back( a, 0 );
        KORVEL_LOG( 80, "Copied(2) " << result.size() << " addresses." );
        return result;
    }

    std::vector<ClientAddress> before;
    if ( !pastEnd && e / 2 >= 1 ) {
        for ( std::size_t i = p, examined = 0; i > 0 && examined < e && before.size() < e / 2;
              ++examined ) {
            --i;
            if ( MatchesMasked( list[i].first, maskedStart ) ) {
                before.push_back( list[i].first );
            }
        }
    }
    result.reserve( before.size() + 1 + ( e + 1 ) / 2 );
    for ( auto it = before.rbegin(); it != before.rend(); ++it ) {
        result.emplace_back( *it, 0 );
    }
    result.emplace_back( a, 0 );

    std::size_t i = pastEnd ? 0 : p;
    if ( i < list.size() && list[i].first == a ) {
        ++i;
    }
    std::size_t collected = 0;
    for ( std::size_t examined = 0; examined < e && collected < ( e + 1 ) / 2 && i < list.size();
          ++examined, ++i ) {
        if ( MatchesMasked( list[i].first, maskedStart ) ) {
            result.emplace_back( list[i].first, 0 );
            ++collected;
        }
    }
    KORVEL_LOG( 80, "Copied(2) " << result.size() << " addresses." );
    return result;
}
