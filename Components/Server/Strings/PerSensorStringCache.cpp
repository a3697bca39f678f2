// PerSensorStringCache.cpp - one sensor's answer texts: construction, settings, the minute clock,
// intake onto the pending lists, the string file and the caps.

#include "Server/Strings/PerSensorStringCache.h"

#include <sys/stat.h>

#include <cerrno>
#include <limits>
#include <ostream>

#include "Client/Questions/HashedString.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SensorNameData.h"
#include "Server/Strings/StringData.h"
#include "Server/Strings/StringFile.h"

namespace {

std::uint32_t RoundedMB( std::uint64_t bytes ) {
    return Narrow<std::uint32_t>( ( bytes + 524288 ) / 1048576 );
}

}  // namespace

std::string const PerSensorStringCache::s_noResultsString = "[no results]";
std::string const PerSensorStringCache::s_tooManyResultsString = "[too many results]";
std::string const PerSensorStringCache::s_cruString = "[current result unavailable]";
std::string const PerSensorStringCache::s_verifiedString = "Verified";
std::string const PerSensorStringCache::s_rcuString = "[results currently unavailable]";

PerSensorStringCache::PerSensorStringCache( ThreadModel& threadModel,
                                            std::string const& directory,
                                            Clock& clock,
                                            unsigned whatHash )
    : m_clock( clock ),
      m_whatHash( whatHash ),
      m_directory( directory ),
      m_filePath( directory.empty() ? std::string() : StringFilePath( directory, whatHash ) ),
      m_createdTime( clock.Now() ),
      m_stringsLock( threadModel.NewReadWriteLock() ),
      m_splitCacheLock( threadModel.NewReadWriteLock() ),
      m_refreshMutex( threadModel.NewMutex( true ) ),
      m_pendingRecords( std::make_unique<UnixInterlockedListOfPtrs<StringData>>() ),
      m_pendingRows( std::make_unique<UnixInterlockedListOfPtrs<StringRow>>() ),
      m_pendingAliases( std::make_unique<UnixInterlockedListOfPtrs<HashPair>>() ),
      m_pendingGenericErrors( std::make_unique<UnixInterlockedListOfPtrs<HashPair>>() ),
      m_missingMutex( threadModel.NewMutex( false ) ),
      m_collisionMutex( threadModel.NewMutex( false ) ) {
    if ( !m_directory.empty() ) {
        // The folder alone, mode 0750, inside the server's folder: missing parents mean a wrong
        // path, which the file operations then report, rather than folders made as root anywhere.
        ::mkdir( m_directory.c_str(), 0750 );
    }
    m_sensorErrorData =
        std::make_unique<StringData>( "Sensor Error", 0xFFFFFFFF, true, GetNowMinute( true ) );
    m_loadedBytes.store( m_sensorErrorData->GetSize() );
    if ( m_filePath.empty() ) {
        // Nothing to load: the cache holds whatever it is given.
        m_loaded.store( 1 );
    } else {
        try {
            LoadCountFromFile();
        } catch ( ... ) {
        }
    }
}

PerSensorStringCache::~PerSensorStringCache() {
    m_closed.store( 1 );
    try {
        MutexLock const lock = LockMutex( *m_refreshMutex );
        DeleteStringsFromBuffer();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught Exception destroying PerSensorStringCache: "
                           << WhatOfCaughtException() << std::endl );
    }
}

std::unique_ptr<PerSensorStringCache> NewPerSensorStringCache( ThreadModel& threadModel,
                                                               std::string const& directory,
                                                               Clock& clock,
                                                               unsigned whatHash ) {
    return std::make_unique<PerSensorStringCache>( threadModel, directory, clock, whatHash );
}

// Settings and the minute clock.

