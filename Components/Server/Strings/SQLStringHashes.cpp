// SQLStringHashes.cpp - the store's construction, name tables, lookups, string message handling,
// error classification and diagnostics.

#include "Server/Strings/SQLStringHashes.h"

#include <sys/stat.h>

#include <limits>
#include <ostream>

#include "Client/Questions/HashedString.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ProductNames.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Logging/ServerDiagnostics.h"
#include "Logging/StatusRecorder.h"
#include "Network/MessageEndpoint.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Strings/HashNotFound.h"

namespace {

constexpr unsigned NoID = 0xFFFFFFFF;

char const* TrueFalse( bool value ) {
    return value ? "true" : "false";
}

Text<UTF8> AsText( std::string const& text ) {
    auto const* begin = reinterpret_cast<UTF8::Unit const*>( text.data() );
    return Text<UTF8>( begin, begin + text.size() );
}

Range<unsigned char const*> AsBytes( std::string const& text ) {
    auto const* begin = reinterpret_cast<unsigned char const*>( text.data() );
    return Range<unsigned char const*>( begin, begin + text.size() );
}

// Stateless, so one serves every store made without a clock.
Clock& StandardClock() {
    static CStandardClock clock;
    return clock;
}

// Whole MB, rounded to the nearest, saturated into 32 bits.
std::uint32_t RoundedMB( std::uint64_t bytes ) {
    std::uint64_t const mb = ( bytes + 524288 ) >> 20;
    return mb > std::numeric_limits<std::uint32_t>::max()
               ? std::numeric_limits<std::uint32_t>::max()
               : static_cast<std::uint32_t>( mb );
}

// What the read gives, or the fallback when the sensor has no cache or the read fails.
template <typename Result, typename Read>
Result OrOnError( PerSensorStringCache* cache, Result fallback, Read const& read ) {
    if ( cache == nullptr ) {
        return fallback;
    }
    try {
        return read( *cache );
    } catch ( ... ) {
        return fallback;
    }
}

}  // namespace

SQLStringHashes::SQLStringHashes( Clock& clock,
                                  ThreadModel& threadModel,
                                  Network& network,
                                  DatabaseConnectionPool& pool,
                                  std::string const& serverFolder,
                                  StopInterface& stop,
                                  ServerDiagnostics& diagnostics,
                                  ConnectionFactory& connectionFactory )
    : SQLStringHashes( threadModel,
                       clock,
                       &network,
                       &pool,
                       serverFolder + "/Strings",
                       &diagnostics,
                       &connectionFactory ) {
    // The folder may exist already; a failure shows later, when a cache writes its file.
    ::mkdir( m_stringsFolder.c_str(), 0750 );
    m_serverConnections = std::make_unique<ServerConnectionSet>( clock, threadModel, pool, network,
                                                                 connectionFactory, stop );
    RunStringRefresh( stop );
}

SQLStringHashes::SQLStringHashes( ThreadModel& threadModel )
    : SQLStringHashes( threadModel, StandardClock() ) {}

SQLStringHashes::SQLStringHashes( ThreadModel& threadModel, Clock& clock )
    : SQLStringHashes( threadModel, clock, nullptr, nullptr, std::string(), nullptr, nullptr ) {}

SQLStringHashes::SQLStringHashes( ThreadModel& threadModel,
                                  Clock& clock,
                                  Network* network,
                                  DatabaseConnectionPool* pool,
                                  std::string const& stringsFolder,
                                  ServerDiagnostics* diagnostics,
                                  ConnectionFactory* connectionFactory )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_network( network ),
      m_pool( pool ),
      m_connectionFactory( connectionFactory ),
      m_stringsFolder( stringsFolder ),
      m_nameMutex( threadModel.NewMutex( false ) ),
      m_cacheLock( threadModel.NewReadWriteLock() ),
      m_refreshMutex( threadModel.NewMutex( false ) ),
      m_refreshInterval( 10.0 ),
      m_lastRefresh( clock.NowMonotonic() - m_refreshInterval * 2.0 ),
      m_errorStringPrefixes( std::make_shared<std::vector<std::string> const>() ),
      m_errorStringRegexes( std::make_shared<ErrorPatternList const>() ),
      m_installFolders( InstallFolders::For( GetCompanyNameString(), GetClientNameString() ) ),
      m_whiteListMutex( threadModel.NewMutex( false ) ),
      m_clusterPeers( threadModel ),
      m_clusterQueue( std::make_unique<UnixInterlockedListOfPtrs<StringHashMessage>>() ),
      m_batchSourceAddress( ClientAddress::LoopBack() ),
      m_collisionMutex( threadModel.NewMutex( false ) ) {
    if ( diagnostics != nullptr ) {
        StatusRecorderConfiguration& configuration = diagnostics->GetStatusRecorderConfiguration();
        m_refreshStatus = std::make_unique<StatusRecorder>(
            threadModel, clock, "String Refresh Status", configuration );
        m_cacheStatus = std::make_unique<StatusRecorder>( threadModel, clock, "String Cache Status",
                                                          configuration );
    }
}

