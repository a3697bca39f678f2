// DownloadManager.h - the agent's downloads in chunks: the download thread and its poll, the
// progress files, the copies to target paths, the chunk exchange with peers and the server, and
// the URL requests of local programs.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Client/KeepAliveCheck.h"
#include "Download/DownloadChunkCollection.h"
#include "Download/DownloadChunkID.h"
#include "Download/DownloadIdentifier.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Messages/ChunkMessages.h"
#include "Messages/ReportMessages.h"
#include "Messages/URLMapDatabase.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/Thread.h"

class ActionEvaluationInterface;
class Clock;
class ConnectionFactory;
class FileBufferCache;
class MessageEndpoint;
class NetworkConfig;
class PublicKey;
class StopInterface;
class StringHashMessage;
class ThreadModel;
class Topology;

// A download name with ".." in it would leave the logs folder.
class InvalidProgressFileName : public BasicException {};

// What the chunk exchange and the URL side reach of the node around them, on the thread that
// runs the node-processing schedule only. The agent's is the topology (TopologyDownloadOutput);
// tests join managers in one process through their own.
class DownloadNodeOutput {
public:
    virtual ~DownloadNodeOutput() = default;

    // Whether the ring has a current peer behind (backward) or in front.
    virtual bool HasCurrentPeer( bool backward ) = 0;
    // Control to the current peer of a direction; failed is set when nothing was queued.
    virtual void SendControlToPeerOnly( RequestChunksMessage const& message,
                                        bool& failed,
                                        bool backward ) = 0;
    virtual void SendControlToPeerOnly( ProvideChunkMessage const& message,
                                        bool& failed,
                                        bool backward ) = 0;

    // A progress file changed: the polling sensors refresh their download statuses.
    virtual void DownloadStatusesChanged( AbsoluteTime /*now*/ ) {}

    // A URL reported to the server as a control message (the string reporter's road); the
    // reporter's current report TTL is asked first.
    virtual unsigned StringReportTTL() { return 0; }

    virtual void ProcessStringReport( StringHashMessage const& /*message*/ ) {}
};

// The node output of the agent: the topology's current peers and control sends.
class TopologyDownloadOutput : public DownloadNodeOutput {
public:
    explicit TopologyDownloadOutput( Topology& topology ) : m_topology( topology ) {}

    bool HasCurrentPeer( bool backward ) override;
    void SendControlToPeerOnly( RequestChunksMessage const& message,
                                bool& failed,
                                bool backward ) override;
    void SendControlToPeerOnly( ProvideChunkMessage const& message,
                                bool& failed,
                                bool backward ) override;

private:
    template <typename M>
    void Send( M const& message, bool& failed, bool backward );

    Topology& m_topology;
};

// The manager's work schedule and the thread that runs it; the thread exists only while started.
class DownloadThread {
public:
    DownloadThread( Clock& clock, ThreadModel& threadModel );
    ~DownloadThread();
    DownloadThread( DownloadThread const& ) = delete;
    DownloadThread& operator=( DownloadThread const& ) = delete;

    void Start();
    // Quits and joins the thread when one runs, then clears the schedule.
    void Stop();
    bool IsStopped() const;

    MainWorkSchedule& Schedule() { return m_schedule; }

private:
    ThreadModel& m_threadModel;
    MainWorkSchedule m_schedule;
    Owned<Thread*, DisposeByDeleting> m_thread;
};

// The agent's owner of everything downloaded in chunks. Its poll runs every one or two seconds
// on its own thread; chunk messages from peers are processed in work items of the node-processing
// schedule; provisions from the server arrive on the server connection's thread. The data lock
// guards the collection and the tables; each flag has a lock of its own and no two of the
// manager's locks are ever held together. The data lock is taken before the files-wanted
// registry's own lock, never after.
class DownloadManager {
public:
    using FilesWanted = std::map<DownloadIdentifier, std::set<std::string>>;
    // The space available on the file system of a folder; throws when it cannot be asked.
    using SpaceQuery = std::function<std::uint64_t( std::string const& folder )>;

