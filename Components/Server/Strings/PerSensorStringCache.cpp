// PerSensorStringCache.cpp - one sensor's answer texts in memory.

#include "Server/Strings/PerSensorStringCache.h"

#include "Client/Questions/FilterEvaluation.h"
#include "Client/Questions/HashedString.h"
#include "Foundation/HTMLEscape.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"
#include "Server/Strings/HashNotFound.h"
#include "Server/Strings/SensorNameData.h"

namespace {

std::string DelimitedPart( std::string const& text, std::string const& delimiter, unsigned index ) {
    if ( delimiter.empty() ) {
        return index == 0 ? text : std::string();
    }
    std::size_t start = 0;
    for ( unsigned i = 0; i < index; ++i ) {
        std::size_t const next = text.find( delimiter, start );
        if ( next == std::string::npos ) {
            return std::string();
        }
        start = next + delimiter.size();
    }
    std::size_t const end = text.find( delimiter, start );
    return text.substr( start, end == std::string::npos ? std::string::npos : end - start );
}

}  // namespace

PerSensorStringCache::PerSensorStringCache( ThreadModel& threadModel,
                                            std::string const& stringsFolder,
                                            Clock& clock,
                                            unsigned whatHash )
    : m_clock( clock ),
      m_whatHash( whatHash ),
      m_stringsFolder( stringsFolder ),
      m_mutex( threadModel.NewMutex( false ) ) {}

PerSensorStringCache::~PerSensorStringCache() = default;

std::unique_ptr<PerSensorStringCache> NewPerSensorStringCache( ThreadModel& threadModel,
                                                               std::string const& stringsFolder,
                                                               Clock& clock,
                                                               unsigned whatHash ) {
    return std::make_unique<PerSensorStringCache>( threadModel, stringsFolder, clock, whatHash );
}

void PerSensorStringCache::Touch() {
    m_lastUsedSeconds.store( m_clock.NowMonotonic().Seconds() );
}

PerSensorStringCache::Entry const& PerSensorStringCache::Find( unsigned how, MutexLock const& ) {
    auto const found = m_entries.find( how );
    if ( found == m_entries.end() ) {
        if ( m_missing.size() < MaxMissingHashes ) {
            m_missing.insert( how );
        } else if ( m_missing.count( how ) == 0 ) {
            m_missingDropped.fetch_add( 1 );
        }
        throw HashNotFound();
    }
    return found->second;
}

bool PerSensorStringCache::HasSecondText( unsigned how, Entry const& entry, unsigned computerId ) {
    if ( !entry.collision ) {
        return false;
    }
    auto const owner = entry.owners.find( computerId );
    if ( owner != entry.owners.end() ) {
        return !owner->second;
    }
    if ( computerId == 0 ) {
        return false;
    }
    // Not known yet: the first text stands in, and the computer is asked about later.
    if ( m_unresolvedCount < MaxMissingHashes ) {
        if ( m_unresolved[how].insert( computerId ).second ) {
            ++m_unresolvedCount;
        }
    } else {
        m_missingDropped.fetch_add( 1 );
    }
    return false;
}

void PerSensorStringCache::Insert( unsigned how, Entry entry, MutexLock const& ) {
    auto const [place, added] = m_entries.try_emplace( how );
    if ( !added ) {
        Entry const& old = place->second;
        m_counts[old.kind].fetch_sub( 1 );
        m_bytes[old.kind].fetch_sub( old.text.size() + old.second.size() );
    }
    m_counts[entry.kind].fetch_add( 1 );
    m_bytes[entry.kind].fetch_add( entry.text.size() );
    place->second = std::move( entry );
    m_missing.erase( how );
}

bool PerSensorStringCache::HasHash( unsigned how ) {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_entries.count( how ) != 0;
}

bool PerSensorStringCache::IsCollisionCheckingOn() {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_settings.collisionDetection;
}

