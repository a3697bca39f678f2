// SQLQueryMessage.cpp - report intake, folding reports into result caches, and their readers.

#include "Server/Results/SQLQueryMessage.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Results/AnswerValues.h"
#include "Server/Results/ReportQueue.h"
#include "Server/Results/SelectResultShape.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// Agents' counts are summed into 32-bit fields that the result-cache file keeps; a sum that
// would wrap stays at the largest value instead.
std::uint32_t SaturatingAdd( std::uint32_t a, std::uint32_t b ) {
    std::uint32_t const sum = a + b;
    return sum < a ? std::numeric_limits<std::uint32_t>::max() : sum;
}

bool HasNoFilter( QueryMessage::FilterGroup const& group ) {
    return group.ops.empty() && group.groups.empty();
}

bool IsCountQuestion( std::vector<std::uint32_t> const& whatHashes ) {
    return whatHashes.size() == 2 && whatHashes[0] == QueryMessage::NoResultsHash;
}

// Visits a row's columns, one per what hash: a plural column yields its list (a missing list is
// passed over), a singular one its next value, or none when the values are used up. The visitor
// returns true to stop the walk; the answer is whether it did.
template <typename Plural, typename Singular>
bool VisitColumns( std::vector<std::uint32_t> const& whatHashes,
                   QueryMessage::SelectResult const& result,
                   Plural&& plural,
                   Singular&& singular ) {
    std::size_t lists = 0;
    std::size_t values = 0;
    for ( std::size_t column = 0; column < whatHashes.size(); ++column ) {
        if ( IsPluralColumn( result, column ) ) {
            if ( lists < result.pluralResults.size() &&
                 plural( whatHashes[column], result.pluralResults[lists] ) ) {
                return true;
            }
            ++lists;
        } else {
            std::uint32_t const* value =
                values < result.singularResults.size() ? &result.singularResults[values] : nullptr;
            ++values;
            if ( singular( whatHashes[column], value ) ) {
                return true;
            }
        }
    }
    return false;
}

}  // namespace

SQLQueryMessage::SQLQueryMessage( Clock& clock,
                                  ThreadModel& threadModel,
                                  Network& network,
                                  DatabaseConnectionPool& pool,
                                  std::string const& dataFolder,
                                  StopInterface& stop,
                                  ConnectionFactory& connectionFactory,
                                  ServerSensorStats& sensorStats )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_pool( pool ),
      m_stop( stop ),
      m_sensorStats( sensorStats ),
      m_resultCacheLock( threadModel.NewReadWriteLock() ),
      m_reportCountLock( threadModel.NewReadWriteLock() ),
      m_saveCleanMutex( threadModel.NewMutex( true ) ),
      m_dataFolder( dataFolder ),
      m_databaseEpoch( "Jan  1 2000 12:00AM" ),
      m_network( network ),
      m_serverConnections( std::make_unique<ServerConnectionSet>( clock, threadModel, pool, network,
                                                                  connectionFactory, stop ) ),
      m_clusterPeers( threadModel ) {
    SettingsCache const& settings = GetGlobalSettingsCache();
    std::uint32_t const queueLimit = settings.GetUInt32SettingValue( "report_queue_limit", DefaultQueueLimit );
    m_cacheQueue = std::make_unique<ReportQueue>( queueLimit, 0 );
    m_clusterQueue = std::make_unique<ReportQueue>( queueLimit, 1 );
    m_maxReportIDsPerQuestion =
        settings.GetUInt32SettingValue( "max_report_ids_per_question", DefaultMaxReportIDsPerQuestion );
    m_maxRowsPerQuestion =
        settings.GetUInt32SettingValue( "max_rows_per_question", DefaultMaxRowsPerQuestion );
    m_databaseEpoch = settings.GetTextSettingValue( "DatabaseEpoch", m_databaseEpoch );
    try {
        LoadResultCache();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to load result cache, " << WhatOfCaughtException() );
    }
}

SQLQueryMessage::~SQLQueryMessage() = default;

