// PerSensorStringCacheLookups.cpp - a string cache's lookups for one computer, its column reads,
// its hash collisions and its diagnostics.

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <ostream>

#include "Client/Questions/FilterEvaluation.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/StringHelpers.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Strings/StringData.h"

namespace {

// Special answers sort before every text, in the order of their hashes; false in less when
// neither hash is special.
bool OrderSpecial( unsigned hashA, unsigned hashB, bool& less ) {
    bool const specialA = PerSensorStringCache::IsSpecialString( hashA );
    bool const specialB = PerSensorStringCache::IsSpecialString( hashB );
    if ( !specialA && !specialB ) {
        return false;
    }
    less = specialA && ( !specialB || hashA < hashB );
    return true;
}

}  // namespace

// One column of an answer: the pieces of its text cut at the delimiter, plain or escaped.
struct PerSensorStringCache::Column {
    std::string const& delimiter;
    unsigned index;
    bool ignoreCase;
    bool escaped;

    // The piece for the computer, or null when the record has no cut at the delimiter yet.
    std::string const* PieceOf( StringData const& record, unsigned computerId ) const {
        try {
            return &( escaped ? record.GetEscapedDelimitedString( delimiter, index, ignoreCase,
                                                                  computerId )
                              : record.GetDelimitedString( delimiter, index, ignoreCase, computerId ) );
        } catch ( NotYetDelimited const& ) {
            return nullptr;
        }
    }
};

void PerSensorStringCache::MarkUsed( StringData& record ) {
    std::uint32_t const now = GetNowMinute( true );
    if ( record.GetLastUsedMinute() != now ) {
        record.SetLastUsedMinute( now );
    }
}

template <typename Read>
bool PerSensorStringCache::ReadRecord( unsigned hash,
                                       unsigned computerId,
                                       bool load,
                                       Read const& read ) {
    for ( bool first = true;; first = false ) {
        {
            ReadLock const lock = LockForReading( *m_stringsLock );
            if ( StringData* const record = Find( hash ) ) {
                MarkUsed( *record );
                if ( record->CannotResolveCollision( computerId ) ) {
                    NoticeHashCollision( hash, computerId );
                }
                read( *record );
                return true;
            }
        }
        if ( !load || !first || m_loaded.load() != 0 ) {
            break;
        }
        LoadIfNeeded();
    }
    NoticeMissingString( hash );
    return false;
}

// A cut missing from the record is made under the split caches' write lock while the map's read
// lock stays held, so the record cannot go in between; cuts of the plain form count in the bytes.
template <typename Read>
bool PerSensorStringCache::ReadColumn( unsigned hash,
                                       unsigned computerId,
                                       Column const& column,
                                       Read const& read ) {
    return ReadRecord( hash, computerId, true, [&]( StringData& record ) {
        for ( bool cut = false;; cut = true ) {
            {
                ReadLock const split = LockForReading( *m_splitCacheLock );
                if ( std::string const* const piece = column.PieceOf( record, computerId ) ) {
                    read( *piece );
                    return;
                }
            }
            KORVEL_ASSERT( !cut );
            WriteLock const split = LockForWriting( *m_splitCacheLock );
            std::uint64_t const before = record.GetSize();
            if ( column.escaped ) {
                record.CreateEscapedDelimitedString( column.delimiter, column.ignoreCase, computerId );
            } else {
                record.CreateDelimitedString( column.delimiter, column.ignoreCase, computerId );
                m_loadedBytes.fetch_add( record.GetSize() - before );
            }
        }
    } );
}

template <typename Less>
bool PerSensorStringCache::CompareRecords( unsigned hashA, unsigned hashB, Less const& less ) {
    for ( bool first = true;; first = false ) {
        {
            ReadLock const lock = LockForReading( *m_stringsLock );
            StringData* const a = Find( hashA );
            StringData* const b = Find( hashB );
            if ( a != nullptr && b != nullptr ) {
                MarkUsed( *a );
                MarkUsed( *b );
                return less( *a, *b, first );
            }
            if ( !first || m_loaded.load() != 0 ) {
                // A missing answer sorts before a present one.
                return a == nullptr && b != nullptr;
            }
        }
        LoadIfNeeded();
    }
}