bool PerSensorStringCache::IsHashCollision( unsigned how, Range<unsigned char const*> text ) {
    MutexLock const lock = LockMutex( *m_mutex );
    auto const found = m_entries.find( how );
    if ( found == m_entries.end() || found->second.kind != PlainText ) {
        return false;
    }
    std::string const& stored = found->second.text;
    return stored.size() != text.size() ||
           !std::equal( text.begin(), text.end(), stored.begin(), []( unsigned char a, char b ) {
               return a == static_cast<unsigned char>( b );
           } );
}

bool PerSensorStringCache::IsValidHash( unsigned how, Text<UTF8> text ) {
    std::string_view const bytes( reinterpret_cast<char const*>( text.begin() ), text.size() );
    return HashedString::ValidateHash( how, bytes, m_ignoreCase.load() );
}

void PerSensorStringCache::SetHashCollisionString( unsigned how,
                                                   std::string const& text,
                                                   bool isError ) {
    MutexLock const lock = LockMutex( *m_mutex );
    auto const found = m_entries.find( how );
    if ( found == m_entries.end() ) {
        return;
    }
    Entry& entry = found->second;
    m_bytes[entry.kind].fetch_sub( entry.second.size() );
    entry.collision = true;
    entry.second = text;
    entry.secondIsError = isError;
    m_bytes[entry.kind].fetch_add( entry.second.size() );
}

std::pair<std::string, std::string> PerSensorStringCache::GetCollidingStrings( unsigned how ) {
    MutexLock const lock = LockMutex( *m_mutex );
    Entry const& entry = Find( how, lock );
    return { entry.text, entry.second };
}

bool PerSensorStringCache::GetCollisionFlag( unsigned how ) {
    MutexLock const lock = LockMutex( *m_mutex );
    auto const found = m_entries.find( how );
    return found != m_entries.end() && found->second.collision;
}

void PerSensorStringCache::AddString( StringRow& row ) {
    Touch();
    MutexLock const lock = LockMutex( *m_mutex );
    Entry entry;
    entry.text = row.text;
    entry.isError = row.isError;
    entry.parent = row.parent;
    Insert( row.how, std::move( entry ), lock );
}

void PerSensorStringCache::AddFilePathError( StringRow& row, unsigned oldHash ) {
    Touch();
    MutexLock const lock = LockMutex( *m_mutex );
    Entry entry;
    entry.text = row.text;
    entry.kind = FilePathError;
    entry.isError = true;
    entry.parent = row.parent;
    entry.replacedHash = oldHash;
    Insert( row.how, std::move( entry ), lock );
}

void PerSensorStringCache::AddGenericError( unsigned how, unsigned parent ) {
    Touch();
    MutexLock const lock = LockMutex( *m_mutex );
    Entry entry;
    entry.text = "Sensor Error";
    entry.kind = GenericError;
    entry.isError = true;
    entry.parent = parent;
    Insert( how, std::move( entry ), lock );
}

std::string PerSensorStringCache::GetStringFromHash( unsigned how, unsigned computerId ) {
    Touch();
    MutexLock const lock = LockMutex( *m_mutex );
    Entry const& entry = Find( how, lock );
    return HasSecondText( how, entry, computerId ) ? entry.second : entry.text;
}

std::string PerSensorStringCache::GetEscapedStringFromHash( unsigned how, unsigned computerId ) {
    return HTMLEscapeString( GetStringFromHash( how, computerId ) );
}

std::string PerSensorStringCache::GetDelimitedString(
    unsigned how, unsigned computerId, std::string const& delimiter, unsigned index, bool ) {
    return DelimitedPart( GetStringFromHash( how, computerId ), delimiter, index );
}

std::string PerSensorStringCache::GetEscapedDelimitedString(
    unsigned how, unsigned computerId, std::string const& delimiter, unsigned index, bool flag ) {
    return HTMLEscapeString( GetDelimitedString( how, computerId, delimiter, index, flag ) );
}