void PerSensorStringCache::SetSettings( unsigned minWriteInterval,
                                        unsigned minCleanInterval,
                                        bool preload,
                                        unsigned maxStrings,
                                        unsigned cleanPercentage,
                                        bool cleanRequested,
                                        unsigned unloadAfterIdleSeconds,
                                        unsigned collisionCheckThreshold,
                                        bool collisionDetectionEnabled,
                                        SensorNameData const& sensor ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    m_minWriteInterval.store( minWriteInterval );
    m_minCleanInterval.store( minCleanInterval );
    if ( preload && m_loaded.load() == 0 ) {
        m_loadRequested.store( 1 );
    }
    m_maxStrings.store( maxStrings );
    m_cleanPercentage.store( cleanPercentage );
    if ( cleanRequested ) {
        m_cleanRequested.store( 1 );
    }
    m_unloadAfterIdleSeconds.store( unloadAfterIdleSeconds );
    m_collisionCheckThreshold.store( collisionCheckThreshold );
    m_collisionDetectionEnabled.store( collisionDetectionEnabled ? 1 : 0 );
    std::uint32_t unset = 0;
    if ( m_sensorNameState.compare_exchange_strong( unset, 1 ) ) {
        m_sensorName = sensor.name;
        m_sensorNameState.store( 2 );
    }
    m_ignoreCase.store( sensor.ignore_case_flag ? 1 : 0 );
    if ( !IsGlobalSettingsCacheSet() ) {
        return;
    }
    try {
        SettingsCache& settings = GetGlobalSettingsCache();
        std::string const what = std::to_string( m_whatHash );
        m_initialCollisionPause.store(
            settings.GetUInt32SettingValue( "initial_hash_collision_pause_interval", 30 ) );
        m_minCollisionRetry.store(
            settings.GetUInt32SettingValue( "min_hash_collision_retry_interval", 600 ) );
        m_maxCollisionRetry.store(
            settings.GetUInt32SettingValue( "max_hash_collision_retry_interval", 86400 ) );
        m_forceCollisionCheckOn.store(
            settings.GetUInt32SettingValue( "force_collision_check_on_" + what, 0 ) );
        m_forceCollisionCheckOff.store(
            settings.GetUInt32SettingValue( "force_collision_check_off_" + what, 0 ) );
    } catch ( ... ) {
        KORVEL_LOG( 20, "Error setting hash collision settings: " << WhatOfCaughtException()
                                                                  << std::endl );
    }
}

void PerSensorStringCache::SetStringTotals( unsigned totalStrings,
                                            unsigned totalStringMB,
                                            unsigned maxTotalStrings,
                                            unsigned maxTotalStringMB ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    m_totalStrings.store( totalStrings );
    m_totalStringMB.store( totalStringMB );
    m_maxTotalStrings.store( maxTotalStrings );
    m_maxTotalStringMB.store( maxTotalStringMB );
    m_maxStringMB.store( maxTotalStringMB );
}

std::uint32_t PerSensorStringCache::GetNowMinute( bool update ) {
    double const minutes = ( m_clock.Now() - StartOfGregorianYear( 2000 ) ).Seconds() / 60.0;
    std::uint32_t const minute = Nearby<std::uint32_t>( minutes );
    if ( update ) {
        RaiseMinute( m_newestUsedMinute, minute );
    }
    return minute;
}

bool PerSensorStringCache::HasReportedInLast( unsigned minutes ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    std::uint32_t const since = GetNowMinute( false ) - minutes;
    return m_newestUsedMinute.load() >= since;
}

void PerSensorStringCache::RaiseMinute( std::atomic<std::uint32_t>& minute, std::uint32_t candidate ) {
    std::uint32_t current = minute.load();
    while ( candidate > current && !minute.compare_exchange_weak( current, candidate ) ) {
    }
}

std::uint32_t PerSensorStringCache::SaturatedCountOf( std::uint64_t count ) {
    return count > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>( count );
}

unsigned PerSensorStringCache::SecondsSinceCreation() {
    return Nearby<std::uint32_t>( ( m_clock.Now() - m_createdTime ).Seconds() );
}

PerSensorStringCache::Settings PerSensorStringCache::GetSettingsForTesting() const {
    Settings settings;
    settings.minWriteInterval = m_minWriteInterval.load();
    settings.minCleanInterval = m_minCleanInterval.load();
    settings.loadRequest = m_loadRequested.load() != 0;
    settings.maxStrings = m_maxStrings.load();
    settings.cleanPercentage = m_cleanPercentage.load();
    settings.overCap = m_cleanRequested.load() != 0;
    settings.unloadAfterIdleSeconds = m_unloadAfterIdleSeconds.load();
    settings.collisionCheckThreshold = m_collisionCheckThreshold.load();
    settings.collisionDetection = m_collisionDetectionEnabled.load() != 0;
    if ( m_sensorNameState.load() == 2 ) {
        settings.name = m_sensorName;
    }
    return settings;
}

// Special answers and hashes.

bool PerSensorStringCache::IsSpecialString( unsigned hash ) {
    return hash <= QueryMessage::ActionStatusVerifiedHash || hash == QueryMessage::NoResultsStringHash;
}