    // At most this many provisions one peer request may queue; the rest of its held chunks are
    // left for the peer to ask again.
    static constexpr std::size_t MAX_PROVISIONS_PER_REQUEST = 100;
    static constexpr std::size_t CHUNK_BUFFER_SIZE = 65024;
    // At most this many chunks wait to be asked of the server; peers' requests name them, so
    // further ones are dropped (and counted) until the poll's server exchanges drain the set.
    static constexpr std::size_t MAX_SERVER_CHUNKS = 10000;

    DownloadManager( ThreadModel& threadModel,
                     Clock& clock,
                     FileBufferCache& fileBufferCache,
                     std::string const& downloadFolder,
                     MainWorkSchedule& nodeSchedule,
                     DownloadNodeOutput& nodeOutput,
                     StopInterface& stopInterface,
                     NetworkConfig& networkConfig,
                     unsigned seed,
                     ActionEvaluationInterface& actionEvaluation,
                     ConnectionFactory& connectionFactory,
                     PublicKey const* signingKey );
    virtual ~DownloadManager();
    DownloadManager( DownloadManager const& ) = delete;
    DownloadManager& operator=( DownloadManager const& ) = delete;

    // The thread and the poll.
    virtual void Start();
    virtual void Stop();
    bool IsStopped() const;
    void SetFilesWanted( FilesWanted files, AbsoluteTime now, MonotonicTime lastPeerReceive );
    WorkReply DownloadPoll( WorkEvent const& event );

    // Chunk caches.
    void SetChunksInFullDataSet( unsigned long n );
    void SetChunksInHotDataSet( unsigned long n );
    void SetClientCacheLimitInBytes( unsigned long full, unsigned long hot );

    bool GetDirtyFlag();
    void ClearDirtyFlag();
    unsigned GetBackoffSeconds();

    // Progress files.
    static std::string GetProgressFilePath( std::string const& folder, std::string const& name );
    static void WriteFileProgress( std::pair<std::uint64_t, std::uint64_t> const& progress,
                                   std::string const& path );
    void DoUpdateDownloadStatuses();
    // Where new progress files are read into the node's observations; set by the run once its
    // sensor group and node collection exist, on the node-processing schedule's thread.
    void SetStatusesChangedHandler( std::function<void( AbsoluteTime )> handler ) {
        m_statusesChanged = std::move( handler );
    }

    // Chunk messages from peers, on the node-processing schedule's thread: the work items below
    // over this manager's node output and schedule.
    void ProcessRequestChunks( RequestChunksMessage const& request, bool quitting = false );
    void ProcessProvideChunk( ProvideChunkMessage const& provision, bool quitting = false );

    // The leader and blocked-direction flags that the keep-alive check writes
    // (SetLeader, SetBackward, SetForward).
    ReflectorFlags& Flags() { return m_flags; }

    // Chunk exchange.
    DownloadChunkRequestHistory RequestHistoryOfChunk( DownloadChunkID const& id );
    DownloadChunkRequestHistory AcceptChunk( Range<unsigned char const*> data );
    unsigned GetChunkInitialTTL();
    unsigned GetChunkMessageExtraHops();
    bool ScheduleChunk( DownloadChunkID const& id, bool reverse );
    bool IsChunkScheduled( DownloadChunkID const& id, bool reverse );
    void SetChunkScheduled( DownloadChunkID const& id, bool reverse );
    void ClearChunkScheduled( DownloadChunkID const& id, bool reverse );
    void AddServerChunk( DownloadChunkID const& id );
    std::vector<DownloadChunkID> MergeChunksToAskFor( std::vector<DownloadChunkID> const& relay,
                                                      bool reverse );
    ProvideChunkMessage GetProvideChunkMessage( DownloadChunkID const& id,
                                                DownloadChunkRequestHistory const& history,
                                                bool reverse );
    void SendRequestChunksToServer( std::vector<DownloadChunkID> chunks );
    void ProvideChunkMessageHandler( ProvideChunkMessage const& message,
                                     MessageEndpoint& endpoint,
                                     StopInterface* stop );
    // The asking step of the poll: the next reverse and forward asking times.
    std::pair<AbsoluteTime, AbsoluteTime> SendChunkRequests();