std::string PerSensorStringCache::GetStringFromHash( unsigned hash, unsigned computerId ) {
    if ( m_closed.load() != 0 ) {
        throw HashNotFound();
    }
    if ( IsSpecialString( hash ) ) {
        return GetSpecialString( hash );
    }
    std::string text;
    if ( !ReadRecord( hash, computerId, true,
                      [&]( StringData const& record ) { text = record.GetString( computerId ); } ) ) {
        throw HashNotFound();
    }
    return text;
}

std::string PerSensorStringCache::GetEscapedStringFromHash( unsigned hash, unsigned computerId ) {
    if ( m_closed.load() != 0 ) {
        return s_rcuString;
    }
    if ( IsSpecialString( hash ) ) {
        return GetSpecialString( hash );
    }
    std::string text = s_rcuString;
    ReadRecord( hash, computerId, true,
                [&]( StringData const& record ) { text = record.GetEscapedString( computerId ); } );
    return text;
}

bool PerSensorStringCache::StringPassesFilter( QueryMessage::FilterOperation const& filter,
                                               unsigned hash,
                                               unsigned computerId ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    if ( IsSpecialString( hash ) ) {
        return Passes( filter, GetSpecialString( hash ) );
    }
    bool passes = false;
    if ( !ReadRecord( hash, computerId, true, [&]( StringData const& record ) {
             passes = Passes( filter, record.GetString( computerId ) );
         } ) ) {
        passes = Passes( filter, s_rcuString );
    }
    return passes;
}

double PerSensorStringCache::GetDoubleFromString(
    unsigned hash,
    unsigned computerId,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    if ( m_closed.load() != 0 ) {
        throw HashNotFound();
    }
    if ( IsSpecialString( hash ) ) {
        return convert( GetSpecialString( hash ), flag );
    }
    double value = 0;
    if ( !ReadRecord( hash, computerId, true, [&]( StringData const& record ) {
             value = convert( record.GetString( computerId ), flag );
         } ) ) {
        throw HashNotFound();
    }
    return value;
}

// No special step and no load: a special hash the map does not hold is an error like any other
// unknown one, and an unloaded cache only has a load requested.
bool PerSensorStringCache::IsError( unsigned hash, unsigned computerId ) {
    if ( m_closed.load() != 0 ) {
        return true;
    }
    bool error = true;
    ReadRecord( hash, computerId, false,
                [&]( StringData const& record ) { error = record.GetErrorFlag( computerId ); } );
    return error;
}

// Notes neither missing strings nor collisions.
bool PerSensorStringCache::CompareStrings(
    unsigned hashA,
    unsigned computerIdA,
    unsigned hashB,
    unsigned computerIdB,
    std::function<bool( std::string const&, std::string const& )>& less ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    bool special = false;
    if ( OrderSpecial( hashA, hashB, special ) ) {
        return special;
    }
    return CompareRecords( hashA, hashB, [&]( StringData const& a, StringData const& b, bool ) {
        return less( a.GetString( computerIdA ), b.GetString( computerIdB ) );
    } );
}

std::string PerSensorStringCache::GetDelimitedString( unsigned hash,
                                                      unsigned computerId,
                                                      std::string const& delimiter,
                                                      unsigned index,
                                                      bool ignoreCase ) {
    if ( m_closed.load() != 0 ) {
        throw HashNotFound();
    }
    if ( IsSpecialString( hash ) ) {
        return GetSpecialString( hash );
    }
    std::string text;
    if ( !ReadColumn( hash, computerId, Column{ delimiter, index, ignoreCase, false },
                      [&]( std::string const& piece ) { text = piece; } ) ) {
        throw HashNotFound();
    }
    return text;
}

