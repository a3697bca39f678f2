// PerSensorStringCacheLookups.cpp - a string cache's lookups for one computer, its column reads,
// its hash collisions and its diagnostics.

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <ostream>

#include "Client/Questions/FilterEvaluation.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringHelpers.h"
#include "Network/RecyclablePool.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Strings/StringData.h"

template <typename Read>
auto PerSensorStringCache::ReadRecord( unsigned hash, unsigned computerId, Read const& read ) {
    if ( m_closed.load() != 0 ) {
        throw HashNotFound();
    }
    for ( bool first = true;; first = false ) {
        {
            ReadLock const lock = LockForReading( *m_stringsLock );
            if ( StringData* const record = FindUsed( hash ) ) {
                if ( record->CannotResolveCollision( computerId ) ) {
                    NoticeHashCollision( hash, computerId );
                }
                return read( *record );
            }
        }
        if ( !first || m_loaded.load() != 0 ) {
            break;
        }
        LoadIfNeeded();
    }
    NoticeMissingString( hash );
    throw HashNotFound();
}

std::string PerSensorStringCache::GetStringFromHash( unsigned hash, unsigned computerId ) {
    return ReadRecord( hash, computerId,
                       [&]( StringData const& record ) { return record.GetString( computerId ); } );
}

std::string PerSensorStringCache::GetEscapedStringFromHash( unsigned hash, unsigned computerId ) {
    return ReadRecord( hash, computerId, [&]( StringData const& record ) {
        return record.GetEscapedString( computerId );
    } );
}

bool PerSensorStringCache::IsError( unsigned hash, unsigned computerId ) {
    return ReadRecord( hash, computerId, [&]( StringData const& record ) {
        return record.GetErrorFlag( computerId );
    } );
}

double PerSensorStringCache::GetDoubleFromString(
    unsigned hash,
    unsigned computerId,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    return ReadRecord( hash, computerId, [&]( StringData const& record ) {
        return convert( record.GetString( computerId ), flag );
    } );
}

bool PerSensorStringCache::StringPassesFilter( QueryMessage::FilterOperation const& filter,
                                               unsigned hash,
                                               unsigned computerId ) {
    return ReadRecord( hash, computerId, [&]( StringData const& record ) {
        return Passes( filter, record.GetString( computerId ) );
    } );
}

bool PerSensorStringCache::CompareStrings(
    unsigned hashA,
    unsigned computerIdA,
    unsigned hashB,
    unsigned computerIdB,
    std::function<bool( std::string const&, std::string const& )>& less ) {
    return less( GetStringFromHash( hashA, computerIdA ), GetStringFromHash( hashB, computerIdB ) );
}

// The column of the record for the computer, cut once per delimiter, mode and form: a missing
// cut is made under the split caches' write lock and counted in the plain form's bytes.
std::string PerSensorStringCache::ReadColumn( unsigned hash,
                                              unsigned computerId,
                                              std::string const& delimiter,
                                              unsigned index,
                                              bool ignoreCase,
                                              bool escaped ) {
    return ReadRecord( hash, computerId, [&]( StringData& record ) -> std::string {
        auto const piece = [&]() -> std::string const& {
            return escaped ? record.GetEscapedDelimitedString( delimiter, index, ignoreCase, computerId )
                           : record.GetDelimitedString( delimiter, index, ignoreCase, computerId );
        };
        try {
            ReadLock const split = LockForReading( *m_splitCacheLock );
            return piece();
        } catch ( NotYetDelimited const& ) {
        }
        {
            WriteLock const split = LockForWriting( *m_splitCacheLock );
            std::uint64_t const before = record.GetSize();
            if ( escaped ) {
                record.CreateEscapedDelimitedString( delimiter, ignoreCase, computerId );
            } else {
                record.CreateDelimitedString( delimiter, ignoreCase, computerId );
                m_loadedBytes.fetch_add( record.GetSize() - before );
            }
        }
        ReadLock const split = LockForReading( *m_splitCacheLock );
        return piece();
    } );
}

std::string PerSensorStringCache::GetDelimitedString( unsigned hash,
                                                      unsigned computerId,
                                                      std::string const& delimiter,
                                                      unsigned index,
                                                      bool ignoreCase ) {
    return ReadColumn( hash, computerId, delimiter, index, ignoreCase, false );
}

std::string PerSensorStringCache::GetEscapedDelimitedString( unsigned hash,
                                                             unsigned computerId,
                                                             std::string const& delimiter,
                                                             unsigned index,
                                                             bool ignoreCase ) {
    return ReadColumn( hash, computerId, delimiter, index, ignoreCase, true );
}