SQLStringHashes::~SQLStringHashes() {
    try {
        WriteLock const lock = LockForWriting( *m_cacheLock );
        for ( auto& [what, cache] : m_stringCaches ) {
            cache->SaveIfDirty( 0 );
            cache.reset();
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Caught Exception destroying SQLStringHashes: " << WhatOfCaughtException()
                                                                       << std::endl );
    }
}

// Sensor name tables.

unsigned SQLStringHashes::GetNameStringCount() const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    return static_cast<unsigned>( m_nameDatas.size() );
}

std::string SQLStringHashes::GetNameStringByID( unsigned id ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    KORVEL_ASSERT( id < m_nameDatas.size() );
    return m_nameDatas[id].name;
}

std::string SQLStringHashes::GetLowerNameStringByID( unsigned id ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    KORVEL_ASSERT( id < m_nameDatas.size() );
    return m_nameDatas[id].lower_case_name;
}

unsigned SQLStringHashes::GetNameHashByID( unsigned id ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    KORVEL_ASSERT( id < m_nameDatas.size() );
    return m_nameDatas[id].hash;
}

SensorNameData SQLStringHashes::GetNameDataByID( unsigned id ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    KORVEL_ASSERT( id < m_nameDatas.size() );
    return m_nameDatas[id];
}

SensorNameData SQLStringHashes::GetTempSensorDataByID( unsigned id ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    KORVEL_ASSERT( id < m_tempSensorNameDatas.size() );
    return m_tempSensorNameDatas[id];
}

unsigned SQLStringHashes::GetAllNameStringHash() const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    return m_allNameHash;
}

unsigned SQLStringHashes::GetNameStringIDFromHash( unsigned hash ) const {
    if ( hash == 0 || hash == NoID ) {
        return NoID;
    }
    MutexLock const lock = LockMutex( *m_nameMutex );
    auto const found = m_nameIndexByHash.find( hash );
    return found == m_nameIndexByHash.end() ? NoID : found->second;
}

unsigned SQLStringHashes::GetTempSensorIDFromHash( unsigned hash ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    auto const found = m_tempSensorIndexByHash.find( hash );
    return found == m_tempSensorIndexByHash.end() ? NoID : found->second;
}

bool SQLStringHashes::IsWhatHashVisible( unsigned what ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    return m_visibleWhatHashes.count( what ) != 0;
}

bool SQLStringHashes::IsWhatHashParseable( unsigned what ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    return m_parseableWhatHashes.count( what ) != 0;
}

std::vector<std::string> SQLStringHashes::GetNameStringsByID( unsigned first,
                                                              unsigned last ) const {
    MutexLock const lock = LockMutex( *m_nameMutex );
    std::vector<std::string> names;
    unsigned const end = std::min<std::size_t>( last, m_nameDatas.size() );
    for ( unsigned id = first; id < end; ++id ) {
        if ( m_visibleWhatHashes.count( m_nameDatas[id].hash ) != 0 ) {
            names.push_back( m_nameDatas[id].name );
        }
    }
    return names;
}

// The cache map.

bool SQLStringHashes::WhatHashExists( unsigned what ) const {
    return FindStringCache( what ) != nullptr;
}

PerSensorStringCache* SQLStringHashes::FindStringCache( unsigned what ) const {
    return m_cacheIndex.Find( what );
}

