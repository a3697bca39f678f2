// StringRetries.cpp - the missing answer strings asked of agents again in bounded batches, and
// the registration's request that carries the current batch.

#include <algorithm>
#include <cstdint>
#include <random>

#include "Foundation/LogStream.h"
#include "Messages/MessageIntents.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

// Each index i from 1 up swaps with one drawn uniformly from [0, i].
void Shuffle( std::vector<EventID>& pairs ) {
    Pseudorandomizer random;
    random.Reset( std::random_device()() );
    for ( std::size_t i = 1; i < pairs.size(); ++i ) {
        std::swap( pairs[i], pairs[random( static_cast<unsigned>( i + 1 ) )] );
    }
}

}  // namespace

// A stop seen at a check ends the run with what the steps before it left. The store is asked
// only when the pending list has run dry; each run hands out the last `limit` pending pairs.
void SQLNetConfig::DoLoadStringRetries( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    SettingsCache const& settings = GetGlobalSettingsCache();
    unsigned const interval = settings.GetUInt32SettingValue( "load_string_retries_interval", 10 );
    unsigned const initialTtl = settings.GetUInt32SettingValue( "string_retry_initial_ttl", 1000 );
    std::size_t const limit = std::min(
        settings.GetUInt32SettingValue( "string_retry_hash_limit", 1000 ), kMaxStringRetryBatch );
    // More hops than agents only make the request circle the ring.
    unsigned hops = static_cast<unsigned>(
        std::min<std::uint64_t>( initialTtl, std::uint64_t( m_estimatedNodeCount.load() ) + 1 ) );
    if ( hops == 0 ) {
        hops = 1;
    }
    if ( stop.IsStopped() ) {
        return;
    }
    m_loadStringRetriesInterval.Exchange( interval );

    bool pendingEmpty = false;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        pendingEmpty = m_pendingStringRetries.empty();
    }
    if ( pendingEmpty ) {
        std::vector<EventID> missing;
        m_stringHashes.GetMissingStringHashes( missing );
        Shuffle( missing );
        KORVEL_LOG( 40, "StringRetry: Loaded " << missing.size() << " needed string hashes." );
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_pendingStringRetries.insert( m_pendingStringRetries.end(), missing.begin(),
                                       missing.end() );
    } else {
        KORVEL_LOG( 40, "StringRetry: Continuing to ask existing missing strings." );
    }

    std::vector<EventID> batch;
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        if ( !m_pendingStringRetries.empty() ) {
            KORVEL_LOG( 40, "StringRetry: Remaining " << m_pendingStringRetries.size()
                                                      << " need to be requested, asking for up to "
                                                      << limit << " hashes." );
            if ( limit < m_pendingStringRetries.size() ) {
                auto const first = m_pendingStringRetries.end() - static_cast<std::ptrdiff_t>( limit );
                batch.assign( first, m_pendingStringRetries.end() );
                m_pendingStringRetries.erase( first, m_pendingStringRetries.end() );
            } else {
                batch.swap( m_pendingStringRetries );
            }
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_stringRetryTtl = hops;
        if ( !m_stringRetries.empty() || !batch.empty() ) {
            m_stringRetries.swap( batch );
            m_stringRetryGeneration.Increment();
        }
    }
    m_stringRetriesLoaded = 1;
}

bool SQLNetConfig::GetStringRetriesDirtyFlag() {
    return !m_stringHashes.IsMissingStringHashesEmpty();
}

bool SQLNetConfig::DoStringRetries( std::vector<EventID> const& retries,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop,
                                    std::string const& label ) {
    KORVEL_LOG( 80, label << ": Send StringRetries" );
    if ( m_stringRetriesLoaded.Get() == 0 ) {
        KORVEL_LOG( 80, label << ": Skipped sending StringRetries because not loaded." );
        return false;
    }
    if ( retries.empty() ) {
        return false;
    }
    try {
        StringRetryMessage message;
        message.first.reserve( retries.size() );
        for ( EventID const& event : retries ) {
            message.first.emplace_back( event, 0u );
        }
        message.ttl = m_stringRetryTtl.Get();
        KORVEL_LOG( 40, "Send Init StringRetryMessage " << message );
        RegistrationReply( m_messageSender, endpoint ).SendNow( IntendedForClientControl(), message );
    } catch ( ... ) {
        KORVEL_LOG( 0, label << ": Error sending string retry message: " << WhatOfCaughtException() );
        return false;
    }
    return stop != nullptr && stop->IsStopped();
}
