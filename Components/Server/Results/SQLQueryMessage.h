// SQLQueryMessage.h - the owner of every question's result cache on a server: takes agents'
// reports in, folds them into the caches and hands copies to the result readers.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Foundation/Triple.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/QueryMessage.h"
#include "Network/ClientAddress.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "SOAP/Results/AtomicExchangeable.h"
#include "SOAP/Results/ResultCache.h"
#include "Server/Cluster/ClusterPeerAddresses.h"
#include "Server/Registration/QuestionData.h"

class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class MessageEndpoint;
class Network;
class ServerDiagnosticData;
class ServerSensorStats;
class SQLStringHashes;
class StopInterface;
class ThreadModel;

class ReportQueue;
class ServerConnection;
class ServerConnectionSet;

// Handlers on the socket engine's threads only copy a report onto a lock-free queue (two when the
// report is shared with the cluster); the cache job folds the queue into the caches under the
// write lock; readers copy a cache under the read lock. Queues and each question's kept report
// ids are bounded, and what they refuse is counted in the diagnostics. Lock order: the
// save-and-clean mutex before the cache lock; the report-count lock is never held with another.
class SQLQueryMessage {
public:
    using RecentSQIDMap = std::map<Triple<std::uint32_t, std::uint32_t, std::uint32_t>, std::uint32_t>;

    // The question of the sensor statistics; its reports go to the statistics collector.
    static constexpr std::uint32_t SensorStatsQuestionID = 0xFFFFFFFE;
    // Defaults of the global settings "report_queue_limit" (reports waiting in each queue) and
    // "max_report_ids_per_question" (report ids kept for duplicate detection per question).
    static constexpr std::uint32_t DefaultQueueLimit = 100000;
    static constexpr std::uint32_t DefaultMaxReportIDsPerQuestion = 200000;
    // Rows (computers, or counted answers) one question keeps: twice the agents a server holds.
    static constexpr std::uint32_t DefaultMaxRowsPerQuestion = 500000;

    SQLQueryMessage( Clock& clock,
                     ThreadModel& threadModel,
                     Network& network,
                     DatabaseConnectionPool& pool,
                     std::string const& dataFolder,
                     StopInterface& stop,
                     ConnectionFactory& connectionFactory,
                     ServerSensorStats& sensorStats );

    virtual ~SQLQueryMessage();

    SQLQueryMessage( SQLQueryMessage const& ) = delete;
    SQLQueryMessage& operator=( SQLQueryMessage const& ) = delete;

    // Queues a copy for the cache and, for a report of an agent, one for the cluster. A report
    // without serial and filters is what a peer server forwards; it is kept from the cluster
    // queue only when it comes from a current peer's address.
    void QueryMessageHandler( QueryMessage const& report, MessageEndpoint& from, StopInterface* stop );

    // Each queues a copy, or counts the report as dropped when its queue is full.
    void AddToCacheBatch( QueryMessage const& report );
    void AddToClusterBatch( QueryMessage const& report );
    // Queues one copy shared by the queues named, each only when it has room.
    void AddToBatches( QueryMessage const& report, bool cache, bool cluster );

    // Folds one report into its question's cache. The caller holds the cache lock for writing.
    void CacheQueryResults( QueryMessage const& report );

    // The cache job: folds every queued report in arrival order, under one write lock for the
    // batch (coarse) or one per report (fine-grained), and deletes them all; a stop request
    // leaves the rest unfolded.
    void DoProcessCacheBatch( StopInterface& stop );