PerSensorStringCache& SQLStringHashes::ExistingCache( unsigned what ) const {
    PerSensorStringCache* cache = FindStringCache( what );
    if ( cache == nullptr ) {
        throw HashNotFound();
    }
    return *cache;
}

PerSensorStringCache* SQLStringHashes::GetStringCache( unsigned what ) {
    if ( PerSensorStringCache* cache = FindStringCache( what ) ) {
        return cache;
    }
    WriteLock const lock = LockForWriting( *m_cacheLock );
    std::unique_ptr<PerSensorStringCache>& entry = m_stringCaches[what];
    if ( entry == nullptr ) {
        entry = NewPerSensorStringCache( m_threadModel, m_stringsFolder, m_clock, what );
        m_cacheIndex.Insert( what, entry.get() );
    }
    return entry.get();
}

std::vector<unsigned> SQLStringHashes::CopyWhatHashes() const {
    ReadLock const lock = LockForReading( *m_cacheLock );
    std::vector<unsigned> hashes;
    hashes.reserve( m_stringCaches.size() );
    for ( auto const& entry : m_stringCaches ) {
        hashes.push_back( entry.first );
    }
    return hashes;
}

bool SQLStringHashes::HasBeenUsedInLastMinutes( unsigned what, unsigned minutes ) const {
    ReadLock const lock = LockForReading( *m_cacheLock );
    auto const found = m_stringCaches.find( what );
    return found != m_stringCaches.end() && found->second->HasReportedInLast( minutes );
}

void SQLStringHashes::GetMissingStringHashes( std::vector<EventID>& missing ) {
    for ( unsigned const what : CopyWhatHashes() ) {
        FindStringCache( what )->GetMissingStringHashes( missing );
    }
}

bool SQLStringHashes::IsMissingStringHashesEmpty() {
    for ( unsigned const what : CopyWhatHashes() ) {
        if ( !FindStringCache( what )->IsMissingStringHashesEmpty() ) {
            return false;
        }
    }
    return true;
}

std::vector<std::pair<unsigned, std::string>> SQLStringHashes::GetAllStringsMatchingHash(
    unsigned how ) {
    std::vector<std::pair<unsigned, std::string>> matches;
    for ( unsigned const what : CopyWhatHashes() ) {
        try {
            PerSensorStringCache& cache = *FindStringCache( what );
            if ( !cache.HasHash( how ) ) {
                continue;
            }
            if ( cache.GetCollisionFlag( how ) ) {
                auto colliding = cache.GetCollidingStrings( how );
                matches.emplace_back( what, std::move( colliding.first ) );
                matches.emplace_back( what, std::move( colliding.second ) );
            } else {
                matches.emplace_back( what, cache.GetStringFromHash( how, 0 ) );
            }
        } catch ( ... ) {
            KORVEL_LOG( 80, "Caught Exception in GetAllStringsMatchingHash: "
                                << WhatOfCaughtException() << std::endl );
        }
    }
    return matches;
}

// Per-sensor lookups: a sensor without a cache holds no text.

std::string SQLStringHashes::GetStringByWhatHow( EventID event, unsigned computerId ) {
    return ExistingCache( event.whatHash ).GetStringFromHash( event.valueHash, computerId );
}

bool SQLStringHashes::GetStringByWhatHowNoExcept( EventID event,
                                                  unsigned computerId,
                                                  std::string& text ) {
    PerSensorStringCache* cache = FindStringCache( event.whatHash );
    if ( cache == nullptr ) {
        return false;
    }
    if ( !cache->HasHash( event.valueHash ) ) {
        cache->NoticeMissingString( event.valueHash );
        return false;
    }
    try {
        text = cache->GetStringFromHash( event.valueHash, computerId );
        return true;
    } catch ( HashNotFound const& ) {
        return false;
    }
}

std::string SQLStringHashes::GetEscapedStringByWhatHow( EventID event, unsigned computerId ) {
    return OrOnError( FindStringCache( event.whatHash ), std::string( UnavailableText ),
                      [&]( PerSensorStringCache& cache ) {
                          return cache.GetEscapedStringFromHash( event.valueHash, computerId );
                      } );
}

