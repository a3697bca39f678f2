// RequestFileChunksHandler.h - the server's file-chunk service: agents' chunk requests queued per
// subnet throttle and answered with chunks of the package files or URL answers; and the merge of
// host names into the trusted host list.

#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Download/DownloadChunkCollection.h"
#include "Download/DownloadChunkID.h"
#include "Download/DownloadIdentifier.h"
#include "Foundation/Owned.h"
#include "Logging/StatusRecorder.h"
#include "Messages/ChunkMessages.h"
#include "Messages/ReportMessages.h"
#include "Network/RecyclablePool.h"
#include "Network/SubnetThrottles.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/TimeDifference.h"
#include "Server/FileChunks/ServerDownloadsManager.h"
#include "Server/FileChunks/URLHashDownloadsMap.h"
#include "Server/FileChunks/WhiteListedURLCache.h"

class AppConfig;
class Clock;
class DatabaseConnectionPool;
class DatagramOnStreamAcceptor;
class FileBufferCache;
class KDownloaderRunner;
class MessageEndpoint;
class Mutex;
class Network;
class NetworkConfig;
class NetworkTunables;
class PrivateKey;
class ReadWriteLock;
class SAConnection;
class ServerDiagnosticData;
class ServerDiagnostics;
class SQLStringHashes;
class StopInterface;
class ThreadModel;

// The union of the comma-separated list and the names, each entry cut at its first ':' (a port
// goes), lower-cased (ASCII) and trimmed of white space; empty entries left out; sorted, unique and
// joined by ",". The value written back to "TrustedHostList".
std::string MakeNewHostList( std::string const& list, std::set<std::string> const& names );

// A request list: lock-free, first in first out, owning what it holds.
template <typename T>
using InterlockedList = UnixInterlockedListOfPtrs<T>;

// One admitted chunk request waiting for its throttle's job: the message, when it was admitted
// and the agent's connection, whose sending side the shared endpoint keeps alive.
class ChunkRequest : public RequestChunksMessage {
public:
    ChunkRequest( RequestChunksMessage const& message,
                  std::shared_ptr<MessageEndpoint> const& endpoint,
                  AbsoluteTime receivedTime )
        : RequestChunksMessage( message ), receivedTime( receivedTime ), endpoint( endpoint ) {}

    AbsoluteTime receivedTime;
    std::shared_ptr<MessageEndpoint> endpoint;
};

// The server's file service. Agents' chunk requests arrive on the socket engine's worker threads,
// which only admit them under the connection limits of the agent's subnet throttle (at most the
// limit waiting per throttle and in total; a refused agent is told to back off) and queue them on
// the throttle's lock-free list. One job per throttle takes its list every few milliseconds and
// answers each request in arrival order: the chunks it holds, at most the per-request maximum,
// paced to the throttle's byte rate, then the back-off reply, then the connection is shut.
//
// Locks: m_mutex guards the chunk collection, the chunk buffer, the pending URL chunk requests,
// the last request times and the download bookkeeping. The URL-hash map has a mutex of its own,
// m_urlMapMutex, so that a URL lookup that reads the database never holds up package chunks;
// where both are needed m_mutex is taken first. The white-list cache locks itself.
class RequestFileChunksHandler : public ServerDownloadsManager {
public:
    // One URL package file as the database reports it.
    struct DownloadURLData {
        std::string url;
        std::uint32_t id = 0;
        std::string hash;
        std::string download_identifier;
        std::uint32_t download_seconds = 0;
        AbsoluteTime download_start_time;
        AbsoluteTime download_progress_time;
        std::uint32_t download_status = 0;
        std::uint64_t bytes_downloaded = 0;
        std::uint64_t bytes_total = 0;
        // A file of a URL package made from agents' requests: its fetch must not reach private
        // addresses unless the white list names the host exactly.
        bool agent_requested = false;
    };