double PerSensorStringCache::GetDoubleFromDelimitedString(
    unsigned hash,
    unsigned computerId,
    std::string const& delimiter,
    unsigned index,
    bool ignoreCase,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    return convert( ReadColumn( hash, computerId, delimiter, index, ignoreCase, false ), flag );
}

bool PerSensorStringCache::CompareDelimitedStrings(
    unsigned hashA,
    unsigned computerIdA,
    unsigned hashB,
    unsigned computerIdB,
    std::string const& delimiter,
    unsigned index,
    bool ignoreCase,
    std::function<bool( std::string const&, std::string const& )>& less ) {
    return less( ReadColumn( hashA, computerIdA, delimiter, index, ignoreCase, false ),
                 ReadColumn( hashB, computerIdB, delimiter, index, ignoreCase, false ) );
}

bool PerSensorStringCache::DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                                        unsigned hash,
                                                        unsigned computerId,
                                                        std::string const& delimiter,
                                                        unsigned index,
                                                        bool ignoreCase ) {
    return Passes( filter, ReadColumn( hash, computerId, delimiter, index, ignoreCase, false ) );
}

std::string PerSensorStringCache::GetSensorName() {
    if ( m_sensorNameState.load() == 2 ) {
        return m_sensorName;
    }
    if ( !HasHash( m_whatHash ) ) {
        return std::string();
    }
    std::string const name = GetStringFromHash( m_whatHash, 0 );
    std::uint32_t unset = 0;
    if ( m_sensorNameState.compare_exchange_strong( unset, 1 ) ) {
        m_sensorName = name;
        m_sensorNameState.store( 2 );
    }
    return name;
}

// Collisions.

bool PerSensorStringCache::IsCollisionCheckingOn() {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    if ( m_forceCollisionCheckOn.load() != 0 ) {
        return true;
    }
    if ( m_forceCollisionCheckOff.load() != 0 || m_collisionDetectionEnabled.load() == 0 ) {
        return false;
    }
    std::uint32_t const count = m_loaded.load() != 0 ? m_stringCount.load() : m_fileStringCount.load();
    return count > m_collisionCheckThreshold.load();
}

bool PerSensorStringCache::IsHashCollision( unsigned hash, Range<unsigned char const*> text ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    ReadLock const lock = LockForReading( *m_stringsLock );
    StringData* const record = FindUsed( hash );
    if ( record == nullptr || record->HasCollision() ) {
        return false;
    }
    std::string const& held = record->GetString( 0 );
    if ( held.size() != text.size() ) {
        return true;
    }
    if ( m_ignoreCase.load() != 0 ) {
        return !EqualIgnoringCase( held, text );
    }
    return text.size() != 0 && std::memcmp( held.data(), text.begin(), text.size() ) != 0;
}

void PerSensorStringCache::SetHashCollisionString( unsigned hash,
                                                   std::string const& text,
                                                   bool errorFlag ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    ChangeRecord( hash, [&]( StringData& record ) { record.SetHashCollisionString( text, errorFlag ); } );
}

template <typename Change>
bool PerSensorStringCache::ChangeRecord( unsigned hash, Change const& change ) {
    WriteLock const lock = LockForWriting( *m_stringsLock );
    StringData* const record = FindUsed( hash );
    if ( record == nullptr ) {
        return false;
    }
    std::uint64_t const before = record->GetSize();
    change( *record );
    m_loadedBytes.fetch_add( record->GetSize() - before );
    m_dirty.store( 1 );
    return true;
}

std::pair<std::string, std::string> PerSensorStringCache::GetCollidingStrings( unsigned hash ) {
    if ( m_closed.load() != 0 || IsSpecialString( hash ) ) {
        return {};
    }
    ReadLock const lock = LockForReading( *m_stringsLock );
    StringData* const record = FindUsed( hash );
    if ( record == nullptr || !record->HasCollision() ) {
        return {};
    }
    StringData const* const colliding = record->GetCollidingString();
    return { record->GetText(), colliding != nullptr ? colliding->GetText() : std::string() };
}

bool PerSensorStringCache::GetCollisionFlag( unsigned hash ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    {
        ReadLock const lock = LockForReading( *m_stringsLock );
        if ( StringData* const record = FindUsed( hash ) ) {
            return record->HasCollision();
        }
    }
    NoticeMissingString( hash );
    return false;
}