std::pair<std::string, std::string> SQLStringHashes::GetCollidingStringsByWhatHow( EventID event ) {
    return ExistingCache( event.whatHash ).GetCollidingStrings( event.valueHash );
}

std::string SQLStringHashes::GetDelimitedString( unsigned what,
                                                 unsigned how,
                                                 unsigned computerId,
                                                 std::string const& delimiter,
                                                 unsigned index,
                                                 bool flag ) {
    return ExistingCache( what ).GetDelimitedString( how, computerId, delimiter, index, flag );
}

std::string SQLStringHashes::GetEscapedDelimitedString( unsigned what,
                                                        unsigned how,
                                                        unsigned computerId,
                                                        std::string const& delimiter,
                                                        unsigned index,
                                                        bool flag ) {
    return OrOnError( FindStringCache( what ), std::string( UnavailableText ),
                      [&]( PerSensorStringCache& cache ) {
                          return cache.GetEscapedDelimitedString( how, computerId, delimiter, index,
                                                                  flag );
                      } );
}

double SQLStringHashes::GetDoubleFromString(
    unsigned what,
    unsigned how,
    unsigned computerId,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    return OrOnError( FindStringCache( what ), 0.0, [&]( PerSensorStringCache& cache ) {
        return cache.GetDoubleFromString( how, computerId, convert, flag );
    } );
}

double SQLStringHashes::GetDoubleFromDelimitedPart(
    unsigned what,
    unsigned how,
    unsigned computerId,
    std::string const& delimiter,
    unsigned index,
    bool delimitedFlag,
    std::function<double( std::string const&, bool )>& convert,
    bool flag ) {
    return OrOnError( FindStringCache( what ), 0.0, [&]( PerSensorStringCache& cache ) {
        return cache.GetDoubleFromDelimitedString( how, computerId, delimiter, index, delimitedFlag,
                                                   convert, flag );
    } );
}

bool SQLStringHashes::CompareStrings(
    unsigned what,
    unsigned hashA,
    unsigned computerIdA,
    unsigned hashB,
    unsigned computerIdB,
    std::function<bool( std::string const&, std::string const& )>& predicate ) {
    return ExistingCache( what ).CompareStrings( hashA, computerIdA, hashB, computerIdB,
                                                 predicate );
}

bool SQLStringHashes::CompareDelimitedStrings(
    unsigned what,
    unsigned hashA,
    unsigned computerIdA,
    unsigned hashB,
    unsigned computerIdB,
    std::string const& delimiter,
    unsigned index,
    bool flag,
    std::function<bool( std::string const&, std::string const& )>& predicate ) {
    return ExistingCache( what ).CompareDelimitedStrings( hashA, computerIdA, hashB, computerIdB,
                                                          delimiter, index, flag, predicate );
}

bool SQLStringHashes::StringPassesFilter( QueryMessage::FilterOperation const& filter,
                                          unsigned what,
                                          unsigned how,
                                          unsigned computerId ) {
    return ExistingCache( what ).StringPassesFilter( filter, how, computerId );
}

bool SQLStringHashes::DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                                   unsigned what,
                                                   unsigned how,
                                                   unsigned computerId,
                                                   std::string const& delimiter,
                                                   unsigned index,
                                                   bool flag ) {
    return ExistingCache( what ).DelimitedStringPassesFilter( filter, how, computerId, delimiter,
                                                              index, flag );
}

unsigned SQLStringHashes::GetStringCountByHash( unsigned what ) {
    PerSensorStringCache* cache = FindStringCache( what );
    if ( cache == nullptr ) {
        return 0;
    }
    return cache->IsLoaded() ? cache->GetLoadedStringCount() : cache->GetFileStringCount();
}

bool SQLStringHashes::GetErrorFlagByWhatHow( EventID event, std::uint32_t computerId ) {
    return ExistingCache( event.whatHash ).IsError( event.valueHash, computerId );
}

bool SQLStringHashes::GetCollisionFlagByWhatHow( EventID event ) {
    PerSensorStringCache* cache = FindStringCache( event.whatHash );
    return cache != nullptr && cache->GetCollisionFlag( event.valueHash );
}

// Texts coming in.

