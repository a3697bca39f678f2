// PerSensorStringCacheUpkeep.cpp - a string cache's flush and swap of its pending lists, loading
// on demand, the timed save, clean and idle unload of its refresh, and unloading.

#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <ostream>
#include <unordered_set>

#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Strings/StringData.h"

namespace {

// Takes a list's elements (newest first) into owning pointers.
template <typename T>
std::vector<std::unique_ptr<T>> Drain( UnixInterlockedListOfPtrs<T>& list ) {
    std::vector<std::unique_ptr<T>> owned;
    for ( T* element : list.Flush() ) {
        owned.emplace_back( element );
    }
    return owned;
}

}  // namespace

void PerSensorStringCache::BackAddGenericError( StringMap& map,
                                                std::uint32_t hash,
                                                std::set<StringData*>& replaced ) {
    StringData* const error = m_sensorErrorData.get();
    StringData* const previous = map.InsertOrAssign( hash, error );
    if ( previous != nullptr && previous != error ) {
        replaced.insert( previous );
    }
    if ( hash < error->GetHash() ) {
        error->SetHash( hash );
    }
    error->SetLastUsedMinute( GetNowMinute( true ) );
}

void PerSensorStringCache::BackAddFilePathError( StringMap& map,
                                                 HashPair const& alias,
                                                 std::set<StringData*>& replaced ) {
    StringData* const record = map.Find( alias.first );
    if ( record == nullptr ) {
        return;
    }
    record->SetLastUsedMinute( GetNowMinute( true ) );
    if ( alias.second < record->GetHash() ) {
        record->SetHash( alias.second );
    }
    StringData* const previous = map.InsertOrAssign( alias.second, record );
    // The "Sensor Error" record stays with the cache however many of its keys are re-pointed.
    if ( previous != nullptr && previous != record && previous != m_sensorErrorData.get() ) {
        replaced.insert( previous );
    }
}

