// SQLQueryMessageSaving.cpp - saving the result caches of saved-question chains to the data
// folder, loading them at start, and cleaning caches, chains and handled questions that are gone.

#include "Server/Results/SQLQueryMessage.h"

#include <sys/stat.h>

#include <algorithm>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "Foundation/LogStream.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "SQLAccess/SACommand.h"
#include "SQLAccess/SAConnection.h"
#include "SQLAccess/SAException.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/KorvelDatabaseQuery.h"
#include "Server/Database/SQLConnector.h"
#include "Server/Results/ResultCacheSerializer.h"
#include "Server/Settings/SettingsCache.h"

namespace {

bool IsCountQuestion( std::vector<std::uint32_t> const& whatHashes ) {
    return whatHashes.size() == 2 && whatHashes[0] == QueryMessage::NoResultsHash;
}

// Removes the entries of the map whose mostRecentQIDAndTimeMap time is at least maxAge before
// now (an entry without a time counts as old), together with those times.
template <typename Map>
void RemoveAged( Map& map, ResultCache& cache, AbsoluteTime now, TimeDifference maxAge ) {
    for ( auto entry = map.begin(); entry != map.end(); ) {
        auto& recent = cache.mostRecentQIDAndTimeMap[entry->first];
        if ( now - recent.second >= maxAge ) {
            cache.mostRecentQIDAndTimeMap.erase( entry->first );
            entry = map.erase( entry );
        } else {
            ++entry;
        }
    }
}

// A regular file of some size (not a link, which is never followed).
bool IsNonEmptyFile( std::string const& path ) {
    struct stat status {};
    return lstat( path.c_str(), &status ) == 0 && S_ISREG( status.st_mode ) && status.st_size > 0;
}

// Keeps a file that could not be read beside it, so that the next save does not replace the
// only copy of what it held; an earlier kept copy is replaced.
void KeepUnreadableFile( std::string const& path ) {
    if ( !IsNonEmptyFile( path ) ) {
        return;
    }
    std::string const kept = path + ".unreadable";
    boost::system::error_code error;
    boost::filesystem::rename( path, kept, error );
    if ( !error ) {
        KORVEL_LOG( 0, "Kept unreadable result cache file as " << kept );
    } else {
        KORVEL_LOG( 0, "Failed to keep unreadable result cache file " << path << ": "
                                                                      << error.message() );
    }
}

}  // namespace

void SQLQueryMessage::SaveResultCache( StopInterface& ) {
    std::uint32_t const segmentSize =
        GetGlobalSettingsCache().GetUInt32SettingValue( "result_cache_serialization_segment_size", 1000 );
    MutexLock const saveClean = LockMutex( *m_saveCleanMutex );
    try {
        ResultCacheSerializer serializer( m_dataFolder );
        std::string const path = serializer.GetWritePath().string();
        KORVEL_LOG( 50, "Begin save result cache to " << path );
        std::string const epoch = m_databaseEpoch;
        std::set<std::uint32_t> questionIDs;
        RecentSQIDMap recentSQIDs;
        CopySerializationData( questionIDs, recentSQIDs );
        serializer.BeginWrite( epoch, recentSQIDs );
        for ( std::uint32_t questionID : questionIDs ) {
            ResultCache copy;
            {
                ReadLock const lock = LockForReading( *m_resultCacheLock );
                auto const found = m_resultCaches.find( questionID );
                if ( found != m_resultCaches.end() ) {
                    copy = found->second;
                }
            }
            serializer.Write( questionID, copy, segmentSize );
        }
        serializer.WriteEnd();
        KORVEL_LOG( 50, "End save result cache to " << path );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error saving result cache: " << WhatOfCaughtException() );
        throw;
    }
}

void SQLQueryMessage::CopySerializationData( std::set<std::uint32_t>& questionIDs,
                                             RecentSQIDMap& recentSQIDs ) {
    KORVEL_LOG( 50, "CopySerializationData, before Lock" );
    ReadLock const lock = LockForReading( *m_resultCacheLock );
    KORVEL_LOG( 50, "CopySerializationData, after Lock" );
    for ( auto const& entry : m_recentSQIDs ) {
        if ( m_resultCaches.count( entry.second ) != 0 ) {
            questionIDs.insert( entry.second );
        }
    }
    recentSQIDs = m_recentSQIDs;
}

void SQLQueryMessage::LoadResultCache() {
    std::string epoch;
    std::map<std::uint32_t, ResultCache> caches;
    RecentSQIDMap recentSQIDs;
    ResultCacheSerializer const serializer( m_dataFolder );
    // The oldest format holds no epoch: such a file is taken as this database's.
    if ( serializer.GetVersion() == ResultCacheSerializer::Text ) {
        epoch = m_databaseEpoch;
    }
    std::string const path = serializer.GetReadPath().string();
    KORVEL_LOG( 50, "Begin load result cache from " << path );
    try {
        serializer.Read( epoch, caches, recentSQIDs );
    } catch ( ... ) {
        KeepUnreadableFile( path );
        throw;
    }
    // Every file of the record format starts with its epoch; a file that gave none held nothing
    // readable.
    if ( serializer.GetVersion() == ResultCacheSerializer::Records && epoch.empty() ) {
        KORVEL_LOG( 0, "Result cache file " << path << " holds no readable record" );
        KeepUnreadableFile( path );
    }
    KORVEL_LOG( 50, "End load result cache from " << path );
    SwapSerializationData( epoch, caches, recentSQIDs );
}