void SQLStringHashes::AddString( unsigned what, std::string const& text, bool caseFlag ) {
    StringRow row;
    row.text = text;
    row.how = HashedString::HashWithCaseFlag( text, caseFlag );
    row.what = what;
    PerSensorStringCache& cache = *GetStringCache( what );
    cache.AddString( row );
    // The API reads what it added at once, without waiting for the flush job.
    cache.DoFlushAndSwap();
}

std::set<std::string> SQLStringHashes::GetWhiteListUrls() {
    MutexLock const lock = LockMutex( *m_whiteListMutex );
    std::set<std::string> urls;
    urls.swap( m_whiteListUrls );
    return urls;
}

void SQLStringHashes::SetClusterPeerAddresses( std::set<std::string> addresses ) {
    m_clusterPeers.Set( std::move( addresses ) );
}

bool SQLStringHashes::IsFromClusterPeer( MessageEndpoint& endpoint ) const {
    return m_clusterPeers.Contains( endpoint );
}

bool SQLStringHashes::AdmitUnderCaps( std::size_t bytes ) {
    std::uint32_t total = m_stringsTotal.load();
    for ( ;; ) {
        std::uint32_t const cap = m_maxStringsTotal.load();
        if ( cap != 0 && total > cap ) {
            KORVEL_LOG( 10, "String Message DROPPED!  maxStringsTotal exceeded: total="
                                << total << " max=" << cap << std::endl );
            m_capDropped.fetch_add( 1 );
            return false;
        }
        std::uint32_t const next =
            total == std::numeric_limits<std::uint32_t>::max() ? total : total + 1;
        if ( m_stringsTotal.compare_exchange_weak( total, next ) ) {
            break;
        }
    }
    std::uint32_t const capMB = m_maxStringsTotalMB.load();
    std::uint32_t const totalMB = RoundedMB( m_stringsTotalBytes.load() );
    if ( capMB != 0 && totalMB > capMB ) {
        KORVEL_LOG( 10, "String Message DROPPED!  maxStringsTotalMB exceeded: total="
                            << totalMB << " max=" << capMB << std::endl );
        m_stringsTotal.fetch_sub( 1 );
        m_capDropped.fetch_add( 1 );
        return false;
    }
    m_stringsTotalBytes.fetch_add( bytes );
    return true;
}