    // A running download as the server last saw it; changed until written to the database.
    struct DownloadStatus {
        std::uint64_t bytesDownloaded = 0;
        std::uint64_t bytesTotal = 0;
        std::uint32_t statusCode = 0;
        bool changed = false;
    };

    // At most this many URL hashes of one request are answered; the rest are left for the agent
    // to ask again, so one request cannot make the server read the database without end.
    static constexpr std::size_t kMaxURLChunksPerRequest = 16;
    // How long a URL hash without a download is answered from memory before the database is
    // asked again.
    static constexpr double kUnknownURLHashSeconds = 10;
    // At most this many such hashes are remembered, and at most this many URL chunks wait for the
    // package loader.
    static constexpr std::size_t kMaxUnknownURLHashes = 10000;
    static constexpr std::size_t kMaxPendingURLChunkRequests = 10000;
    static constexpr std::size_t kChunkBufferSize = 65024;
    // The chunks last provided are kept in memory, at most this many: many agents fetch the same
    // package, and each chunk read from its file is checked against its hash, which costs far
    // more than the read.
    static constexpr std::size_t kHotChunks = 256;

    RequestFileChunksHandler( Clock& clock,
                              ThreadModel& threadModel,
                              Network& network,
                              NetworkConfig& networkConfig,
                              AppConfig& config,
                              FileBufferCache& packageFileCache,
                              FileBufferCache& chunkFileCache,
                              std::string const& downloadDirectory,
                              KDownloaderRunner& downloaderRunner,
                              TimeDifference downloadTimeLimit,
                              unsigned bufferedTimeLimitSeconds,
                              unsigned sleepThresholdMilliseconds,
                              unsigned connectionLimit,
                              unsigned bytesPerSecondLimit,
                              unsigned chunksPerPart,
                              unsigned randomSeed,
                              unsigned chunkMessageInitialTTL,
                              SQLStringHashes& stringHashes,
                              DatabaseConnectionPool& databasePool,
                              DatagramOnStreamAcceptor& acceptor,
                              std::string const& throttleFilePath,
                              StopInterface& stopInterface,
                              ServerDiagnostics& diagnostics,
                              PrivateKey const& signingKey );
    // Requests still waiting are freed without an answer. Never throws.
    ~RequestFileChunksHandler() override;

    RequestFileChunksHandler( RequestFileChunksHandler const& ) = delete;
    RequestFileChunksHandler& operator=( RequestFileChunksHandler const& ) = delete;

    // Settings. A NaN download time limit throws ConversionLostNaN<unsigned int, double> before
    // anything changes; others saturate to whole seconds.
    void SetSettings( TimeDifference downloadTimeLimit,
                      unsigned bufferedTimeLimitSeconds,
                      unsigned sleepThresholdMilliseconds,
                      unsigned connectionLimit,
                      unsigned bytesPerSecondLimit,
                      unsigned chunksPerPart,
                      unsigned chunkMessageInitialTTL,
                      unsigned secondsPerChunkRequest,
                      unsigned maxChunksPerRequest );
    // The same from the download values a configuration refresh keeps in the network model.
    void SetSettings( NetworkTunables const& tunables );
    void SetDownloadSettings( TimeDifference stalledInterval,
                              unsigned processTimeoutSeconds,
                              unsigned initialRetrySeconds,
                              unsigned maxRetrySeconds,
                              unsigned maxProcessesPerBatch );
    // At least 60 s, at most 604800 s.
    void SetMaxClientDownloadInterval( TimeDifference interval );

    // "Download Request Handler".
    void GetDiagnostics( ServerDiagnosticData& data );

    // Intake, on the socket engine's worker threads.
    void RequestChunksMessageHandler( RequestChunksMessage const& message,
                                      MessageEndpoint& endpoint,
                                      StopInterface* stop );
    void PushChunkRequest( unsigned throttleIndex, ChunkRequest const& request );
    // Every request waiting on the throttle's list when the flush began, newest first; the caller
    // owns them.
    std::vector<ChunkRequest*> FlushChunkRequestBuffer( unsigned throttleIndex );
    // One tick of the job of a throttle; never throws.
    void ProcessChunkRequests( unsigned throttleIndex, StopInterface& stop );