std::string PerSensorStringCache::GetEscapedDelimitedString( unsigned hash,
                                                             unsigned computerId,
                                                             std::string const& delimiter,
                                                             unsigned index,
                                                             bool ignoreCase ) {
    if ( m_closed.load() != 0 ) {
        return s_rcuString;
    }
    if ( IsSpecialString( hash ) ) {
        return GetSpecialString( hash );
    }
    std::string text = s_rcuString;
    ReadColumn( hash, computerId, Column{ delimiter, index, ignoreCase, true },
                [&]( std::string const& piece ) { text = piece; } );
    return text;
}

double PerSensorStringCache::GetDoubleFromDelimitedString(
    unsigned hash,
    unsigned computerId,
    std::string const& delimiter,
    unsigned index,
    bool ignoreCase,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    if ( m_closed.load() != 0 ) {
        throw HashNotFound();
    }
    if ( IsSpecialString( hash ) ) {
        return convert( GetSpecialString( hash ), flag );
    }
    double value = 0;
    if ( !ReadColumn( hash, computerId, Column{ delimiter, index, ignoreCase, false },
                      [&]( std::string const& piece ) { value = convert( piece, flag ); } ) ) {
        throw HashNotFound();
    }
    return value;
}

// A special answer and a missing one have a column 0 only.
bool PerSensorStringCache::DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                                        unsigned hash,
                                                        unsigned computerId,
                                                        std::string const& delimiter,
                                                        unsigned index,
                                                        bool ignoreCase ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    if ( IsSpecialString( hash ) ) {
        return index == 0 && Passes( filter, GetSpecialString( hash ) );
    }
    bool passes = false;
    if ( !ReadColumn( hash, computerId, Column{ delimiter, index, ignoreCase, false },
                      [&]( std::string const& piece ) { passes = Passes( filter, piece ); } ) ) {
        passes = index == 0 && Passes( filter, s_rcuString );
    }
    return passes;
}