void SQLStringHashes::StringHashHandler( StringHashMessage const& message,
                                         MessageEndpoint& endpoint,
                                         StopInterface* ) {
    std::uint32_t const hash = message.stringHash;
    std::uint32_t const what = message.whatHash;
    if ( what == QueryMessage::ReservedSensorHash_URLWhiteListRequest ) {
        MutexLock const lock = LockMutex( *m_whiteListMutex );
        if ( m_whiteListUrls.size() < MaxWhiteListUrls ) {
            m_whiteListUrls.insert( message.text );
        } else if ( m_whiteListUrls.count( message.text ) == 0 ) {
            m_whiteListDropped.fetch_add( 1 );
        }
        return;
    }
    StringRow row;
    row.how = hash;
    row.what = what;
    row.parent = message.parentHash;

    PerSensorStringCache* const cache = FindStringCache( what );
    if ( cache == nullptr ) {
        KORVEL_LOG( 10, "String Message DROPPED! what hash does not exist, Hash="
                            << hash << ", WhatHash= " << what << std::endl );
        return;
    }
    bool const forwardable = message.tryReport || message.ttl != 0 || !message.pluralSet;
    // Agents never send the forwarded marks; from anyone but a current peer they are forged.
    if ( !forwardable && !IsFromClusterPeer( endpoint ) ) {
        m_strangerDropped.fetch_add( 1 );
        KORVEL_LOG( 10, "Cluster String Message DROPPED! sender is not a cluster peer, Hash="
                            << hash << ", WhatHash= " << what << std::endl );
        return;
    }
    bool const known = cache->HasHash( hash );

    if ( known && cache->IsCollisionCheckingOn() &&
         cache->IsHashCollision( hash, AsBytes( message.text ) ) ) {
        if ( !cache->IsValidHash( hash, AsText( message.text ) ) ) {
            KORVEL_LOG( 10, "Colliding String Message, Hash=" << hash << ", WhatHash= " << what
                                                              << " FAILED VERIFICATION, str="
                                                              << message.text << std::endl );
            return;
        }
        row.text = message.text;
        CheckForError( row );
        if ( row.isError && IsGenericError( *cache, row, false ) ) {
            KORVEL_LOG( 10, "Hash Collision Detected: Generic Error, Hash="
                                << hash << ", WhatHash= " << what
                                << ", genericized string=" << row.text << std::endl );
        }
        cache->SetHashCollisionString( hash, row.text, row.isError );
        auto const colliding = cache->GetCollidingStrings( hash );
        KORVEL_LOG( 10, "Hash Collision Detected: String Message, Hash="
                            << hash << ", WhatHash= " << what << ", collidingStrings="
                            << colliding.first << "," << colliding.second << std::endl );
    } else if ( known ) {
        if ( m_sendKnownStringHashes.load() == 0 ) {
            KORVEL_LOG( 30, "String Message, Hash=" << hash << ", WhatHash= " << what
                                                    << " HASH FOUND, ignore msg." << std::endl );
            return;
        }
    } else if ( !cache->IsValidHash( hash, AsText( message.text ) ) ) {
        // Only a peer server's forwarded text may stand under a hash other than its own.
        if ( !forwardable ) {
            row.text = message.text;
            if ( row.text.find( "[filepath]" ) != std::string::npos ) {
                row.how = HashedString::HashWithCaseFlag( row.text, cache->GetIgnoreCaseFlag() );
                // Only error texts have their paths folded.
                row.isError = true;
                cache->AddFilePathError( row, hash );
                KORVEL_LOG( 30, "Filepath Error message from cluster, Hash="
                                    << row.how << ", WhatHash= " << what << std::endl );
                return;
            }
            if ( row.text == "Sensor Error" ) {
                KORVEL_LOG( 70, "Generic Error message from cluster, Hash="
                                    << hash << ", WhatHash= " << what << std::endl );
                cache->AddGenericError( hash, row.parent );
                return;
            }
        }
        KORVEL_LOG( 10, "New String Message, Hash=" << hash << ", WhatHash= " << what
                                                    << " FAILED VERIFICATION, str=" << message.text
                                                    << std::endl );
        return;
    }

    if ( forwardable ) {
        KORVEL_LOG( 90, "String Message, Hash=" << hash << ", WhatHash= " << what
                                                << " Add to Cluster Batch." << std::endl );
        AddToClusterBatch( message );
    } else {
        KORVEL_LOG( 90, "String Message, Hash=" << hash << ", WhatHash= " << what
                                                << " tryreport=" << TrueFalse( message.tryReport )
                                                << " pluralset=" << TrueFalse( message.pluralSet )
                                                << " ttl=" << message.ttl
                                                << " NOT ADDED to Cluster Batch." << std::endl );
    }
    if ( known ) {
        return;
    }

    // Caps come before any text is recorded, error texts included, so that they hold for every
    // text an agent can make new.
    if ( !AdmitUnderCaps( message.text.size() ) ) {
        return;
    }
    row.text = message.text;
    CheckForError( row );
    if ( row.isError && IsGenericError( *cache, row, true ) ) {
        return;
    }
    KORVEL_LOG( 30, "String Message, Hash=" << hash << " Text=" << row.text << std::endl );
    cache->AddString( row );
}

void SQLStringHashes::AddToClusterBatch( StringHashMessage const& message ) {
    if ( m_noClusterServers.load() != 0 ) {
        return;
    }
    if ( m_clusterQueue->Count() >= MaxClusterQueue ) {
        m_clusterDropped.fetch_add( 1 );
        return;
    }
    m_clusterQueue->Push(
        Owned<StringHashMessage*, DisposeByDeleting>( new StringHashMessage( message ) ) );
}

std::uint32_t SQLStringHashes::ClusterQueueCountForTesting() const {
    return m_clusterQueue->Count();
}

std::vector<StringHashMessage> SQLStringHashes::TakeClusterQueueForTesting() {
    std::vector<StringHashMessage> taken;
    for ( StringHashMessage* message : m_clusterQueue->Flush() ) {
        Owned<StringHashMessage*, DisposeByDeleting> const owned( message );
        taken.push_back( *message );
    }
    return taken;
}

// Error classification.

