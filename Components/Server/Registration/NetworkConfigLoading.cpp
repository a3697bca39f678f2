// NetworkConfigLoading.cpp - the periodic rebuild of the agents' ring, the registration tunables
// and the estimated agent count from the status cache and the global settings.

#include <algorithm>
#include <cmath>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Messages/TimeCodecs.h"
#include "Network/Network.h"
#include "Network/SocketAddress.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "SOAP/Caches/SOAPSystemStatusCache.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr double kSecondsPerMinute = 60.0;

void StoreNumericSetting( SettingsCache& settings, std::string const& name, double value ) {
    settings.SetSetting( SystemSetting::NumericSetting( name, value, Potential<double>() ), 0, true );
}

TimeDifference ReadMinutes( SettingsCache& settings, std::string const& name, unsigned otherwise ) {
    return settings.GetTimeDifferenceSettingValue( name, otherwise,
                                                   TimeDifference( kSecondsPerMinute ) );
}

// A whole number of minutes (or seconds) as 32 bits, saturated rather than wrapped.
unsigned WholeUnits( double value ) {
    return Nearby<unsigned>( std::floor( value ) );
}

// What a kept status record contributes to the ring and the counters.
struct KeptClient {
    ClientAddress address;
    AbsoluteTime lastRegistration;
    unsigned protocolVersion;
    unsigned registrationCount;
    unsigned computerId;
    unsigned buildNumber;
};

// Orders the pairs by key and keeps, of equal keys, the one appended last.
template <typename Index>
void SortUniqueKeepingLast( Index& index ) {
    std::vector<typename Index::value_type> items = index.items();
    std::stable_sort( items.begin(), items.end(), index.compare() );
    std::vector<typename Index::value_type> kept;
    kept.reserve( items.size() );
    for ( std::size_t i = 0; i < items.size(); ++i ) {
        bool const lastOfRun = i + 1 == items.size() || index.compare()( items[i], items[i + 1] );
        if ( lastOfRun ) {
            kept.push_back( items[i] );
        }
    }
    index.assign( std::move( kept ) );
}

}  // namespace

void SQLNetConfig::SetSystemStatusCache( SOAPSystemStatusCache* cache ) {
    MutexLock const lock = LockMutex( *m_stateMutex );
    m_statusCache = cache;
}

void SQLNetConfig::SetFirstRegistrationTimeForTesting( AbsoluteTime time ) {
    MutexLock const lock = LockMutex( *m_stateMutex );
    m_firstRegistrationTime = time;
}

void SQLNetConfig::RunLoadConfig( StopInterface& stop ) {
    try {
        DoLoadConfig( stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "DoLoadConfig threw exception: " << WhatOfCaughtException() );
    }
}