    // Sending, on the jobs' threads. SendChunks answers one request and shuts its connection;
    // it never throws.
    void SendChunks( RequestChunksMessage const& request,
                     MessageEndpoint& endpoint,
                     StopInterface* stop,
                     AbsoluteTime receivedTime,
                     unsigned throttleIndex );
    // The held chunk, or empty data when the collection does not hold it.
    ProvideChunkMessage ProvideChunk( DownloadChunkID const& id, AbsoluteTime now );
    // The URL answer for a URL hash of 62 (signed) or 63 (unsigned) bytes.
    ProvideChunkMessage ProvideURLChunk( DownloadChunkID const& id, AbsoluteTime now );

    // The package jobs' entries: the baton flag and this server's name from the configuration.
    void LoadPackageFilesCallback( NetworkConfig& config, StopInterface& stop );
    void CheckPackageFilesCallback( NetworkConfig& config, StopInterface& stop );

    // ---- Package files into the chunk collection

    // One package-loading pass: URL packages for what agents asked, URL downloads started and
    // followed, finished files loaded, and the outcomes written to the database.
    void LoadPackageFiles( bool baton, std::string const& serverName, StopInterface& stop );
    // Reloads the files the database lists as loaded that the collection lacks.
    void CheckPackageFiles( bool baton, std::string const& serverName, StopInterface& stop );
    // Loads the file unless the collection has it and records the outcome; the download ID text.
    std::string LoadPackageFile( unsigned packageFileId,
                                 std::string const& hash,
                                 std::uint64_t size,
                                 std::string const& dlidHint,
                                 std::string const& serverName,
                                 bool baton );
    // Checks D/<hash> and adds it to the collection; the download ID text or an error text.
    std::string LoadFileIntoChunkCollection( std::string const& hash,
                                             std::uint64_t size,
                                             std::string const& dlidHint );
    bool ChunkCollectionHasDLID( std::string const& dlidText );

    // ---- URL packages and white-list requests

    // At most this many URLs that agents sent as text are considered per pass; the rest of the
    // pass's URLs are left out, so that one flood cannot hold up the pass.
    static constexpr std::size_t kMaxSubmittedURLsPerPass = 1000;
    // Refused URLs kept at most, the newest; longer URLs are never kept.
    static constexpr std::size_t kMaxFailedURLRequests = 10000;
    static constexpr std::size_t kMaxFailedURLLength = 2048;
    // A file name agents write: at most this many bytes.
    static constexpr std::size_t kMaxPackageFileNameBytes = 255;

    // Regular-expression matches get a package and an exact entry tied to their expression; the
    // number of them.
    unsigned ProcessWhiteListURLRegexes( std::set<std::string> const& urls,
                                         std::set<std::string>& handled );
    void MaybeAddURLPackage( std::set<std::string>& handled,
                             std::string const& url,
                             unsigned whiteListedURLId,
                             unsigned downloadSeconds );
    // The package, its file and the association in one transaction; false, with nothing
    // inserted, for a URL whose file name agents could not write.
    bool AddURLPackage( std::string const& url, unsigned whiteListedURLId, unsigned downloadSeconds );
    // patternId 0: an entry of no expression.
    void AddExplicitWhiteListURL( std::string const& url, unsigned downloadSeconds, unsigned patternId );
    void RecordFailedWhiteListURLRequest( std::string const& url );
    void PruneFailedWhiteListURLRequests();
    std::set<std::string> GetFailedWhiteListURLRequests();
    void RemoveSuccessfulWhiteListURLRequests( std::set<std::string> const& urls );

    // ---- URL downloads