void SQLStringHashes::CheckForError( StringRow& row ) const {
    row.isError = IsKnownErrorText( row.text, m_installFolders );
    if ( !row.isError && m_errorStringPrefixesEmpty.load() == 0 ) {
        std::shared_ptr<std::vector<std::string> const> prefixes;
        {
            MutexLock const lock = LockMutex( *m_refreshMutex );
            prefixes = m_errorStringPrefixes;
        }
        row.isError = BeginsWithErrorPrefix( row.text, *prefixes );
    }
    if ( !row.isError && m_errorStringRegexesEmpty.load() == 0 ) {
        std::shared_ptr<ErrorPatternList const> patterns;
        {
            MutexLock const lock = LockMutex( *m_refreshMutex );
            patterns = m_errorStringRegexes;
        }
        row.isError = patterns->MatchesWhole( row.text );
    }
}

bool SQLStringHashes::IsGenericError( PerSensorStringCache& cache,
                                      StringRow& row,
                                      bool record ) const {
    if ( row.text == "Sensor Error" ) {
        cache.AddGenericError( row.how, row.parent );
        return true;
    }
    if ( m_genericErrorStringFlag.load() != 0 ) {
        KORVEL_LOG( 70, "Generic Error message substituted for: "
                            << row.text << ", Hash=" << row.how << ", WhatHash= " << row.what
                            << std::endl );
        if ( record ) {
            cache.AddGenericError( row.how, row.parent );
        }
        return true;
    }
    if ( !ReplaceScriptPath( row.text, m_installFolders ) ) {
        return false;
    }
    unsigned const oldHash = row.how;
    row.how = HashedString::HashWithCaseFlag( row.text, cache.GetIgnoreCaseFlag() );
    if ( record ) {
        cache.AddFilePathError( row, oldHash );
    }
    KORVEL_LOG(
        30, "Error message, filepath replaced, Hash=" << row.how << ", WhatHash= " << row.what
                                                      << " HASH FOUND, ignore msg." << std::endl );
    return true;
}

// Diagnostics.

unsigned SQLStringHashes::GetStringsTotalMB() const {
    return RoundedMB( m_stringsTotalBytes.load() );
}

void SQLStringHashes::GetDiagnostics( ServerDiagnosticData& data ) {
    data.AddKeyValue( "NameData", GetNameStringCount() );
    data.AddKeyValue( "AllNameHash", GetAllNameStringHash() );
    data.AddKeyValue( "Last String Batch Size", m_lastStringBatchSize.load() );
    bool const detailed = data.GetVerbosity() >= 70;
    std::uint64_t count = 0;
    std::uint64_t size = 0;
    std::uint64_t bytes = 0;
    std::uint64_t dropped = m_capDropped.load();
    for ( unsigned const what : CopyWhatHashes() ) {
        PerSensorStringCache& cache = *FindStringCache( what );
        count += cache.GetLoadedStringCount();
        dropped += cache.GetDroppedStringCount();
        if ( detailed ) {
            size += cache.GetStringSize();
            bytes += cache.GetLoadedStringBytes();
        }
        if ( cache.GetLastFlushDurationMS() != 0 ) {
            unsigned defaultMax = 0;
            {
                MutexLock const lock = LockMutex( *m_refreshMutex );
                defaultMax = m_defaultMaxStringsPerSensor;
            }
            cache.GetDiagnostics( data, defaultMax );
        }
    }
    data.AddKeyValue( "Total String Count", static_cast<unsigned long>( count ) );
    if ( detailed ) {
        data.AddKeyValue( "Total String Size", static_cast<unsigned long>( size ) );
        data.AddKeyValue( "Total String Bytes", static_cast<unsigned long>( bytes ) );
        data.AddKeyValue( "Total String MB", Narrow<unsigned>( ( bytes + 524288 ) / 1048576 ) );
    }
    data.AddKeyValue( "Total String Cap", m_maxStringsTotal.load() );
    data.AddKeyValue( "Total String Memory Cap (in MB)", m_maxStringsTotalMB.load() );
    {
        MutexLock const lock = LockMutex( *m_refreshMutex );
        data.AddKeyValue( "Cleaning Threshold Percentage", m_cleanThresholdPercentage );
    }
    data.AddKeyValue( "String Messages Dropped For Caps", static_cast<unsigned long>( dropped ) );
    data.AddKeyValue( "White List URLs Dropped",
                      static_cast<unsigned long>( m_whiteListDropped.load() ) );
    data.AddKeyValue( "Cluster String Messages Dropped",
                      static_cast<unsigned long>( m_clusterDropped.load() ) );
    data.AddKeyValue( "Cluster String Messages From Strangers Dropped",
                      static_cast<unsigned long>( m_strangerDropped.load() ) );
    data.AddKeyValue( "String Retries Received",
                      static_cast<unsigned long>( m_stringRetriesReceived.load() ) );
    for ( StatusRecorder const* recorder : { m_refreshStatus.get(), m_cacheStatus.get() } ) {
        if ( recorder != nullptr ) {
            data.AddKeyValue(
                recorder == m_refreshStatus.get() ? "String Refresh Status" : "String Cache Status",
                data.GetVerbosity() < 40 ? recorder->GetLatestRecordStatus()
                                         : recorder->GetLatestRecordSummary() );
        }
    }
}