void SQLQueryMessage::QueryMessageHandler( QueryMessage const& report,
                                           MessageEndpoint& from,
                                           StopInterface* ) {
    KORVEL_LOG( 50, "Query Report, id=" << report.QuestionID() << " reportid= " << report.reportID
                                        << "resultsSize= " << report.SelectResults().size()
                                        << "ttl=" << report.ttl << ", initialTTL=" << report.InitialTTL()
                                        << ", testedCount=" << report.tested
                                        << ", passedCount=" << report.passed
                                        << ", fromAddr=" << from.GetDestinationAddress().ToString()
                                        << ", fromAddr2=" << from.GetSendAddress().ToString() );
    if ( RefuseStrangersBatch( from ) ) {
        return;
    }
    bool cluster = true;
    if ( report.serial == 0 && !report.HasFilters() ) {
        // Only a peer server strips a report this way; from anyone else it is an agent's report
        // and the cluster gets it too.
        cluster = !IsClusterPeer( from );
        if ( cluster ) {
            m_untrustedForwardedReports.fetch_add( 1, std::memory_order_relaxed );
        }
    }
    if ( report.QuestionID() == SensorStatsQuestionID ) {
        m_sensorStats.QueueResponse( report );
        AddToBatches( report, false, cluster );
        return;
    }
    AddToBatches( report, true, cluster );
}

void SQLQueryMessage::AddToCacheBatch( QueryMessage const& report ) {
    AddToBatches( report, true, false );
}

void SQLQueryMessage::AddToClusterBatch( QueryMessage const& report ) {
    AddToBatches( report, false, true );
}

void SQLQueryMessage::AddToBatches( QueryMessage const& report, bool cache, bool cluster ) {
    cache = cache && m_cacheQueue->HasRoom();
    cluster = cluster && m_clusterQueue->HasRoom();
    std::uint32_t const holders = ( cache ? 1 : 0 ) + ( cluster ? 1 : 0 );
    if ( holders == 0 ) {
        return;
    }
    QueuedReport* const shared = new QueuedReport( report, holders );
    if ( cache ) {
        m_cacheQueue->Push( shared );
    }
    if ( cluster ) {
        m_clusterQueue->Push( shared );
    }
}

bool SQLQueryMessage::IsClusterPeer( MessageEndpoint const& from ) const {
    return m_clusterPeers.Contains( from );
}

void SQLQueryMessage::SetClusterPeerAddresses( std::set<std::string> addresses ) {
    m_clusterPeers.Set( std::move( addresses ) );
}