    // Saving, loading, cleaning and merging of the caches (SQLQueryMessageSaving.cpp).
    // A save writes the newest question of every saved-question chain; the constructor loads
    // what a save wrote under the same database epoch; cleaning drops caches, chains and
    // handled-question entries whose questions are gone; merging starts a re-issued question
    // from its chain's previous one or from its saved question's seeding questions.
    void SaveResultCache( StopInterface& stop );
    void LoadResultCache();
    void CopySerializationData( std::set<std::uint32_t>& questionIDs, RecentSQIDMap& recentSQIDs );
    void SwapSerializationData( std::string const& epoch,
                                std::map<std::uint32_t, ResultCache>& caches,
                                RecentSQIDMap& recentSQIDs );
    void DoCleanResultCache( StopInterface& stop );
    void UpdateQuestionData( std::map<std::uint32_t, QuestionData> const& questions,
                             std::map<std::uint32_t, std::set<std::uint32_t>> const& seedingQuestions );
    // Both: the caller holds the cache lock for writing.
    void MergeResultCache( std::uint32_t destinationID, std::uint32_t sourceID );
    void MergeResultCacheFromSeedingQuestions( std::uint32_t destinationID,
                                               std::set<std::uint32_t> seeds,
                                               std::vector<std::uint32_t> const& whatHashes );
    // Default of the global setting "max_saved_question_entries": handled questions remembered.
    static constexpr std::uint32_t DefaultMaxQuestionDataEntries = 100000;

    // Empty when the question has no cache (none is made); otherwise stamps the cache's last
    // accessed minute and copies it.
    ResultCache GetCopyOfResultCache( std::uint32_t questionID );
    std::shared_ptr<ResultCache> GetPtrCopyOfResultCache( std::uint32_t questionID );
    std::uint32_t GetReportCount( std::uint32_t questionID );
    std::uint32_t GetMRTestedCount( std::uint32_t questionID );

    std::map<std::uint32_t, std::uint32_t> GetCopyOfReportCountCache( std::string const& name );
    void UpdateReportCountCache( std::string const& name, std::uint32_t questionID, std::uint32_t count );

    AbsoluteTime GetNow() const;
    // Whole minutes since 2000-01-01T00:00:00Z: 0 before it, saturated above; NaN throws.
    std::uint32_t GetNowMinute() const;

    void GetDiagnostics( ServerDiagnosticData& data );

    // The IP addresses (as SocketAddress::AddressToString writes them) of the cluster's current
    // peers, replaced whenever the cluster job refreshes its connections.
    void SetClusterPeerAddresses( std::set<std::string> addresses );

    bool GetFineGrainedLocks() const { return m_fineGrainedLocks.load() != 0; }

    void SetFineGrainedLocks( bool fine ) { m_fineGrainedLocks.store( fine ? 1 : 0 ); }

    std::string const& GetDatabaseEpoch() const { return m_databaseEpoch; }

    // Cluster sharing (SQLQueryMessageCluster.cpp). The cluster job: sends the cluster queue,
    // stripped of serials and filters, to every current peer; a peer whose send fails keeps its
    // share for its next successful run, the others are not held up by it.
    void DoSendClusterBatch( std::string const& ownServerName, StopInterface& stop );
    // Refreshes the peer list (see ServerConnectionSet) and the send size.
    void CheckServerConnections( std::string const& ownServerName );

    bool GetBatchStopFlag() const { return m_batchStopFlag.Get() != 0; }

    void SetBatchStopFlag( bool stop ) { m_batchStopFlag.Exchange( stop ? 1 : 0 ); }

    std::size_t GetPeerRetryCountForTesting( std::string const& peerName ) const;
    ServerConnectionSet& GetServerConnectionsForTesting() { return *m_serverConnections; }

    std::uint32_t GetCacheQueueCountForTesting() const;
    std::uint32_t GetClusterQueueCountForTesting() const;
    // Takes the cluster queue, oldest first.
    std::vector<QueryMessage> TakeClusterReportsForTesting();
    void SetQueueLimitForTesting( std::uint32_t limit );
    // Deletes what both queues hold.
    void DiscardQueuedReportsForTesting();
    void SetMaxReportIDsPerQuestionForTesting( std::uint32_t limit ) { m_maxReportIDsPerQuestion = limit; }
    void SetMaxRowsPerQuestionForTesting( std::uint32_t limit ) { m_maxRowsPerQuestion = limit; }

protected:
    Clock& m_clock;
    ThreadModel& m_threadModel;
    DatabaseConnectionPool& m_pool;
    StopInterface& m_stop;
    ServerSensorStats& m_sensorStats;