// Cuts missing from either record are made and the columns read once more. The ordering's
// failures propagate on the first reading; on a later one (after a load or a cut) they order the
// pair as not less, as the sort would have no better answer.
bool PerSensorStringCache::CompareDelimitedStrings(
    unsigned hashA,
    unsigned computerIdA,
    unsigned hashB,
    unsigned computerIdB,
    std::string const& delimiter,
    unsigned index,
    bool ignoreCase,
    std::function<bool( std::string const&, std::string const& )>& less ) {
    if ( m_closed.load() != 0 ) {
        return false;
    }
    bool special = false;
    if ( OrderSpecial( hashA, hashB, special ) ) {
        return special;
    }
    Column const column{ delimiter, index, ignoreCase, false };
    return CompareRecords( hashA, hashB, [&]( StringData& a, StringData& b, bool first ) {
        for ( bool cut = false;; cut = true ) {
            bool const retry = cut || !first;
            try {
                ReadLock const split = LockForReading( *m_splitCacheLock );
                std::string const* const pieceB = column.PieceOf( b, computerIdB );
                std::string const* const pieceA = column.PieceOf( a, computerIdA );
                if ( pieceA != nullptr && pieceB != nullptr ) {
                    return less( *pieceA, *pieceB );
                }
            } catch ( ... ) {
                if ( !retry ) {
                    throw;
                }
                return false;
            }
            if ( cut ) {
                return false;
            }
            WriteLock const split = LockForWriting( *m_splitCacheLock );
            std::uint64_t const before = a.GetSize() + ( &a == &b ? 0 : b.GetSize() );
            a.CreateDelimitedString( delimiter, ignoreCase, computerIdA );
            b.CreateDelimitedString( delimiter, ignoreCase, computerIdB );
            m_loadedBytes.fetch_add( a.GetSize() + ( &a == &b ? 0 : b.GetSize() ) - before );
        }
    } );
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

// Hands out the computers of each noticed hash when its retry interval has passed and keeps
// the others for a later call; intervals double between the minimum and the maximum. A hash that
// no longer holds a collided record (gone with an unload or a clean, or re-pointed) loses its
// schedule and notices, and computers resolved since their notice are not handed out, so the
// schedule never outgrows the collided records.
void PerSensorStringCache::GetAndClearHashCollisionMap(
    std::map<unsigned, std::set<unsigned>>& collisions ) {
    collisions.clear();
    AbsoluteTime const now = m_clock.Now();
    std::map<unsigned, std::set<unsigned>> noticed;
    {
        MutexLock const lock = LockMutex( *m_collisionMutex );
        noticed.swap( m_activeCollisions );
        m_activeCollisionCount = 0;
    }
    std::vector<unsigned> scheduled;
    {
        MutexLock const lock = LockMutex( m_collisionScheduleMutex );
        for ( auto const& entry : m_collisionSchedule ) {
            scheduled.push_back( entry.first );
        }
    }
    std::vector<unsigned> settled;
    {
        ReadLock const lock = LockForReading( *m_stringsLock );
        auto const collided = [this]( unsigned hash ) -> StringData const* {
            StringData const* const record = Find( hash );
            return record != nullptr && record->HasCollision() ? record : nullptr;
        };
        for ( unsigned const hash : scheduled ) {
            if ( collided( hash ) == nullptr ) {
                settled.push_back( hash );
            }
        }
        for ( auto entry = noticed.begin(); entry != noticed.end(); ) {
            StringData const* const record = collided( entry->first );
            if ( record != nullptr ) {
                std::erase_if( entry->second, [record]( unsigned computerId ) {
                    return !record->CannotResolveCollision( computerId );
                } );
            }
            entry = record == nullptr || entry->second.empty() ? noticed.erase( entry )
                                                               : std::next( entry );
        }
    }
    std::map<unsigned, std::set<unsigned>> deferred;
    {
        MutexLock const lock = LockMutex( m_collisionScheduleMutex );
        for ( unsigned const hash : settled ) {
            m_collisionSchedule.erase( hash );
        }
        for ( auto& entry : noticed ) {
            auto const found = m_collisionSchedule.find( entry.first );
            if ( found == m_collisionSchedule.end() ) {
                m_collisionSchedule.emplace(
                    entry.first, CollisionRetry{ m_initialCollisionPause.load(), now } );
                deferred.insert( std::move( entry ) );
                continue;
            }
            CollisionRetry& retry = found->second;
            if ( double( retry.interval ) > ( now - retry.last ).Seconds() ) {
                deferred.insert( std::move( entry ) );
                continue;
            }
            collisions.insert( std::move( entry ) );
            std::uint64_t interval = std::uint64_t( retry.interval ) * 2;
            interval = std::max<std::uint64_t>( interval, m_minCollisionRetry.load() );
            interval = std::min<std::uint64_t>( interval, m_maxCollisionRetry.load() );
            retry.interval = static_cast<std::uint32_t>( interval );
            retry.last = now;
        }
    }
    if ( deferred.empty() ) {
        return;
    }
    // Back beside the notices that came in meanwhile, under the same bound.
    MutexLock const lock = LockMutex( *m_collisionMutex );
    for ( auto const& entry : deferred ) {
        for ( unsigned const computerId : entry.second ) {
            auto const held = m_activeCollisions.find( entry.first );
            if ( held != m_activeCollisions.end() && held->second.count( computerId ) != 0 ) {
                continue;
            }
            if ( m_activeCollisionCount >= MaxMissingHashes ) {
                m_missingDropped.fetch_add( 1 );
                continue;
            }
            m_activeCollisions[entry.first].insert( computerId );
            ++m_activeCollisionCount;
        }
    }
}

std::size_t PerSensorStringCache::CollisionScheduleSizeForTesting() {
    MutexLock const lock = LockMutex( m_collisionScheduleMutex );
    return m_collisionSchedule.size();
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