void SQLQueryMessage::CacheQueryResults( QueryMessage const& report ) {
    std::uint32_t const questionID = report.QuestionID();
    auto [found, created] = m_resultCaches.try_emplace( questionID );
    ResultCache& cache = found->second;
    // One search of the kept ids serves the duplicate check and the insertion (a new cache's
    // set is empty).
    auto const idAt = cache.reportIDSet.lower_bound( report.reportID );
    if ( created ) {
        cache.whatHashVector = report.SelectWhatHashes();
    } else if ( report.reportID != 0 && idAt != cache.reportIDSet.end() && *idAt == report.reportID ) {
        KORVEL_LOG( 50, "Dropping Duplicate Query Report, id="
                            << questionID << " reportid= " << report.reportID << " ttl=" << report.ttl
                            << ", initialTTL=" << report.InitialTTL() << ", testedCount="
                            << report.tested << ", passedCount=" << report.passed );
        return;
    }
    if ( report.reportID != 0 ) {
        if ( cache.reportIDSet.size() < m_maxReportIDsPerQuestion ) {
            cache.reportIDSet.emplace_hint( idAt, report.reportID );
        } else {
            // Still folded in; only a repeat of this report would be taken for a new one.
            m_reportIDsNotKept.fetch_add( 1, std::memory_order_relaxed );
        }
    }
    AbsoluteTime const now = m_clock.Now();
    if ( cache.whatHashVector.empty() ) {
        cache.whatHashVector = report.SelectWhatHashes();
    }
    cache.tested = SaturatingAdd( cache.tested, report.tested );
    cache.passed = SaturatingAdd( cache.passed, report.passed );
    cache.mr_tested = SaturatingAdd( cache.mr_tested, report.mrTested );
    cache.mr_passed = SaturatingAdd( cache.mr_passed, report.mrPassed );
    cache.reportCount = SaturatingAdd( cache.reportCount, 1 );
    cache.noFilterFlag =
        HasNoFilter( report.GetFilterGroup() ) && HasNoFilter( report.GetManagementRightsGroup() );

    bool const countQuestion = IsCountQuestion( report.SelectWhatHashes() );
    // Every row of a question has its entry here first, so this bounds the question's rows.
    auto roomFor = [this, &cache]( std::uint32_t key ) {
        if ( cache.mostRecentQIDAndTimeMap.size() < m_maxRowsPerQuestion ||
             cache.mostRecentQIDAndTimeMap.count( key ) != 0 ) {
            return true;
        }
        m_rowsNotKept.fetch_add( 1, std::memory_order_relaxed );
        return false;
    };
    for ( QueryMessage::SelectResult const& result : report.SelectResults() ) {
        if ( countQuestion ) {
            if ( result.singularResults.size() != 2 ) {
                continue;
            }
            std::uint32_t const count = result.singularResults[0];
            std::uint32_t const hash = result.singularResults[1];
            KORVEL_LOG( 90, "Cache Count Result, hash=" << hash << "count=" << count );
            if ( !roomFor( hash ) ) {
                continue;
            }
            auto& entry = cache.mostRecentQIDAndTimeMap[hash];
            if ( entry.first == questionID ) {
                std::uint32_t& total = cache.howHashToCountMap[hash];
                total = SaturatingAdd( total, count );
                if ( now > entry.second ) {
                    entry.second = now;
                }
            } else {
                entry = { questionID, now };
                cache.howHashToCountMap[hash] = count;
            }
            continue;
        }
        if ( !roomFor( result.computerID ) ) {
            continue;
        }
        // One search finds the computer's row or where a new one goes.
        auto const at = cache.computerToResultMap.lower_bound( result.computerID );
        bool const known = at != cache.computerToResultMap.end() && at->first == result.computerID;
        KORVEL_LOG( 90, "Cache Select Result, id="
                            << result.computerID << "newAnswerTime=" << result.answerTime
                            << "oldAnswerTime="
                            << ( known ? at->second.answerTime : QueryMessage::SelectResult().answerTime ) );
        auto& entry = cache.mostRecentQIDAndTimeMap[result.computerID];
        if ( entry.first == questionID ) {
            if ( !known ) {
                if ( result.answerTime > QueryMessage::SelectResult().answerTime ) {
                    cache.computerToResultMap.emplace_hint( at, result.computerID, result );
                    entry.second = result.answerTime;
                }
            } else if ( result.answerTime > at->second.answerTime ) {
                at->second = result;
                entry.second = result.answerTime;
            }
        } else {
            if ( known ) {
                at->second = result;
            } else {
                cache.computerToResultMap.emplace_hint( at, result.computerID, result );
            }
            entry = { questionID, result.answerTime };
        }
    }
}