    // URL requests of local programs (DownloadManagerURL.cpp).
    std::string AddURLWanted( std::string const& url, std::string const& path, bool zip );
    std::string ClearURLWanted( std::string const& url, std::string const& path );
    std::string GetURLStatus( std::string const& url, std::string const& path );
    std::vector<std::vector<std::string>> GetURLStatuses();
    bool CheckZipFlag( std::string const& path );
    // Only the server's connection may hand over unsigned mappings (see URLChunkSource).
    void UpdateMappingCache( DownloadChunkID const& id,
                             Range<unsigned char const*> data,
                             URLChunkSource source = URLChunkSource::Peer );
    void SaveUrlHistoryCacheIfDirty();
    void LoadUrlHistoryCache();
    bool ServerSupportsSignedURLChunks() const;
    bool IsValidEntry( URLMapDatabase::Entry const& entry ) const;
    DownloadChunkID MakeMappingChunkID( std::string const& url ) const;
    // The URL's 63-byte hash: its mapping's database key, and its mapping chunk's ID once cut
    // to the form the server uses.
    static std::vector<unsigned char> URLHashOf( std::string const& url );
    DownloadChunkID MappingChunkIDOfHash( std::vector<unsigned char> hash ) const;
    DownloadIdentifier MakeMappingDLID( DownloadChunkID const& chunkID ) const;
    // The part of a target path after its last slash or backslash, whichever comes later.
    static std::string FileNameOfPath( std::string const& path );
    // The download a URL's mapping names, under the target's file name.
    static DownloadIdentifier MakeRealDownload( DownloadIdentifier const& mapped,
                                                std::string const& fileName );
    // Whether anything, a dangling link included, is at path; a failed check counts as absent.
    static bool PathExists( std::string const& path );

    // Whether the archive for the target path could not be unpacked: the path is then given up,
    // not filled with the archive itself.
    bool UnzipFailed( std::string const& path );

    // Test seams: the free-space query (the file system's by default) and the zip flag of a path.
    void SetSpaceQueryForTesting( SpaceQuery query );
    void SetZipFlagForTesting( std::string const& path, std::uint32_t flag );
    bool IsPollScheduledForTesting() const { return m_pollScheduled; }
    bool ServerStoppedForTesting();
    std::set<DownloadChunkID> ServerChunksForTesting();
    // Chunks left out of the server set because it was full.
    std::uint64_t DroppedServerChunks();
    DownloadChunkCollection& CollectionForTesting() { return *m_collection; }
    std::map<DownloadIdentifier, AbsoluteTime> RetiredDownloadsForTesting();

    std::string const& DownloadFolder() const { return m_downloadFolder; }

    std::string const& LogsFolder() const { return m_logsFolder; }

    std::string const& TempFolder() const { return m_tempFolder; }

    std::string const& CacheFolder() const { return m_cacheFolder; }

private:
    // One wanted entry of the poll; throws what escapes it.
    void PollEntry( DownloadIdentifier const& wantedID,
                    std::set<std::string> const& paths,
                    DownloadStatuses const& all,
                    DownloadStatuses const& complete,
                    std::uint64_t available,
                    AbsoluteTime now,
                    std::set<DownloadIdentifier>& startedThisPoll,
                    bool& progressChanged );
    void CopyToTarget( DownloadIdentifier const& id,
                       std::string const& data,
                       std::string const& path,
                       AbsoluteTime now );
    std::uint64_t AvailableSpace();
    // The space on the file system of folder; 0 when the query fails.
    std::uint64_t AvailableSpace( std::string const& folder );
    void Purge( AbsoluteTime now );
    void PushNode( std::function<bool( bool quitting )> work );
    // The status of the request for path whose URL has the mapping download and the database
    // answer found, its target being missing; exists and space answer for the progress file
    // and the free space.
    std::string URLStatusOf( std::string const& path,
                             DownloadIdentifier const& mapping,
                             Potential<URLMapDatabase::Entry> const& found,
                             AbsoluteTime now,
                             std::function<bool( std::string const& )> const& exists,
                             std::function<std::uint64_t()> const& space );