    std::vector<DownloadURLData> PickupDownloadURLs( SAConnection& connection,
                                                     std::string const& serverName,
                                                     std::vector<std::string>& uploadHostURLs,
                                                     std::set<std::string>& uploadHosts );
    bool IsDownloadNeeded( DownloadURLData const& data, AbsoluteTime now ) const;
    std::vector<unsigned> TriggerDownloads(
        std::string const& serverName,
        std::vector<DownloadURLData>& urls,
        std::map<unsigned, std::pair<std::string, std::uint64_t>>& completed,
        std::map<unsigned, DownloadStatus>& statuses,
        std::set<unsigned>& correlated );
    void TriggerDownload( DownloadURLData const& data );
    // The host of an agent-requested URL when an exact entry of the white list (not one made from
    // an expression) names it, so that its fetch may reach a private address.
    std::set<std::string> PrivateHostsAllowedFor( std::string const& url );

    // ---- Download catalogue (ServerDownloadsManager)

    void SetDownloadExpiration( DownloadIdentifier const& identifier,
                                Interval<AbsoluteTime> interval ) override;
    std::vector<::DownloadStatus> StatusOfCompleteDownloads() const override;
    std::string GetDownloadIdentifierFile( DownloadIdentifier const& identifier ) const override;
    void RemoveDownloadDeletingDataFile( DownloadIdentifier const& identifier ) override;
    void RemoveUnfamiliarFilesFromDownloadDirectory() const override;

    // The number of subnet throttles, and so of chunk-processing jobs; at least 1.
    unsigned GetThrottleCount() const;

    // Takes the URL chunks asked for before a download of them existed.
    std::vector<DownloadChunkID> TakePendingURLChunkRequests();

    SubnetThrottles& GetThrottles() { return m_throttles; }

    DownloadChunkCollection& CollectionForTesting() { return m_chunkCollection; }

    WhiteListedURLCache& WhiteListForTesting() { return m_whiteListedURLCache; }

    TimeDifference GetMaxClientDownloadInterval() const {
        return TimeDifference( m_maxClientDownloadIntervalSeconds.load() );
    }

    unsigned GetMaxChunksPerRequest() const { return m_maxChunksPerRequest.load(); }

    unsigned GetSecondsPerChunkRequest() const { return m_secondsPerChunkRequest.load(); }

    unsigned GetChunkMessageInitialTTL() const { return m_chunkMessageInitialTTL.load(); }

    unsigned GetChunksPerPart() const { return m_chunksPerPart.load(); }

    unsigned GetInitialRetrySeconds() const { return m_initialRetrySeconds; }

    unsigned GetMaxRetrySeconds() const { return m_maxRetrySeconds; }

    unsigned GetMaxDownloadProcessesPerBatch() const { return m_maxDownloadProcessesPerBatch; }

    TimeDifference GetDownloadStalledInterval() const {
        return TimeDifference( m_downloadStalledIntervalSeconds.load() );
    }

    std::size_t GetRequestListCount() const { return m_requestLists.size(); }

    std::map<DownloadIdentifier, AbsoluteTime> LastRequestTimesForTesting();

    // Filled by the URL download work that comes later; tests fill them to see the diagnostics.
    void SetLastDownloadsForTesting( std::vector<DownloadURLData> const& queue,
                                     std::vector<DownloadURLData> const& triggered,
                                     std::vector<DownloadURLData> const& correlated );

private:
    // What a URL hash without a download was last found to be, until expiry.
    struct UnknownURLHash {
        MonotonicTime expiry;
        bool whiteListed = false;
    };

    InterlockedList<ChunkRequest>& RequestListOf( unsigned throttleIndex );
    // The back-off reply to an agent over a limit, then the shut connection; never throws.
    void RefuseRequest( MessageEndpoint& endpoint );
    void SendMessage( MessageEndpoint& endpoint, ProvideChunkMessage const& message );
    // Whether a URL hash without a download is white-listed, remembered for a short while.
    bool IsWhiteListedUnknownURL( DownloadChunkID const& id, std::string const& key );
    void AddPendingURLChunkRequest( DownloadChunkID const& id );
    // Under m_mutex: keeps the bytes as the chunk's, or forgets the chunk when they are empty.
    void Remember( DownloadChunkID const& id,
                   std::shared_ptr<std::vector<std::uint8_t> const> const& bytes );