// Collision-question bookkeeping.

void SQLStringHashes::AddCollisionQuestion( unsigned what,
                                            unsigned questionId,
                                            MonotonicTime created ) {
    MutexLock const lock = LockMutex( *m_collisionMutex );
    m_collisionQuestionsByWhat[what].insert( questionId );
    m_collisionQuestionTimes[questionId] = created;
    m_activeCollisionQuestions.exchange(
        static_cast<std::uint32_t>( m_collisionQuestionTimes.size() ) );
}

void SQLStringHashes::RemoveCollisionQuestion( unsigned what, unsigned questionId ) {
    MutexLock const lock = LockMutex( *m_collisionMutex );
    auto const found = m_collisionQuestionsByWhat.find( what );
    if ( found != m_collisionQuestionsByWhat.end() ) {
        found->second.erase( questionId );
    }
    m_collisionQuestionTimes.erase( questionId );
    m_activeCollisionQuestions.exchange(
        static_cast<std::uint32_t>( m_collisionQuestionTimes.size() ) );
}

bool SQLStringHashes::IsCollisionQuestionActive( unsigned questionId ) const {
    MutexLock const lock = LockMutex( *m_collisionMutex );
    return m_collisionQuestionTimes.count( questionId ) != 0;
}

// Test hooks.

void SQLStringHashes::SetErrorFlagForTesting( EventID event, bool isError ) {
    StringRow row;
    row.text = "string " + std::to_string( event.valueHash );
    row.how = event.valueHash;
    row.what = event.whatHash;
    row.isError = isError;
    PerSensorStringCache& cache = *GetStringCache( event.whatHash );
    cache.AddString( row );
    cache.DoFlushAndSwap();
}

void SQLStringHashes::SetTotalsForTesting( unsigned stringsTotal, unsigned long stringsBytes ) {
    m_stringsTotal.exchange( stringsTotal );
    m_stringsTotalBytes.exchange( stringsBytes );
}

void SQLStringHashes::SetCapsForTesting( unsigned maxStringsTotal, unsigned maxStringsTotalMB ) {
    m_maxStringsTotal.exchange( maxStringsTotal );
    m_maxStringsTotalMB.exchange( maxStringsTotalMB );
}

void SQLStringHashes::SetSendKnownStringHashesForTesting( bool send ) {
    m_sendKnownStringHashes.exchange( send ? 1 : 0 );
}

void SQLStringHashes::SetErrorListsForTesting( std::vector<std::string> prefixes,
                                               ErrorPatternList patterns ) {
    m_errorStringPrefixesEmpty.exchange( prefixes.empty() ? 1 : 0 );
    m_errorStringRegexesEmpty.exchange( patterns.Empty() ? 1 : 0 );
    MutexLock const lock = LockMutex( *m_refreshMutex );
    m_errorStringPrefixes =
        std::make_shared<std::vector<std::string> const>( std::move( prefixes ) );
    m_errorStringRegexes = std::make_shared<ErrorPatternList const>( std::move( patterns ) );
}

void SQLStringHashes::SetGenericErrorStringFlagForTesting( bool generic ) {
    m_genericErrorStringFlag.exchange( generic ? 1 : 0 );
}