void PerSensorStringCache::ResolveHashCollision( unsigned hash, unsigned computerId, bool primary ) {
    if ( m_closed.load() != 0 || !GetCollisionFlag( hash ) ) {
        return;
    }
    if ( !ChangeRecord( hash, [&]( StringData& record ) {
             record.ResolveHashCollision( computerId, primary );
         } ) ) {
        return;
    }
    MutexLock const lock = LockMutex( *m_collisionMutex );
    auto const pending = m_activeCollisions.find( hash );
    if ( pending != m_activeCollisions.end() ) {
        m_activeCollisionCount -= pending->second.erase( computerId );
        if ( pending->second.empty() ) {
            m_activeCollisions.erase( pending );
        }
    }
}

void PerSensorStringCache::NoticeHashCollision( unsigned hash, unsigned computerId ) {
    if ( m_closed.load() != 0 ) {
        return;
    }
    if ( m_loaded.load() == 0 ) {
        m_loadRequested.store( 1 );
        return;
    }
    if ( computerId == 0 ) {
        return;
    }
    MutexLock const lock = LockMutex( *m_collisionMutex );
    if ( m_activeCollisionCount >= MaxMissingHashes ) {
        m_missingDropped.fetch_add( 1 );
        return;
    }
    KORVEL_LOG( 80, "Notice Hash collision=" << hash << " cid=" << computerId
                                             << " What=" << m_whatHash << std::endl );
    if ( m_activeCollisions[hash].insert( computerId ).second ) {
        ++m_activeCollisionCount;
    }
}

void PerSensorStringCache::GetAndClearHashCollisionMap(
    std::map<unsigned, std::set<unsigned>>& collisions ) {
    collisions.clear();
    MutexLock const lock = LockMutex( *m_collisionMutex );
    collisions.swap( m_activeCollisions );
    m_activeCollisionCount = 0;
}

// Diagnostics.

void PerSensorStringCache::GetDiagnostics( ServerDiagnosticData& data, unsigned defaultMaxStrings ) {
    std::string const prefix = "Sensor " + std::to_string( m_whatHash );
    try {
        std::string const name = GetSensorName();
        if ( !name.empty() ) {
            data.AddKeyValue( prefix + " Name", name );
        }
    } catch ( ... ) {
    }
    std::string const ms = std::to_string( m_flushDurationMs.load() );
    std::string const count = std::to_string( GetLoadedStringCount() );
    std::string const cap = std::to_string( m_maxStrings.load() );
    bool const defaultCap = m_maxStrings.load() == defaultMaxStrings;
    if ( data.GetVerbosity() < 70 ) {
        if ( defaultCap ) {
            data.AddKeyValue( prefix + " Refresh Time/String Count", ms + " / " + count );
        } else {
            data.AddKeyValue( prefix + " Refresh Time/String Count/String Cap",
                              ms + " / " + count + " / " + cap );
        }
    } else {
        std::string const size = std::to_string( GetLoadedStringMB() ) + "MB (" + count + "/" +
                                 std::to_string( GetLoadedStringBytes() ) + ")";
        if ( defaultCap ) {
            data.AddKeyValue( prefix + " Refresh Time/String Count/String Size",
                              ms + " / " + count + " / " + size );
        } else {
            data.AddKeyValue( prefix + " Refresh Time/String Count/String Cap/String Size",
                              ms + " / " + count + " / " + cap + " / " + size );
        }
    }
    std::uint32_t const now = GetNowMinute( false );
    std::uint32_t const newest = m_newestUsedMinute.load();
    if ( newest != 0 ) {
        data.AddKeyValue( prefix + " LastUsedMinutes", static_cast<unsigned>( now - newest ) );
    }
    if ( m_loaded.load() == 0 ) {
        data.AddKeyValue( prefix + " LoadedFlag", 0u );
    }
    auto const since = [now]( std::uint32_t minute ) {
        return std::to_string( minute == 0 ? 0 : now - minute );
    };
    data.AddKeyValue( prefix + " LastLoad/LastUnload/UnloadAfterMinutes",
                      since( m_lastLoadMinute.load() ) + "/" + since( m_lastUnloadMinute.load() ) +
                          "/" + std::to_string( m_unloadAfterIdleSeconds.load() / 60 ) );
    if ( m_filePath.empty() ) {
        return;
    }
    struct stat status {};
    if ( ::stat( m_filePath.c_str(), &status ) == 0 ) {
        data.AddKeyValue( prefix + " CacheSize", static_cast<unsigned long>( status.st_size ) );
    } else if ( errno != ENOENT ) {
        data.AddKeyValue( prefix + " CacheSizeError", std::strerror( errno ) );
    }
}