void SQLQueryMessage::DoProcessCacheBatch( StopInterface& stop ) {
    if ( stop.IsStopped() ) {
        return;
    }
    std::vector<QueuedReport*> batch = m_cacheQueue->Flush();
    KORVEL_LOG( 20, "ProcessCacheBatch: Before Message Batch cnt=" << batch.size() );
    auto fold = [this]( QueryMessage const& report ) {
        try {
            CacheQueryResults( report );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Caught exception from CacheQueryResults: " << WhatOfCaughtException() );
        }
    };
    if ( m_fineGrainedLocks.load() == 0 ) {
        KORVEL_LOG( 20, "ProcessCacheBatch: Before Lock For Writing for CacheQueryResults (not finegrained)" );
        WriteLock const lock = LockForWriting( *m_resultCacheLock );
        KORVEL_LOG( 20, "ProcessCacheBatch: After Lock For Writing for CacheQueryResults (not finegrained)" );
        for ( auto report = batch.rbegin(); report != batch.rend() && !stop.IsStopped(); ++report ) {
            fold( ( *report )->Report() );
        }
    } else {
        for ( auto report = batch.rbegin(); report != batch.rend() && !stop.IsStopped(); ++report ) {
            KORVEL_LOG( 90, "ProcessCacheBatch: Before Lock For Writing for CacheQueryResults (finegrained)" );
            WriteLock const lock = LockForWriting( *m_resultCacheLock );
            KORVEL_LOG( 90, "ProcessCacheBatch: After Lock For Writing for CacheQueryResults (finegrained)" );
            fold( ( *report )->Report() );
        }
    }
    KORVEL_LOG( 20, "ProcessCacheBatch: After Message Batch completed" );
    for ( QueuedReport* report : batch ) {
        report->Release();
    }
}

ResultCache SQLQueryMessage::GetCopyOfResultCache( std::uint32_t questionID ) {
    KORVEL_LOG( 80, "GetCopyOfResultCache, before Lock" );
    ReadLock const lock = LockForReading( *m_resultCacheLock );
    KORVEL_LOG( 80, "GetCopyOfResultCache, after Lock" );
    auto const found = m_resultCaches.find( questionID );
    if ( found == m_resultCaches.end() ) {
        return ResultCache();
    }
    found->second.UpdateLastAccessedMinute( GetNowMinute() );
    return found->second;
}

std::shared_ptr<ResultCache> SQLQueryMessage::GetPtrCopyOfResultCache( std::uint32_t questionID ) {
    return std::make_shared<ResultCache>( GetCopyOfResultCache( questionID ) );
}

std::uint32_t SQLQueryMessage::GetReportCount( std::uint32_t questionID ) {
    return ReadCount( questionID, &ResultCache::reportCount, "GetReportCount" );
}

std::uint32_t SQLQueryMessage::GetMRTestedCount( std::uint32_t questionID ) {
    return ReadCount( questionID, &ResultCache::mr_tested, "GetMRTested" );
}

std::uint32_t SQLQueryMessage::ReadCount( std::uint32_t questionID,
                                          std::uint32_t ResultCache::*field,
                                          char const* operation ) {
    KORVEL_LOG( 80, operation << ", before Lock" );
    ReadLock const lock = LockForReading( *m_resultCacheLock );
    KORVEL_LOG( 80, operation << ", after Lock" );
    auto const found = m_resultCaches.find( questionID );
    return found == m_resultCaches.end() ? 0 : found->second.*field;
}

std::map<std::uint32_t, std::uint32_t> SQLQueryMessage::GetCopyOfReportCountCache( std::string const& name ) {
    ReadLock const lock = LockForReading( *m_reportCountLock );
    auto const found = m_reportCountCache.find( name );
    return found == m_reportCountCache.end() ? std::map<std::uint32_t, std::uint32_t>() : found->second;
}

void SQLQueryMessage::UpdateReportCountCache( std::string const& name,
                                              std::uint32_t questionID,
                                              std::uint32_t count ) {
    WriteLock const lock = LockForWriting( *m_reportCountLock );
    m_reportCountCache[name][questionID] = count;
}

AbsoluteTime SQLQueryMessage::GetNow() const {
    return m_clock.Now();
}

std::uint32_t SQLQueryMessage::GetNowMinute() const {
    return Nearby<std::uint32_t>( ( m_clock.Now() - StartOfGregorianYear( 2000 ) ).Seconds() / 60 );
}