    ThreadModel& m_threadModel;
    Clock& m_clock;
    std::uint32_t m_hashAlgorithm;
    DownloadThread m_thread;
    std::string m_downloadFolder;
    std::string m_tempFolder;
    std::string m_logsFolder;
    std::string m_cacheFolder;
    FileBufferCache& m_fileBufferCache;
    MainWorkSchedule& m_nodeSchedule;
    DownloadNodeOutput& m_nodeOutput;
    std::function<void( AbsoluteTime )> m_statusesChanged;
    StopInterface& m_stopInterface;
    NetworkConfig& m_networkConfig;
    ActionEvaluationInterface& m_actionEvaluation;
    ConnectionFactory& m_connectionFactory;
    bool m_dirtyFlag = false;
    MonotonicTime m_lastServerRequestTime{ 0 };
    std::mutex m_serverRequestTimeLock;
    std::uint32_t m_serverBackoffSeconds = 0;
    std::mutex m_serverBackoffLock;
    bool m_peersSilent = false;
    std::mutex m_peersSilentLock;
    bool m_serverStopped = false;
    std::mutex m_serverStoppedLock;
    std::atomic<bool> m_pollScheduled{ false };
    std::mutex m_dataLock;
    Pseudorandomizer m_pseudorandomizer;
    std::vector<unsigned char> m_chunkBuffer;
    ReflectorFlags m_flags;
    std::set<DownloadChunkID> m_scheduledReverse;
    std::set<DownloadChunkID> m_scheduledForward;
    std::set<DownloadChunkID> m_serverChunks;
    std::uint64_t m_droppedServerChunks = 0;
    std::unique_ptr<DownloadChunkCollection> m_collection;
    FilesWanted m_filesWanted;
    std::map<DownloadIdentifier, AbsoluteTime> m_retiredDownloads;
    std::map<DownloadIdentifier, std::pair<std::uint64_t, std::uint64_t>> m_progressTable;
    std::set<std::pair<std::string, std::string>> m_urlRequestSet;
    std::map<std::string, std::uint32_t> m_zipFlagTable;
    bool m_historyDirty = false;
    std::unique_ptr<URLMapDatabase> m_urlMapDatabase;
    AbsoluteTime m_lastUrlMapPurge{ 0 };
    // Checks signed URL chunks; null when the agent has no server key.
    std::unique_ptr<PublicKey> m_signingKey;
    SpaceQuery m_spaceQuery;
    // Target paths whose archive could not be unpacked; they are no longer wanted.
    std::set<std::string> m_failedUnzips;
};

// Work items of the node-processing schedule: each takes the node output, the event's quitting
// flag, the message and the manager, and returns the quitting flag. Queued with priority -1.
bool SendRequestChunksMessage( DownloadNodeOutput& output,
                               bool quitting,
                               RequestChunksMessage const& request,
                               DownloadManager& manager );
bool SendProvideChunkMessage( DownloadNodeOutput& output,
                              bool quitting,
                              ProvideChunkMessage const& provision,
                              DownloadManager& manager );
bool ProcessProvideChunkMessage( DownloadNodeOutput& output,
                                 bool quitting,
                                 ProvideChunkMessage const& provision,
                                 DownloadManager& manager );
bool ProcessRequestChunksMessage( DownloadNodeOutput& output,
                                  bool quitting,
                                  RequestChunksMessage const& request,
                                  DownloadManager& manager,
                                  MainWorkSchedule& schedule );
bool UpdateDownloadStatuses( DownloadNodeOutput& output, bool quitting, DownloadManager& manager );