    std::map<std::uint32_t, ResultCache> m_resultCaches;
    std::map<std::uint32_t, Triple<std::uint32_t, std::uint32_t, std::uint32_t>> m_questionData;
    RecentSQIDMap m_recentSQIDs;
    std::map<std::string, std::map<std::uint32_t, std::uint32_t>> m_reportCountCache;

    Owned<ReadWriteLock*, DisposeByDeleting> m_resultCacheLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_reportCountLock;
    Owned<Mutex*, DisposeByDeleting> m_saveCleanMutex;

    std::string m_dataFolder;
    std::string m_databaseEpoch;

    std::unique_ptr<ReportQueue> m_cacheQueue;
    std::unique_ptr<ReportQueue> m_clusterQueue;

    AtomicExchangeable<unsigned> m_batchStopFlag{ 0 };
    std::atomic<std::uint32_t> m_batchMaxBytesPerSend{ 14000 };
    std::atomic<std::uint32_t> m_lastReportBatchSize{ 0 };
    std::atomic<std::uint32_t> m_fineGrainedLocks{ 0 };

    // Told the addresses of the current cluster peers whenever the cluster job has them all.
    virtual void ClusterPeersChanged( std::set<std::string> const& addresses );

private:
    bool IsClusterPeer( MessageEndpoint const& from ) const;
    // Cluster sharing (SQLQueryMessageCluster.cpp).
    // True, and counted, for a report a stranger sent as a cluster batch.
    bool RefuseStrangersBatch( MessageEndpoint const& from );
    void SendBatch( ServerConnection& peer, std::vector<QueryMessage> const& batch, StopInterface& stop );
    void KeepForRetry( std::string const& peerName, std::vector<QueryMessage> reports );
    void GetClusterDiagnostics( ServerDiagnosticData& data );

    Network& m_network;
    std::unique_ptr<ServerConnectionSet> m_serverConnections;
    ClientAddress m_batchSourceAddress = ClientAddress::LoopBack();
    HypothesisProtocol_1 m_protocol;
    // Reports a peer missed because its send failed, oldest first; only the cluster job uses it.
    std::map<std::string, std::vector<QueryMessage>> m_peerRetries;
    std::atomic<std::uint64_t> m_refusedClusterReports{ 0 };
    std::atomic<std::uint64_t> m_droppedClusterRetries{ 0 };

    // The field of the question's cache, 0 without one, read under the cache lock with the
    // operation's log lines around taking it.
    std::uint32_t ReadCount( std::uint32_t questionID, std::uint32_t ResultCache::*field, char const* operation );

    std::uint32_t m_maxReportIDsPerQuestion = DefaultMaxReportIDsPerQuestion;
    // Both written under the cache write lock; read atomically by the diagnostics.
    std::atomic<std::uint64_t> m_reportIDsNotKept{ 0 };
    // Agents name the computer ids of their rows, so a question's rows are bounded too.
    std::uint32_t m_maxRowsPerQuestion = DefaultMaxRowsPerQuestion;
    std::atomic<std::uint64_t> m_rowsNotKept{ 0 };
    std::atomic<std::uint64_t> m_untrustedForwardedReports{ 0 };
    // Handled questions not remembered because the limit was reached; written under the cache
    // write lock.
    std::atomic<std::uint64_t> m_questionDataNotKept{ 0 };

    ClusterPeerAddresses m_clusterPeers;
};

// True when the flags, singular values and plural lists are equal; computer ids and times are
// not compared.
bool ResultsAreEqual( QueryMessage::SelectResult const& a, QueryMessage::SelectResult const& b );

// Whether a row holds an error value: StaleSensorHash or a text the store flags as an error (a
// text the store does not know counts as one). A count question's row holds a count and one
// value; any other row is walked column by column, one column per what hash.
bool ResultContainsError( SQLStringHashes& store,
                          std::vector<std::uint32_t> const& whatHashes,
                          QueryMessage::SelectResult const& result );

// Whether a row holds "no result" (0 or NoResultsStringHash) in any column, or misses a value.
bool ResultContainsNoResult( SQLStringHashes& store,
                             std::vector<std::uint32_t> const& whatHashes,
                             QueryMessage::SelectResult const& result );