std::string const& PerSensorStringCache::GetSpecialString( unsigned hash ) {
    switch ( hash ) {
    case QueryMessage::TooManyResultsHash:
        return s_tooManyResultsString;
    case QueryMessage::StaleSensorHash:
        return s_cruString;
    case QueryMessage::ActionStatusVerifiedHash:
        return s_verifiedString;
    default:
        return s_noResultsString;
    }
}

std::string const& PerSensorStringCache::GetResultUnavailableString() {
    return s_rcuString;
}

bool PerSensorStringCache::IsValidHash( unsigned hash, Text<UTF8> text ) {
    std::string_view const bytes( reinterpret_cast<char const*>( text.begin() ), text.size() );
    return HashedString::ValidateHash( hash, bytes, m_ignoreCase.load() != 0 );
}

StringData* PerSensorStringCache::Find( unsigned hash ) const {
    return m_strings.Find( hash );
}

StringData* PerSensorStringCache::FindUsed( unsigned hash ) {
    StringData* const record = Find( hash );
    if ( record != nullptr ) {
        record->SetLastUsedMinute( GetNowMinute( true ) );
    }
    return record;
}

bool PerSensorStringCache::HasHash( unsigned hash ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    ReadLock const lock = LockForReading( *m_stringsLock );
    return FindUsed( hash ) != nullptr;
}

// Intake.

void PerSensorStringCache::QueueRow( StringRow const& row ) {
    std::uint32_t const bytes = Narrow<std::uint32_t>( row.text.size() + 24 );
    m_pendingRowBytes.fetch_add( bytes );
    m_pendingRows->Push( Owned<StringRow*, DisposeByDeleting>( new StringRow( row ) ) );
}

void PerSensorStringCache::QueueAlias( std::uint32_t recordHash, std::uint32_t aliasHash ) {
    m_pendingAliases->Push(
        Owned<HashPair*, DisposeByDeleting>( new HashPair{ recordHash, aliasHash } ) );
}

void PerSensorStringCache::AddString( StringRow& row ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    std::uint64_t const total = std::uint64_t( m_stringCount.load() ) + m_pendingRows->Count() +
                                m_pendingRecords->Count();
    std::uint32_t const maxStrings = m_maxStrings.load();
    std::uint32_t const cap = maxStrings != 0 ? maxStrings : m_defaultMaxStrings.load();
    if ( total > cap ) {
        KORVEL_LOG( 10, "String Message DROPPED!  PerSensor maxStrings exceeded: total="
                            << total << " max=" << cap << std::endl );
        m_droppedStrings.fetch_add( 1 );
        return;
    }
    std::uint32_t const maxMB = m_maxStringMB.load();
    if ( maxMB != 0 ) {
        std::uint32_t const mb = GetLoadedStringMB();
        if ( mb > maxMB ) {
            KORVEL_LOG( 10, "String Message DROPPED!  PerSensor maxStringMB exceeded: total="
                                << mb << " max=" << maxMB << std::endl );
            m_droppedStrings.fetch_add( 1 );
            return;
        }
    }
    QueueRow( row );
}

void PerSensorStringCache::AddFilePathError( StringRow& row, unsigned reportedHash ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    QueueRow( row );
    QueueAlias( row.how, reportedHash );
}

void PerSensorStringCache::AddFilePathError( unsigned recordHash, unsigned aliasHash ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    QueueAlias( recordHash, aliasHash );
}

void PerSensorStringCache::AddGenericError( unsigned hash, unsigned value ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    m_pendingGenericErrors->Push(
        Owned<HashPair*, DisposeByDeleting>( new HashPair{ hash, value } ) );
}

void PerSensorStringCache::AddStringDataPtr( StringData* record ) {
    Owned<StringData*, DisposeByDeleting> owned( record );
    if ( record == nullptr || m_closed.load() != 0 ) {
        return;
    }
    m_pendingRecordBytes.fetch_add( record->GetSize() );
    m_pendingRecords->Push( std::move( owned ) );
}

// Missing strings.

void PerSensorStringCache::NoticeMissingString( unsigned hash ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    if ( m_loaded.load() == 0 ) {
        // The string may be in the file: the next refresh loads it.
        m_loadRequested.store( 1 );
        return;
    }
    MutexLock const lock = LockMutex( *m_missingMutex );
    EventID const event{ m_whatHash, hash };
    if ( m_missingStrings.size() >= MaxMissingHashes && m_missingStrings.count( event ) == 0 ) {
        m_missingDropped.fetch_add( 1 );
        return;
    }
    KORVEL_LOG( 80, "Notice Missing String, Hash=" << hash << " What=" << m_whatHash << std::endl );
    m_missingStrings.insert( event );
}