void SQLQueryMessage::GetDiagnostics( ServerDiagnosticData& data ) {
    std::uint32_t caches = 0;
    {
        ReadLock const lock = LockForReading( *m_resultCacheLock );
        caches = static_cast<std::uint32_t>( m_resultCaches.size() );
    }
    data.AddKeyValue( "Report Cache Count", caches );
    data.AddKeyValue( "Last Query Report Batch Size", m_lastReportBatchSize.load() );
    data.AddKeyValue( "Saved Question Entries Not Kept",
                      static_cast<unsigned long>( m_questionDataNotKept.load() ) );
    data.AddKeyValue( "Report Cache Queue Dropped", static_cast<unsigned long>( m_cacheQueue->Dropped() ) );
    data.AddKeyValue( "Report Cluster Queue Dropped", static_cast<unsigned long>( m_clusterQueue->Dropped() ) );
    data.AddKeyValue( "Report IDs Not Kept", static_cast<unsigned long>( m_reportIDsNotKept.load() ) );
    data.AddKeyValue( "Result Rows Not Kept", static_cast<unsigned long>( m_rowsNotKept.load() ) );
    data.AddKeyValue( "Untrusted Forwarded Reports",
                      static_cast<unsigned long>( m_untrustedForwardedReports.load() ) );
    GetClusterDiagnostics( data );
}

std::uint32_t SQLQueryMessage::GetCacheQueueCountForTesting() const {
    return m_cacheQueue->Count();
}

std::uint32_t SQLQueryMessage::GetClusterQueueCountForTesting() const {
    return m_clusterQueue->Count();
}

std::vector<QueryMessage> SQLQueryMessage::TakeClusterReportsForTesting() {
    std::vector<QueuedReport*> batch = m_clusterQueue->Flush();
    std::vector<QueryMessage> reports;
    for ( auto report = batch.rbegin(); report != batch.rend(); ++report ) {
        reports.push_back( ( *report )->Report() );
        ( *report )->Release();
    }
    return reports;
}

void SQLQueryMessage::DiscardQueuedReportsForTesting() {
    for ( ReportQueue* queue : { m_cacheQueue.get(), m_clusterQueue.get() } ) {
        for ( QueuedReport* report : queue->Flush() ) {
            report->Release();
        }
    }
}

void SQLQueryMessage::SetQueueLimitForTesting( std::uint32_t limit ) {
    m_cacheQueue->SetLimit( limit );
    m_clusterQueue->SetLimit( limit );
}

bool ResultsAreEqual( QueryMessage::SelectResult const& a, QueryMessage::SelectResult const& b ) {
    return a.pluralFlags == b.pluralFlags && a.singularResults == b.singularResults &&
           a.pluralResults == b.pluralResults;
}

bool ResultContainsError( SQLStringHashes& store,
                          std::vector<std::uint32_t> const& whatHashes,
                          QueryMessage::SelectResult const& result ) {
    if ( IsCountQuestion( whatHashes ) ) {
        return result.singularResults.size() != 2 ||
               IsErrorValue( store, result.singularResults[1], whatHashes[1], 0 );
    }
    std::uint32_t const computerID = result.computerID;
    return VisitColumns(
        whatHashes, result,
        [&]( std::uint32_t what, std::vector<std::uint32_t> const& values ) {
            return std::any_of( values.begin(), values.end(), [&]( std::uint32_t value ) {
                return IsErrorValue( store, value, what, computerID );
            } );
        },
        [&]( std::uint32_t what, std::uint32_t const* value ) {
            return IsErrorValue( store, value != nullptr ? *value : 0, what, computerID );
        } );
}

bool ResultContainsNoResult( SQLStringHashes&,
                             std::vector<std::uint32_t> const& whatHashes,
                             QueryMessage::SelectResult const& result ) {
    if ( IsCountQuestion( whatHashes ) ) {
        return result.singularResults.size() != 2 || IsNoResultValue( result.singularResults[1] );
    }
    return VisitColumns(
        whatHashes, result,
        []( std::uint32_t, std::vector<std::uint32_t> const& values ) {
            return std::any_of( values.begin(), values.end(), IsNoResultValue );
        },
        []( std::uint32_t, std::uint32_t const* value ) {
            return value == nullptr || IsNoResultValue( *value );
        } );
}