void PerSensorStringCache::DoFlushAndSwap() {
    if ( m_closed.load() != 0 || m_refreshing.load() != 0 ) {
        return;
    }
    MutexLock const refresh = LockMutex( *m_refreshMutex );
    auto genericErrors = Drain( *m_pendingGenericErrors );
    auto aliases = Drain( *m_pendingAliases );
    auto rows = Drain( *m_pendingRows );
    m_pendingRowBytes.store( 0 );
    auto records = Drain( *m_pendingRecords );
    m_pendingRecordBytes.store( 0 );

    if ( genericErrors.empty() && aliases.empty() && rows.empty() && records.empty() ) {
        if ( m_loaded.load() != 0 ) {
            KORVEL_LOG( 90, "PerSensorStringCache::DoFlushAndSwap() " << m_whatHash
                                                                      << " - No Changes" << std::endl );
        }
        if ( m_loadPending.load() != 0 ) {
            m_loaded.store( 1 );
            m_loadPending.store( 0 );
        }
        return;
    }
    KORVEL_LOG( 40, "PerSensorStringCache::DoFlushAndSwap() " << m_whatHash << " - Start"
                                                              << std::endl );
    double const start = m_clock.NowMonotonic().Seconds();
    try {
        StringMap copy;
        {
            ReadLock const lock = LockForReading( *m_stringsLock );
            copy = m_strings;
        }
        // Records made or taken in this flush: owned here until the copy goes live.
        std::vector<std::unique_ptr<StringData>> added;
        std::uint64_t addedBytes = 0;
        std::set<StringData*> replaced;

        for ( auto const& error : genericErrors ) {
            BackAddGenericError( copy, error->first, replaced );
        }
        for ( auto& record : records ) {
            std::uint32_t const hash = record->GetHash();
            if ( StringData const* const held = copy.Find( hash ) ) {
                RaiseMinute( m_newestUsedMinute,
                             std::max( held->GetLastUsedMinute(), record->GetLastUsedMinute() ) );
                continue;  // a copy of a record held already; freed with the batch
            }
            copy.InsertOrAssign( hash, record.get() );
            addedBytes += record->GetSize();
            RaiseMinute( m_newestUsedMinute, record->GetLastUsedMinute() );
            added.push_back( std::move( record ) );
        }
        std::uint32_t const now = GetNowMinute( true );
        for ( auto const& row : rows ) {
            if ( StringData* const held = copy.Find( row->how ) ) {
                held->SetHash( std::min( held->GetHash(), row->how ) );
                held->SetLastUsedMinute( now );
                continue;
            }
            auto record = std::make_unique<StringData>( row->text, row->how, row->isError, now );
            copy.InsertOrAssign( row->how, record.get() );
            addedBytes += record->GetSize();
            added.push_back( std::move( record ) );
        }
        for ( auto const& alias : aliases ) {
            BackAddFilePathError( copy, *alias, replaced );
        }

        // Records whose every key was re-pointed are unreachable once the copy goes live. One
        // pass over the copy against the few candidates, without a set of every record.
        std::vector<StringData*> orphans;
        if ( !replaced.empty() ) {
            for ( auto const& entry : copy ) {
                replaced.erase( entry.value );
                if ( replaced.empty() ) {
                    break;
                }
            }
            for ( StringData* record : replaced ) {
                auto const mine = std::find_if( added.begin(), added.end(),
                                                [&]( auto const& a ) { return a.get() == record; } );
                if ( mine != added.end() ) {
                    addedBytes -= record->GetSize();
                    added.erase( mine );
                } else {
                    orphans.push_back( record );
                }
            }
        }
        {
            WriteLock const lock = LockForWriting( *m_stringsLock );
            m_strings.Swap( copy );
            m_stringCount.store( SaturatedCountOf( m_strings.Size() ) );
            m_dirty.store( 1 );
        }
        for ( auto& record : added ) {
            record.release();
        }
        m_loadedBytes.fetch_add( addedBytes );
        for ( StringData* orphan : orphans ) {
            m_loadedBytes.fetch_sub( std::min( m_loadedBytes.load(), orphan->GetSize() ) );
            delete orphan;
        }
        ForgetArrivedMissingStrings();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unexpected exception while updating string cache: whatHash = "
                           << m_whatHash << " DiagnosticMessage=" << WhatOfCaughtException()
                           << std::endl );
    }
    double const milliseconds = ( m_clock.NowMonotonic().Seconds() - start ) * 1000.0;
    std::uint32_t const duration = std::max<std::uint32_t>( 1, Nearby<std::uint32_t>( milliseconds ) );
    m_flushDurationMs.store( duration );
    KORVEL_LOG( 40, "PerSensorStringCache::DoFlushAndSwap() " << m_whatHash << " - Duration: "
                                                              << duration << "ms" << std::endl );
    if ( m_loadPending.load() != 0 ) {
        m_loaded.store( 1 );
        m_loadPending.store( 0 );
    }
}

void PerSensorStringCache::LoadIfNeeded() {
    if ( m_closed.load() != 0 || m_loaded.load() != 0 || m_loadPending.load() != 0 ) {
        return;
    }
    std::uint32_t const maxTotal = m_maxTotalStrings.load();
    std::uint32_t const maxTotalMB = m_maxTotalStringMB.load();
    if ( ( maxTotal != 0 && m_totalStrings.load() > maxTotal ) ||
         ( maxTotalMB != 0 && m_totalStringMB.load() > maxTotalMB ) ) {
        return;
    }
    struct stat status {};
    if ( !m_filePath.empty() && ::lstat( m_filePath.c_str(), &status ) == 0 ) {
        try {
            LoadFromFile();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to load from File: path=" << m_filePath << " - "
                                                             << WhatOfCaughtException() << std::endl );
        }
    }
    m_loadPending.store( 1 );
    DoFlushAndSwap();
}

void PerSensorStringCache::DeleteStringsFromBuffer() {
    StringMap removed;
    {
        WriteLock const lock = LockForWriting( *m_stringsLock );
        m_strings.Swap( removed );
        m_stringCount.store( 0 );
    }
    std::unordered_set<StringData*> distinct;
    for ( auto const& entry : removed ) {
        if ( entry.value != m_sensorErrorData.get() ) {
            distinct.insert( entry.value );
        }
    }
    for ( StringData* record : distinct ) {
        delete record;
    }
}