void PerSensorStringCache::GetMissingStringHashes( std::vector<EventID>& missing ) {
    MutexLock const lock = LockMutex( *m_missingMutex );
    for ( EventID const& event : m_missingStrings ) {
        KORVEL_LOG( 80, "Get Missing String, Hash=" << event.valueHash << " What=" << m_whatHash
                                                    << std::endl );
        missing.push_back( event );
    }
}

void PerSensorStringCache::ForgetArrivedMissingStrings() {
    ReadLock const lock = LockForReading( *m_stringsLock );
    MutexLock const missing = LockMutex( *m_missingMutex );
    std::erase_if( m_missingStrings,
                   [this]( EventID const& event ) { return Find( event.valueHash ) != nullptr; } );
}

bool PerSensorStringCache::IsMissingStringHashesEmpty() {
    MutexLock const lock = LockMutex( *m_missingMutex );
    return m_missingStrings.empty();
}

// The string file.

void PerSensorStringCache::SaveIfDirty( unsigned minMinute ) {
    if ( m_closed.load() != 0 || m_dirty.load() == 0 || m_loaded.load() == 0 ||
         m_filePath.empty() ) {
        return;
    }
    m_dirty.store( 0 );
    std::vector<std::uint32_t> keys;
    {
        ReadLock const lock = LockForReading( *m_stringsLock );
        keys.reserve( m_strings.Size() );
        for ( auto const& entry : m_strings ) {
            keys.push_back( entry.key );
        }
    }
    std::string const tempPath = m_filePath + ".tmp";
    std::unique_ptr<StringFileWriter> writer;
    try {
        writer = std::make_unique<StringFileWriter>( m_filePath, keys.size() );
        for ( std::uint32_t const key : keys ) {
            ReadLock const lock = LockForReading( *m_stringsLock );
            StringData const* const record = Find( key );
            bool const keep = record != nullptr && key != 0 && record->GetLastUsedMinute() >= minMinute;
            writer->WriteEntry( keep ? key : 0, keep ? record : nullptr );
        }
        writer->Finish();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to save string file: path=" << tempPath << " - "
                                                           << WhatOfCaughtException() << std::endl );
        writer.reset();
        m_dirty.store( 1 );
        return;
    }
    try {
        writer->Commit();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to move tmp string file: tmppath=" << tempPath << " path="
                                                                  << m_filePath << " - "
                                                                  << WhatOfCaughtException()
                                                                  << std::endl );
    }
}

void PerSensorStringCache::LoadFromFile() {
    if ( m_filePath.empty() ) {
        return;
    }
    StringFileReader reader( m_filePath );
    m_newestUsedMinute.store( 0 );
    std::uint64_t const count = reader.ReadCount();
    for ( std::uint64_t i = 0; i < count; ++i ) {
        std::uint32_t const key = reader.ReadKey();
        if ( key == 0 ) {
            continue;
        }
        std::unique_ptr<StringData> record = reader.ReadRecord();
        if ( record->GetHash() != key ) {
            AddFilePathError( record->GetHash(), key );
        }
        AddStringDataPtr( record.release() );
    }
    reader.ReadTrailer();
    m_lastLoadMinute.store( GetNowMinute( false ) );
}

void PerSensorStringCache::LoadCountFromFile() {
    if ( m_filePath.empty() ) {
        return;
    }
    StringFileReader reader( m_filePath );
    m_fileStringCount.store( SaturatedCountOf( reader.ReadCount() ) );
}

// Figures.

unsigned PerSensorStringCache::GetLoadedStringCount() const {
    return SaturatedCountOf( std::uint64_t( m_stringCount.load() ) + m_pendingRows->Count() +
                           m_pendingRecords->Count() );
}

unsigned PerSensorStringCache::GetLoadedStringMB() const {
    return RoundedMB( m_loadedBytes.load() ) + RoundedMB( m_pendingRowBytes.load() ) +
           RoundedMB( m_pendingRecordBytes.load() );
}

std::uint64_t PerSensorStringCache::GetLoadedStringBytes() const {
    return m_loadedBytes.load() + m_pendingRowBytes.load() + m_pendingRecordBytes.load();
}

std::uint64_t PerSensorStringCache::GetStringSize() {
    ReadLock const lock = LockForReading( *m_stringsLock );
    ReadLock const split = LockForReading( *m_splitCacheLock );
    std::uint64_t size = 0;
    for ( auto const& entry : m_strings ) {
        size += entry.value->GetSize();
    }
    return size;
}