void SQLNetConfig::DoLoadConfig( StopInterface& stop ) {
    SOAPSystemStatusCache* statusCache = nullptr;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        statusCache = m_statusCache;
    }
    if ( stop.IsStopped() || statusCache == nullptr ) {
        return;
    }
    bool const firstLoad = m_configLoaded.load() == 0;

    SettingsCache& settings = GetGlobalSettingsCache();
    settings.Refresh();
    TimeDifference maxAge = ReadMinutes( settings, "max_registration_age", 10 );
    unsigned const perSecond = settings.GetUInt32SettingValue( "registrations_per_second", 10 );
    TimeDifference const ageOffset = ReadMinutes( settings, "registration_age_offset", 2 );
    TimeDifference interval = ReadMinutes( settings, "RegistrationIntervalMinutes", 2 );
    if ( interval < TimeDifference( kSecondsPerMinute ) ) {
        interval = TimeDifference( kSecondsPerMinute );
    }
    m_stringRetryExpirationMinutes.exchange(
        settings.GetUInt32SettingValue( "string_retry_expiration_minutes", 10 ) );
    m_defaultClientBuildVersion.exchange(
        settings.GetUInt32SettingValue( "default_client_build_version", 1579 ) );
    m_manualGroupFullSyncSeconds.exchange(
        settings.GetUInt32SettingValue( "manual_group_full_sync_seconds", 3600 ) );
    m_includeTempSensorsInServerHash.exchange(
        settings.GetUInt32SettingValue( "include_temp_sensors_in_server_hash_message", 0 ) );

    unsigned highest = 10;
    if ( !settings.ExistsSetting( "highest_node_count", true, true ) ) {
        StoreNumericSetting( settings, "highest_node_count", 10 );
    } else {
        highest = settings.GetUInt32SettingValue( "highest_node_count", 10 );
    }
    if ( m_networkConfig.GetGlobalNodeCount() > highest ) {
        highest = m_networkConfig.GetGlobalNodeCount();
        StoreNumericSetting( settings, "highest_node_count", highest );
    }

    AbsoluteTime const now = m_clock.Now();
    AbsoluteTime firstRegistration;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        firstRegistration = m_firstRegistrationTime;
    }
    if ( stop.IsStopped() ) {
        return;
    }

    TimeDifference listAge;
    unsigned addressCount = 0;
    unsigned tolerance = 0;
    unsigned hubIdMaxAge = 0;
    try {
        if ( perSecond != 0 && highest > 1 && firstRegistration.Seconds() != 0 &&
             now - firstRegistration > interval ) {
            // In 64 bits: 60 x R does not wrap for any R.
            std::uint64_t minutes = highest / ( std::uint64_t( 60 ) * perSecond );
            if ( interval.Seconds() > 90 &&
                 interval.Seconds() - 90 > double( minutes ) * kSecondsPerMinute ) {
                minutes = WholeUnits( ( std::floor( interval.Seconds() ) - 30 ) / kSecondsPerMinute );
            }
            unsigned const newMinutes =
                minutes == 0 ? 1 : static_cast<unsigned>( std::min<std::uint64_t>( minutes, 0xFFFFFFFFu ) );
            if ( TimeDifference( newMinutes * kSecondsPerMinute ) != interval ) {
                StoreNumericSetting( settings, "RegistrationIntervalMinutes", newMinutes );
                interval = TimeDifference( newMinutes * kSecondsPerMinute );
            }
            unsigned const ageMinutes = WholeUnits(
                ( ( interval.Seconds() + kSecondsPerMinute ) / 2 + interval.Seconds() +
                  ageOffset.Seconds() ) /
                kSecondsPerMinute );
            if ( TimeDifference( ageMinutes * kSecondsPerMinute ) != maxAge ) {
                StoreNumericSetting( settings, "max_registration_age", ageMinutes );
                maxAge = TimeDifference( ageMinutes * kSecondsPerMinute );
            }
        }
        StoreNumericSetting( settings, "estimated_node_count", GetEstimatedTotal() );
        unsigned const ageFactor = settings.GetUInt32SettingValue( "address_list_age_factor", 0 );
        listAge = ageFactor != 0 ? TimeDifference( ageFactor * maxAge.Seconds() )
                                 : ReadMinutes( settings, "address_list_age_offset", 0 );
        addressCount = settings.GetUInt32SettingValue( "registration_address_count", 20 );
        tolerance = settings.GetUInt32SettingValue( "computer_id_collision_tolerance", 5 );
        hubIdMaxAge = settings.GetUInt32SettingValue( "hub_id_max_age", 600 );
    } catch ( ... ) {
        KORVEL_LOG( 0, "SQLNetConfig: error loading netconfig: " << WhatOfCaughtException() );
        throw;
    }
    if ( stop.IsStopped() ) {
        return;
    }

    std::vector<KeptClient> kept;
    {
        std::vector<ClientStatus> const records = statusCache->GetClientStatusVector( 30 );
        kept.reserve( records.size() );
        for ( ClientStatus const& record : records ) {
            if ( stop.IsStopped() ) {
                return;
            }
            if ( record.serverKeyCrc != m_serverKeyCrc ) {
                continue;
            }
            kept.push_back( KeptClient{
                ClientAddress( m_network.IP6ToSocketAddress( record.address ),
                               m_network.IP6ToSocketAddress( record.natAddress ) ),
                record.lastRegistration, record.protocolVersion, record.registrationCount,
                record.computerId, record.buildNumber } );
        }
    }

    m_computerIdCollisionTolerance.exchange( tolerance );
    m_networkConfig.SetHubIDMaxAgeInSeconds( hubIdMaxAge );
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_registrationAddressCount = addressCount;
    }
    // Hub change lists are otherwise pruned only when hubs ask; a server without hubs would keep
    // every agent it ever saw.
    m_networkConfig.PruneHubChanges( now );
    if ( stop.IsStopped() ) {
        return;
    }

    AbsoluteTime const base = StartOfGregorianYear( 2010 );
    AbsoluteTime const handedBefore = base + TimeDifference( m_lastOldClientTime.load() );
    AbsoluteTime newest = handedBefore;
    unsigned count = 0;
    RegistrationIndex ids;
    std::vector<unsigned> counters;
    SortedVector<unsigned> counted;
    TimeDifference const oldAge = maxAge + listAge;
    try {
        m_networkConfig.ClearPendingAddresses();
        for ( KeptClient const& client : kept ) {
            if ( stop.IsStopped() ) {
                return;
            }
            ClientAddress address = client.address;
            if ( m_networkConfig.IsIsolatedAddress( address ) ) {
                SocketAddress first = address.Address();
                SetAddressPort( first, 0 );
                address = ClientAddress( first, address.NATAddress() );
            }
            TimeDifference const age = now - client.lastRegistration;
            if ( !( age < oldAge ) || client.protocolVersion != TheMinClientVersion() ) {
                if ( client.protocolVersion != 0 && client.lastRegistration > handedBefore ) {
                    newest = std::max( newest, client.lastRegistration );
                    m_networkConfig.AddOldClient( address, now );
                }
            } else {
                if ( age < maxAge ) {
                    ++count;
                    counted.push_back( client.computerId );
                }
                m_networkConfig.AddPendingAddressPair( AddressPair( address, 0 ), 0,
                                                       client.lastRegistration );
            }
            if ( firstLoad && ( client.buildNumber < 6000 || client.buildNumber > 6999 ) &&
                 client.registrationCount != 0 && client.computerId != 0 ) {
                ids.push_back( std::make_pair( client.computerId, unsigned( counters.size() ) ) );
                counters.push_back( client.registrationCount );
            }
        }
        m_networkConfig.EndAddingPendingAddresses();
    } catch ( ... ) {
        KORVEL_LOG( 0, "SQLNetConfig: error loading netconfig: " << WhatOfCaughtException() );
        throw;
    }
    m_lastOldClientTime.exchange( WholeUnits( ( newest - base ).Seconds() ) );
    m_networkConfig.SwapPendingAddresses();
    m_networkConfig.SetGlobalNodeCount( count );
    SetEstimatedTotal( count );
    m_estimatedNodeCount.exchange( count );
    counted.sort_unique();

    if ( firstLoad ) {
        std::size_t const before = ids.size();
        SortUniqueKeepingLast( ids );
        if ( ids.size() < before ) {
            KORVEL_LOG( 40, "SQLNetConfig: loading netconfig: idToRegIndex contained dupe ids, oldsize="
                                << before << " newSize=" << ids.size() );
        }
        KORVEL_LOG( 40, "CID_INFO: DoLoadConfig swap" );
    }
    {
        WriteLock const lock = LockForWriting( *m_registrationLock );
        if ( firstLoad ) {
            idToRegIndex.swap( ids );
            m_regCountVector.swap( counters );
        }
        m_countedComputerIds.swap( counted );
    }
    m_configLoaded.store( 1 );
}