double PerSensorStringCache::GetDoubleFromString(
    unsigned how,
    unsigned computerId,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    return convert( GetStringFromHash( how, computerId ), flag );
}

double PerSensorStringCache::GetDoubleFromDelimitedString(
    unsigned how,
    unsigned computerId,
    std::string const& delimiter,
    unsigned index,
    bool delimitedFlag,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    return convert( GetDelimitedString( how, computerId, delimiter, index, delimitedFlag ), flag );
}

bool PerSensorStringCache::CompareStrings(
    unsigned howA,
    unsigned computerIdA,
    unsigned howB,
    unsigned computerIdB,
    std::function<bool( std::string const&, std::string const& )>& predicate ) {
    return predicate( GetStringFromHash( howA, computerIdA ),
                      GetStringFromHash( howB, computerIdB ) );
}

bool PerSensorStringCache::CompareDelimitedStrings(
    unsigned howA,
    unsigned computerIdA,
    unsigned howB,
    unsigned computerIdB,
    std::string const& delimiter,
    unsigned index,
    bool flag,
    std::function<bool( std::string const&, std::string const& )>& predicate ) {
    return predicate( GetDelimitedString( howA, computerIdA, delimiter, index, flag ),
                      GetDelimitedString( howB, computerIdB, delimiter, index, flag ) );
}

bool PerSensorStringCache::StringPassesFilter( QueryMessage::FilterOperation const& filter,
                                               unsigned how,
                                               unsigned computerId ) {
    return Passes( filter, GetStringFromHash( how, computerId ) );
}

bool PerSensorStringCache::DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                                        unsigned how,
                                                        unsigned computerId,
                                                        std::string const& delimiter,
                                                        unsigned index,
                                                        bool flag ) {
    return Passes( filter, GetDelimitedString( how, computerId, delimiter, index, flag ) );
}

bool PerSensorStringCache::IsError( unsigned how, unsigned computerId ) {
    MutexLock const lock = LockMutex( *m_mutex );
    Entry const& entry = Find( how, lock );
    return HasSecondText( how, entry, computerId ) ? entry.secondIsError : entry.isError;
}

void PerSensorStringCache::NoticeMissingString( unsigned how ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_entries.count( how ) != 0 || m_missing.count( how ) != 0 ) {
        return;
    }
    if ( m_missing.size() >= MaxMissingHashes ) {
        m_missingDropped.fetch_add( 1 );
        return;
    }
    m_missing.insert( how );
}

void PerSensorStringCache::GetMissingStringHashes( std::vector<EventID>& missing ) {
    MutexLock const lock = LockMutex( *m_mutex );
    for ( unsigned const how : m_missing ) {
        missing.push_back( EventID{ m_whatHash, how } );
    }
}

bool PerSensorStringCache::IsMissingStringHashesEmpty() {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_missing.empty();
}

bool PerSensorStringCache::HasReportedInLast( unsigned minutes ) {
    double const last = m_lastUsedSeconds.load();
    if ( last == 0.0 ) {
        return false;
    }
    return m_clock.NowMonotonic().Seconds() - last <= 60.0 * minutes;
}

void PerSensorStringCache::SaveIfDirty( unsigned ) {}

unsigned long PerSensorStringCache::GetStringSize() {
    return GetTotalStringBytes();
}

unsigned long PerSensorStringCache::GetTotalStringCount() const {
    unsigned long sum = 0;
    for ( auto const& count : m_counts ) {
        sum += count.load();
    }
    return sum;
}

unsigned long PerSensorStringCache::GetTotalStringBytes() const {
    unsigned long sum = 0;
    for ( auto const& bytes : m_bytes ) {
        sum += bytes.load();
    }
    return sum;
}

unsigned PerSensorStringCache::GetLoadedStringCount() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return static_cast<unsigned>( m_entries.size() );
}