void SQLQueryMessage::SwapSerializationData( std::string const& epoch,
                                             std::map<std::uint32_t, ResultCache>& caches,
                                             RecentSQIDMap& recentSQIDs ) {
    KORVEL_LOG( 50, "SwapSerializationData, before Lock" );
    WriteLock const lock = LockForWriting( *m_resultCacheLock );
    KORVEL_LOG( 50, "SwapSerializationData, after Lock" );
    if ( epoch == m_databaseEpoch ) {
        m_resultCaches.swap( caches );
        m_recentSQIDs.swap( recentSQIDs );
    }
}

void SQLQueryMessage::DoCleanResultCache( StopInterface& stop ) {
    MutexLock const saveClean = LockMutex( *m_saveCleanMutex );
    AbsoluteTime const now = m_clock.Now();
    SettingsCache const& settings = GetGlobalSettingsCache();
    std::uint32_t const maxCacheAge = settings.GetUInt32SettingValue( "max_result_cache_age", 3600 );
    TimeDifference const maxMostRecentAge(
        settings.GetNumericSettingValue( "max_most_recent_age", 7 ) * 86400.0 );
    m_fineGrainedLocks.store(
        settings.GetNumericSettingValue( "reports_use_fine_grained_locks", 0 ) != 0 ? 1 : 0 );

    KorvelDatabaseQuery active;
    active.SQLServer( "select id from questions where expiration > DATEADD( second, -" +
                      std::to_string( maxCacheAge ) + ", GETUTCDATE() )" )
        .Postgres( "select id from questions where expiration > ( GETUTCDATE() - ( INTERVAL '1 second' * " +
                   std::to_string( maxCacheAge ) + " ) )" );
    // Chains of saved questions that were deleted are dropped, so that their newest question's
    // cache does not stay for good.
    KorvelDatabaseQuery savedQuestions;
    savedQuestions.All( "select id from saved_questions where deleted_flag = 0", 0 );

    std::vector<std::uint32_t> keep;
    std::set<std::uint32_t> liveSavedQuestions;
    // Any failure, also in getting a connection, is logged and leaves every cache untouched.
    bool logged = false;
    try {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        try {
            if ( !connector->IsConnected( lock ) ) {
                connector->Reconnect( lock );
            }
            SAConnection& connection = connector->GetConnection( lock );
            // The access layer's own commands, so that a failure arrives as its SAException.
            SACommand query( &connection, active.Get( connection ) );
            query.Execute();
            while ( query.FetchNext() ) {
                keep.push_back( static_cast<std::uint32_t>( query.Field( "id" ).asLong() ) );
            }
            SACommand saved( &connection, savedQuestions.Get( connection ) );
            saved.Execute();
            while ( saved.FetchNext() ) {
                liveSavedQuestions.insert( static_cast<std::uint32_t>( saved.Field( "id" ).asLong() ) );
            }
        } catch ( SAException const& error ) {
            KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) );
            logged = true;
            try {
                connector->Reconnect( lock );
            } catch ( ... ) {
            }
            throw;
        }
    } catch ( SAException const& error ) {
        if ( !logged ) {
            KORVEL_LOG( 0, "SQL Exception: " << SQLErrorMessage( error ) );
        }
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception from Clean in SQLQueryMessage, " << WhatOfCaughtException() );
        throw;
    }
    if ( stop.IsStopped() ) {
        return;
    }

    KORVEL_LOG( 20, "CleanResultCache: Before Lock For Writing for CleanResultCache" );
    {
        WriteLock const lock = LockForWriting( *m_resultCacheLock );
        KORVEL_LOG( 20, "CleanResultCache: After Lock For Writing for CleanResultCache" );
        for ( auto chain = m_recentSQIDs.begin(); chain != m_recentSQIDs.end(); ) {
            if ( liveSavedQuestions.count( chain->first.first ) == 0 ) {
                chain = m_recentSQIDs.erase( chain );
            } else {
                keep.push_back( chain->second );
                ++chain;
            }
        }
        std::sort( keep.begin(), keep.end() );
        keep.erase( std::unique( keep.begin(), keep.end() ), keep.end() );
        auto const kept = [&keep]( std::uint32_t questionID ) {
            return std::binary_search( keep.begin(), keep.end(), questionID );
        };

        for ( auto entry = m_resultCaches.begin(); entry != m_resultCaches.end(); ) {
            ResultCache& cache = entry->second;
            if ( kept( entry->first ) ) {
                if ( IsCountQuestion( cache.whatHashVector ) ) {
                    cache.computerToResultMap.clear();
                    RemoveAged( cache.howHashToCountMap, cache, now, maxMostRecentAge );
                } else {
                    cache.howHashToCountMap.clear();
                    RemoveAged( cache.computerToResultMap, cache, now, maxMostRecentAge );
                }
                ++entry;
            } else if ( cache.IsLastAccessedOlderThan( now - TimeDifference( maxCacheAge ) ) ) {
                entry = m_resultCaches.erase( entry );
            } else {
                ++entry;
            }
        }
        // A handled question is forgotten with its cache, once it is no longer kept.
        for ( auto entry = m_questionData.begin(); entry != m_questionData.end(); ) {
            if ( !kept( entry->first ) && m_resultCaches.count( entry->first ) == 0 ) {
                entry = m_questionData.erase( entry );
            } else {
                ++entry;
            }
        }
    }
    KORVEL_LOG( 20, "CleanResultCache: Released Lock For Writing for CleanResultCache" );
}