    ThreadModel& m_threadModel;
    Network& m_network;
    NetworkConfig& m_networkConfig;
    AppConfig& m_config;
    DatabaseConnectionPool& m_databasePool;
    FileBufferCache& m_packageFileCache;
    SQLStringHashes& m_stringHashes;
    std::string m_downloadDirectory;
    std::string m_cacheDirectory;
    StopInterface& m_stopInterface;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ReadWriteLock*, DisposeByDeleting> m_requestListsLock;
    Clock& m_clock;
    DatagramOnStreamAcceptor& m_acceptor;
    std::atomic<std::uint32_t> m_chunksPerPart;
    std::atomic<std::uint32_t> m_secondsPerChunkRequest{ 1 };
    std::atomic<std::uint32_t> m_maxChunksPerRequest{ 100 };
    std::atomic<std::uint32_t> m_chunkMessageInitialTTL;
    std::vector<std::uint8_t> m_chunkBuffer;
    Pseudorandomizer m_collectionRandomizer;
    DownloadChunkCollection m_chunkCollection;
    URLHashDownloadsMap m_urlHashDownloads;
    WhiteListedURLCache m_whiteListedURLCache;
    Pseudorandomizer m_randomizer;
    std::map<unsigned, unsigned> m_retrySeconds;
    // The download settings are written by the run loop while other threads read them.
    std::atomic<unsigned> m_initialRetrySeconds{ 120 };
    std::atomic<unsigned> m_maxRetrySeconds{ 43200 };
    KDownloaderRunner& m_downloaderRunner;
    std::atomic<double> m_downloadStalledIntervalSeconds{ 120 };
    std::map<unsigned, DownloadStatus> m_downloadStatuses;
    std::vector<std::string> m_uploadHosts;
    std::set<std::string> m_trustedServerNames;
    std::vector<DownloadChunkID> m_pendingURLChunkRequests;
    std::atomic<unsigned> m_maxDownloadProcessesPerBatch{ 10 };
    SubnetThrottles m_throttles;
    std::vector<InterlockedList<ChunkRequest>*> m_requestLists;
    InterlockedList<ChunkRequest> m_defaultRequestList;
    StatusRecorder m_packageFileStatus;
    std::atomic<std::uint32_t> m_diagnosticsVerbosity;
    std::atomic<std::uint32_t> m_lastDownloadQueueSize{ 0 };
    MutexGuarded<std::vector<DownloadURLData>> m_lastDownloadQueue;
    std::atomic<std::uint32_t> m_lastTriggeredCount{ 0 };
    MutexGuarded<std::vector<DownloadURLData>> m_lastTriggeredDownloads;
    std::atomic<std::uint32_t> m_lastCorrelatedCount{ 0 };
    MutexGuarded<std::vector<DownloadURLData>> m_lastCorrelatedDownloads;
    std::map<DownloadIdentifier, AbsoluteTime> m_lastRequestTimes;
    std::atomic<double> m_maxClientDownloadIntervalSeconds{ 86400 };
    Owned<PrivateKey*, DisposeByDeleting> m_signingKey;

    // Under m_mutex: the bytes of the chunks last provided, the most recent first. A chunk's ID is
    // its hash, so its bytes never change; one is served from here only while the collection
    // still holds it.
    // Shared, so that a chunk's bytes are copied into its message outside the mutex.
    std::list<std::pair<DownloadChunkID, std::shared_ptr<std::vector<std::uint8_t> const>>>
        m_hotChunks;
    std::map<DownloadChunkID, decltype( m_hotChunks )::iterator> m_hotChunkIndex;

    // Admission checks and counts in one step, so that the limits hold exactly.
    std::mutex m_admissionMutex;
    // Guards m_urlHashDownloads and m_unknownURLHashes.
    std::mutex m_urlMapMutex;
    std::map<std::string, UnknownURLHash> m_unknownURLHashes;
};