void PerSensorStringCache::GetDiagnostics( ServerDiagnosticData& data,
                                           unsigned defaultMaxStrings ) {
    std::string const prefix = "Sensor " + std::to_string( m_whatHash ) + " ";
    MutexLock const lock = LockMutex( *m_mutex );
    data.AddKeyValue( prefix + "String Count", static_cast<unsigned long>( m_entries.size() ) );
    data.AddKeyValue( prefix + "Max Strings",
                      m_settings.maxStrings != 0 ? m_settings.maxStrings : defaultMaxStrings );
    data.AddKeyValue( prefix + "Last Flush MS", m_lastFlushMS.load() );
    data.AddKeyValue( prefix + "Missing Hashes Dropped",
                      static_cast<unsigned long>( m_missingDropped.load() ) );
}

void PerSensorStringCache::ResolveHashCollision( unsigned how, unsigned computerId, bool first ) {
    MutexLock const lock = LockMutex( *m_mutex );
    auto const found = m_entries.find( how );
    if ( found == m_entries.end() || !found->second.collision ) {
        return;
    }
    found->second.owners[computerId] = first;
    auto const pending = m_unresolved.find( how );
    if ( pending != m_unresolved.end() ) {
        m_unresolvedCount -= pending->second.erase( computerId );
        if ( pending->second.empty() ) {
            m_unresolved.erase( pending );
        }
    }
}

void PerSensorStringCache::GetAndClearHashCollisionMap(
    std::map<unsigned, std::set<unsigned>>& collisions ) {
    MutexLock const lock = LockMutex( *m_mutex );
    collisions.swap( m_unresolved );
    m_unresolved.clear();
    m_unresolvedCount = 0;
}

void PerSensorStringCache::SetSettings( unsigned minWriteInterval,
                                        unsigned minCleanInterval,
                                        bool loadRequest,
                                        unsigned maxStrings,
                                        unsigned cleanPercentage,
                                        bool overCap,
                                        unsigned unloadAfterIdleSeconds,
                                        unsigned collisionCheckThreshold,
                                        bool collisionDetection,
                                        SensorNameData const& nameData ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_settings.minWriteInterval = minWriteInterval;
    m_settings.minCleanInterval = minCleanInterval;
    // A pending request stays until the next upkeep serves it.
    m_settings.loadRequest = m_settings.loadRequest || loadRequest;
    m_settings.maxStrings = maxStrings;
    m_settings.cleanPercentage = cleanPercentage;
    m_settings.overCap = m_settings.overCap || overCap;
    m_settings.unloadAfterIdleSeconds = unloadAfterIdleSeconds;
    m_settings.collisionCheckThreshold = collisionCheckThreshold;
    m_settings.collisionDetection = collisionDetection;
    if ( !m_nameTaken ) {
        m_settings.name = nameData.name;
        m_nameTaken = true;
    }
    m_ignoreCase.store( nameData.ignore_case_flag );
}

void PerSensorStringCache::SetStringTotals( unsigned stringsTotal,
                                            unsigned stringsTotalMB,
                                            unsigned maxStringsTotal,
                                            unsigned maxStringsTotalMB ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_stringsTotal = stringsTotal;
    m_stringsTotalMB = stringsTotalMB;
    m_maxStringsTotal = maxStringsTotal;
    m_maxStringsTotalMB = maxStringsTotalMB;
}

void PerSensorStringCache::DoRefresh() {
    MutexLock const lock = LockMutex( *m_mutex );
    // Everything is in memory: a load request is served at once and nothing is cleaned yet.
    m_settings.loadRequest = false;
    m_settings.overCap = false;
}

void PerSensorStringCache::DoFlushAndSwap() {}

PerSensorStringCache::Settings PerSensorStringCache::GetSettingsForTesting() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_settings;
}

unsigned PerSensorStringCache::GetReplacedHashForTesting( unsigned how ) const {
    MutexLock const lock = LockMutex( *m_mutex );
    auto const found = m_entries.find( how );
    return found == m_entries.end() ? 0 : found->second.replacedHash;
}