void PerSensorStringCache::Unload() {
    try {
        KORVEL_LOG( 20, "PerSensorStringCache performing string cache unload on " << m_whatHash
                                                                                  << std::endl );
        m_closed.store( 1 );
        DeleteStringsFromBuffer();
        KORVEL_LOG( 20, "PerSensorStringCache done performing string cache unload on "
                            << m_whatHash << std::endl );
    } catch ( ... ) {
    }
    m_loaded.store( 0 );
    m_loadRequested.store( 0 );
    m_loadPending.store( 0 );
    m_dirty.store( 0 );
    m_loadedBytes.store( 0 );
    m_fileStringCount.store( 0 );
    m_cleanRequested.store( 0 );
    m_newestUsedMinute.store( 0 );
    m_closed.store( 0 );
    m_lastUnloadMinute.store( GetNowMinute( false ) );
    try {
        LoadCountFromFile();
    } catch ( ... ) {
    }
}

std::uint32_t PerSensorStringCache::CalculateCleaningTime() {
    std::uint32_t const percentage = m_cleanPercentage.load();
    if ( percentage == 0 ) {
        return 0;
    }
    std::vector<std::uint32_t> minutes;
    std::uint64_t target = 0;
    {
        ReadLock const lock = LockForReading( *m_stringsLock );
        target = std::uint64_t( m_stringCount.load() ) * percentage / 100;
        if ( target == 0 ) {
            return 0;
        }
        minutes.reserve( m_strings.Size() );
        for ( auto const& entry : m_strings ) {
            if ( entry.key != 0 ) {
                minutes.push_back( entry.value->GetLastUsedMinute() );
            }
        }
    }
    if ( minutes.empty() ) {
        return 0;
    }
    // The smallest minute by which the keys used up to it reach the target; the newest minute
    // when there are fewer keys than that.
    std::size_t const nth = static_cast<std::size_t>( std::min<std::uint64_t>( target, minutes.size() ) ) - 1;
    std::nth_element( minutes.begin(), minutes.begin() + static_cast<std::ptrdiff_t>( nth ),
                      minutes.end() );
    return minutes[nth];
}

void PerSensorStringCache::DoRefresh() {
    if ( m_closed.load() != 0 ) {
        return;
    }
    // Set before the mutex, so that the flush job skips this cache instead of waiting.
    m_refreshing.store( 1 );
    bool flush = false;
    try {
        MutexLock const lock = LockMutex( *m_refreshMutex );
        if ( m_loadRequested.load() != 0 || m_dirty.load() != 0 ) {
            m_loadRequested.store( 0 );
            LoadIfNeeded();
            flush = true;
        }
        if ( m_loadPending.load() == 0 ) {
            std::uint32_t const seconds = SecondsSinceCreation();
            if ( m_cleanRequested.load() != 0 ) {
                if ( seconds - m_lastCleanTime.load() > m_minCleanInterval.load() ) {
                    m_cleanRequested.store( 0 );
                    m_lastCleanTime.store( seconds );
                    std::uint32_t const maxStrings = m_maxStrings.load();
                    std::uint32_t const count = m_stringCount.load();
                    if ( maxStrings != 0 && count > maxStrings / 2 ) {
                        m_dirty.store( 1 );
                    }
                    SaveIfDirty( maxStrings != 0 && count > maxStrings / 100 ? CalculateCleaningTime()
                                                                             : 0 );
                    m_lastWriteTime.store( seconds );
                    Unload();
                }
            } else {
                if ( m_dirty.load() != 0 &&
                     seconds - m_lastWriteTime.load() > m_minWriteInterval.load() ) {
                    m_lastWriteTime.store( seconds );
                    SaveIfDirty( 0 );
                }
                std::uint32_t const idle = m_unloadAfterIdleSeconds.load();
                AbsoluteTime const lastUse =
                    StartOfGregorianYear( 2000 ) + TimeDifference( 60.0 * m_newestUsedMinute.load() );
                if ( idle != 0 && ( m_clock.Now() - lastUse ).Seconds() > idle &&
                     m_stringCount.load() != 0 ) {
                    // An idle time shorter than the write interval would otherwise drop texts
                    // merged since the last save.
                    if ( m_dirty.load() != 0 ) {
                        m_lastWriteTime.store( seconds );
                        SaveIfDirty( 0 );
                    }
                    Unload();
                }
            }
        }
    } catch ( ... ) {
        m_refreshing.store( 0 );
        throw;
    }
    m_refreshing.store( 0 );
    if ( flush ) {
        DoFlushAndSwap();
    }
}
