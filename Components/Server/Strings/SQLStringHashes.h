// SQLStringHashes.h - the server's store of answer strings by hash: one per-sensor string cache
// for every sensor, the sensor name tables loaded from the database, and the handler of the
// string messages agents and peer servers send.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "Foundation/Owned.h"
#include "Messages/QueryMessage.h"
#include "Messages/StringHashMessage.h"
#include "Network/ClientAddress.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/TimeDifference.h"
#include "Server/Cluster/ClusterPeerAddresses.h"
#include "Server/Database/ReceivedMessages.h"
#include "Server/Strings/ErrorStrings.h"
#include "Server/Strings/InsertOnlyHashIndex.h"
#include "Server/Strings/PerSensorStringCache.h"
#include "Server/Strings/SensorNameData.h"
#include "SOAP/Results/AtomicExchangeable.h"

class Clock;
class ConnectionFactory;
class DatabaseConnectionPool;
class MessageEndpoint;
class Network;
class SAConnection;
class ServerConnection;
class ServerConnectionSet;
class ServerDiagnosticData;
class ServerDiagnostics;
class StatusRecorder;
class StopInterface;
class ThreadModel;

template <typename T>
class UnixInterlockedListOfPtrs;

// What the flush asks of the hash-collision questions; the store has none until one is set.
class HashCollisionResolver {
public:
    virtual ~HashCollisionResolver() = default;

    // Asks about the collected collisions and empties them.
    virtual void DoResolveHashCollisions( unsigned what,
                                          PerSensorStringCache& cache,
                                          std::map<unsigned, std::set<unsigned>>& collisions ) = 0;

    // Reads the answers to the sensor's questions asked earlier.
    virtual void CheckCollisionQuestionResults( unsigned what,
                                                PerSensorStringCache& cache,
                                                std::set<unsigned>& questionIds ) = 0;
};

// The answer texts agents report as hashes, one PerSensorStringCache per what hash, plus the
// sensor name tables. Caches are made only by the refresh from the database (or by the API's
// AddString and the test hooks), never by a lookup or a message, and live as long as the store.
//
// Locks, never two of the store's at once: m_nameMutex over the name tables, m_cacheLock
// (read/write) over the map of caches (finding one sensor's cache takes no lock: the messages'
// path searches a lock-free index), each cache's own lock after it, m_refreshMutex over the
// refresh throttle and the error lists, m_whiteListMutex and m_collisionMutex over
// their sets. Totals, caps and flags are atomic words read without a lock.
//
// Everything fed by agents is bounded: the white-listed URLs, the cluster queue and each cache's
// missing hashes keep a limit and count what they drop; the string caps are counted by the
// handler itself as it admits texts.
class SQLStringHashes {
public:
    static constexpr std::size_t MaxWhiteListUrls = 10000;
    static constexpr std::uint32_t MaxClusterQueue = 100000;
    static constexpr char const* UnavailableText = "[results currently unavailable]";

    // Loads the sensor names and settings (the first refresh) before it returns.
    SQLStringHashes( Clock& clock,
                     ThreadModel& threadModel,
                     Network& network,
                     DatabaseConnectionPool& pool,
                     std::string const& serverFolder,
                     StopInterface& stop,
                     ServerDiagnostics& diagnostics,
                     ConnectionFactory& connectionFactory );

    // Without a database, a cluster or diagnostics, and with no strings folder: for tests of the
    // store and of its readers. Nothing is loaded; caches come from UpdateStrings or the hooks.
    explicit SQLStringHashes( ThreadModel& threadModel );
    SQLStringHashes( ThreadModel& threadModel, Clock& clock );

    virtual ~SQLStringHashes();

    SQLStringHashes( SQLStringHashes const& ) = delete;
    SQLStringHashes& operator=( SQLStringHashes const& ) = delete;

    // Sensor name tables; an id out of range is a failed check.
    unsigned GetNameStringCount() const;
    std::string GetNameStringByID( unsigned id ) const;
    std::string GetLowerNameStringByID( unsigned id ) const;
    unsigned GetNameHashByID( unsigned id ) const;
    SensorNameData GetNameDataByID( unsigned id ) const;
    SensorNameData GetTempSensorDataByID( unsigned id ) const;
    unsigned GetAllNameStringHash() const;
    // 0xFFFFFFFF when unknown, and for the hashes 0 and 0xFFFFFFFF.
    unsigned GetNameStringIDFromHash( unsigned hash ) const;
    unsigned GetTempSensorIDFromHash( unsigned hash ) const;
    bool IsWhatHashVisible( unsigned what ) const;
    bool IsWhatHashParseable( unsigned what ) const;
    std::vector<std::string> GetNameStringsByID( unsigned first, unsigned last ) const;

    // Per-sensor lookups. A what hash without a cache behaves as a cache that holds nothing:
    // the throwing forms raise HashNotFound, the others give their fallbacks; no cache is made.
    std::string GetStringByWhatHow( EventID event, unsigned computerId );
    bool GetStringByWhatHowNoExcept( EventID event, unsigned computerId, std::string& text );
    std::string GetEscapedStringByWhatHow( EventID event, unsigned computerId );
    std::pair<std::string, std::string> GetCollidingStringsByWhatHow( EventID event );
    std::string GetDelimitedString( unsigned what,
                                    unsigned how,
                                    unsigned computerId,
                                    std::string const& delimiter,
                                    unsigned index,
                                    bool flag );
    std::string GetEscapedDelimitedString( unsigned what,
                                           unsigned how,
                                           unsigned computerId,
                                           std::string const& delimiter,
                                           unsigned index,
                                           bool flag );
    double GetDoubleFromString( unsigned what,
                                unsigned how,
                                unsigned computerId,
                                std::function<double( std::string const&, bool )>& convert,
                                bool flag );
    double GetDoubleFromDelimitedPart( unsigned what,
                                       unsigned how,
                                       unsigned computerId,
                                       std::string const& delimiter,
                                       unsigned index,
                                       bool delimitedFlag,
                                       std::function<double( std::string const&, bool )>& convert,
                                       bool flag );
    bool CompareStrings( unsigned what,
                         unsigned hashA,
                         unsigned computerIdA,
                         unsigned hashB,
                         unsigned computerIdB,
                         std::function<bool( std::string const&, std::string const& )>& predicate );
    bool CompareDelimitedStrings(
        unsigned what,
        unsigned hashA,
        unsigned computerIdA,
        unsigned hashB,
        unsigned computerIdB,
        std::string const& delimiter,
        unsigned index,
        bool flag,
        std::function<bool( std::string const&, std::string const& )>& predicate );
    bool StringPassesFilter( QueryMessage::FilterOperation const& filter,
                             unsigned what,
                             unsigned how,
                             unsigned computerId );
    bool DelimitedStringPassesFilter( QueryMessage::FilterOperation const& filter,
                                      unsigned what,
                                      unsigned how,
                                      unsigned computerId,
                                      std::string const& delimiter,
                                      unsigned index,
                                      bool flag );
    unsigned GetStringCountByHash( unsigned what );
    // Whether the answer string of the event is an error text for the computer; a string the
    // sensor's cache does not hold counts as one. Throws HashNotFound when the sensor has none.
    bool GetErrorFlagByWhatHow( EventID event, std::uint32_t computerId );
    bool GetCollisionFlagByWhatHow( EventID event );

    // The cache map.
    bool WhatHashExists( unsigned what ) const;
    // The sensor's cache, or null; never makes one.
    PerSensorStringCache* FindStringCache( unsigned what ) const;
    // The sensor's cache, made when missing. Only the refresh, AddString and the test hooks call
    // it.
    PerSensorStringCache* GetStringCache( unsigned what );
    bool HasBeenUsedInLastMinutes( unsigned what, unsigned minutes ) const;
    void GetMissingStringHashes( std::vector<EventID>& missing );
    bool IsMissingStringHashesEmpty();
    std::vector<std::pair<unsigned, std::string>> GetAllStringsMatchingHash( unsigned how );

    // Stores the text for the sensor (its cache made if missing) under the cache's own caps, and
    // flushes that cache so the text can be read at once.
    void AddString( unsigned what, std::string const& text, bool caseFlag );
    // Takes every white-listed URL request received so far.
    std::set<std::string> GetWhiteListUrls();

    void StringHashHandler( StringHashMessage const& message,
                            MessageEndpoint& endpoint,
                            StopInterface* stop );

    void StringRetryHandler( StringRetryMessageSigned const& message );
    // Verified retries handed to the store so far ("String Retries Received").
    std::uint64_t GetStringRetriesReceived() const { return m_stringRetriesReceived.load(); }

    void GetDiagnostics( ServerDiagnosticData& data );

    bool GetBatchStopFlag() const { return m_batchStopFlag.Get() != 0; }

    void SetBatchStopFlag( bool stop ) { m_batchStopFlag.Exchange( stop ? 1 : 0 ); }

    // The cluster job: sends the queued texts to every reachable peer. A peer that does not get
    // them keeps them (bounded) for its next run; the others are not sent them again.
    void DoSendClusterBatch( std::string ownServerName, StopInterface& stop );
    void CheckServerConnections( std::string const& ownServerName, StopInterface& stop );
    // The batch's last element is sent first.
    void SendBatch( ServerConnection& peer,
                    std::vector<StringHashMessage*> const& batch,
                    StopInterface& stop );

    // Queues a copy for the cluster peers unless there are none or the queue is full.
    void AddToClusterBatch( StringHashMessage const& message );

    // The addresses of the current cluster peers, as SocketAddress::AddressToString gives them:
    // only messages whose connection comes from one of these hosts may be taken as forwarded by a
    // peer. Replaces the previous set.
    void SetClusterPeerAddresses( std::set<std::string> addresses );

    // Error classification of new texts.
    void CheckForError( StringRow& row ) const;
    bool IsGenericError( PerSensorStringCache& cache, StringRow& row, bool record ) const;

    // Refresh from the database and the caches' upkeep.
    void RunStringRefresh( StopInterface& stop );
    void RefreshStrings( MonotonicTime now, StopInterface& stop );
    void ForceRefreshStrings( Clock& clock, StopInterface& stop );
    void RunFlushAndSwap( StopInterface& stop );
    void FlushAndSwap( StopInterface& stop );

    // One complete load; every table and value is an out-parameter.
    struct LoadedStrings {
        std::vector<SensorNameData> sensors;
        std::map<unsigned, unsigned> sensorIndex;
        std::set<unsigned> parseable;
        std::set<unsigned> visible;
        unsigned allNameHash = 0;
        std::vector<SensorNameData> tempSensors;
        std::map<unsigned, unsigned> tempSensorIndex;
        TimeDifference refreshInterval = TimeDifference( 1.0 );
        unsigned minWriteInterval = 600;
        unsigned minCleanInterval = 600;
        unsigned defaultMaxStringsPerSensor = 0;
        unsigned cleanThresholdPercentage = 100;
        unsigned maxStringsTotal = 0;
        unsigned maxStringsTotalMB = 0;
        unsigned unloadAfterIdleSeconds = 0;
        unsigned collisionCheckThreshold = 10000;
        std::vector<std::string> errorPrefixes;
        ErrorPatternList errorPatterns;
    };

    void GetNewStrings( SAConnection& connection, LoadedStrings& loaded );

    // Pushes the settings of every cache (made when missing) and swaps the name tables in; the
    // loaded tables receive the previous ones.
    void UpdateStrings( LoadedStrings& loaded );

    // The collision questions the flush drives; not owned, null for none.
    void SetHashCollisionResolver( HashCollisionResolver* resolver ) { m_resolver = resolver; }

    // Collision-question bookkeeping for the resolver.
    unsigned GetMaxCollisionsPerQuestion() const { return m_maxCollisionsPerQuestion.load(); }

    unsigned GetMaxActiveCollisionQuestions() const { return m_maxActiveCollisionQuestions.load(); }

    unsigned GetActiveCollisionQuestions() const { return m_activeCollisionQuestions.load(); }

    void AddCollisionQuestion( unsigned what, unsigned questionId, MonotonicTime created );
    void RemoveCollisionQuestion( unsigned what, unsigned questionId );
    // Whether the question is still among the active ones.
    bool IsCollisionQuestionActive( unsigned questionId ) const;

    // Test hooks: a cache holding the event's string (a placeholder text) as an error or not;
    // the totals and caps as the refresh would set them.
    void SetErrorFlagForTesting( EventID event, bool isError );
    void SetTotalsForTesting( unsigned stringsTotal, unsigned long stringsBytes );
    void SetCapsForTesting( unsigned maxStringsTotal, unsigned maxStringsTotalMB );
    void SetSendKnownStringHashesForTesting( bool send );
    void SetErrorListsForTesting( std::vector<std::string> prefixes, ErrorPatternList patterns );
    void SetGenericErrorStringFlagForTesting( bool generic );

    unsigned GetStringsTotal() const { return m_stringsTotal.load(); }

    unsigned GetStringsTotalMB() const;

    std::uint32_t ClusterQueueCountForTesting() const;
    std::vector<StringHashMessage> TakeClusterQueueForTesting();

    std::size_t PeerBacklogForTesting( std::string const& peer ) const;

    InstallFolders const& GetInstallFolders() const { return m_installFolders; }

private:
    SQLStringHashes( ThreadModel& threadModel,
                     Clock& clock,
                     Network* network,
                     DatabaseConnectionPool* pool,
                     std::string const& stringsFolder,
                     ServerDiagnostics* diagnostics,
                     ConnectionFactory* connectionFactory );

    // Whether the message may be taken as one a peer server already forwarded.
    // The sensor's cache; HashNotFound when it has none.
    PerSensorStringCache& ExistingCache( unsigned what ) const;
    bool IsFromClusterPeer( MessageEndpoint& endpoint ) const;
    // Counts one more admitted text against the caps; false (nothing counted) when a cap is
    // already exceeded.
    bool AdmitUnderCaps( std::size_t bytes );
    void RefreshOneCache( unsigned what );
    std::vector<unsigned> CopyWhatHashes() const;

    Clock& m_clock;
    ThreadModel& m_threadModel;
    Network* m_network;
    DatabaseConnectionPool* m_pool;
    ConnectionFactory* m_connectionFactory;
    std::string const m_stringsFolder;

    Owned<Mutex*, DisposeByDeleting> m_nameMutex;
    std::vector<SensorNameData> m_nameDatas;
    std::map<unsigned, unsigned> m_nameIndexByHash;
    std::set<unsigned> m_parseableWhatHashes;
    std::set<unsigned> m_visibleWhatHashes;
    unsigned m_allNameHash = 0;
    std::vector<SensorNameData> m_tempSensorNameDatas;
    std::map<unsigned, unsigned> m_tempSensorIndexByHash;

    Owned<ReadWriteLock*, DisposeByDeleting> m_cacheLock;
    std::map<unsigned, std::unique_ptr<PerSensorStringCache>> m_stringCaches;
    // The same caches for lookups without the lock, written under its write lock.
    InsertOnlyHashIndex<PerSensorStringCache> m_cacheIndex;

    Owned<Mutex*, DisposeByDeleting> m_refreshMutex;
    TimeDifference m_refreshInterval;
    MonotonicTime m_lastRefresh;
    unsigned m_minWriteInterval = 600;
    unsigned m_minCleanInterval = 600;
    unsigned m_defaultMaxStringsPerSensor = 0;
    unsigned m_cleanThresholdPercentage = 90;
    std::shared_ptr<std::vector<std::string> const> m_errorStringPrefixes;
    std::shared_ptr<ErrorPatternList const> m_errorStringRegexes;

    std::atomic<std::uint32_t> m_maxStringsTotal{ 0 };
    std::atomic<std::uint32_t> m_maxStringsTotalMB{ 0 };
    std::atomic<std::uint32_t> m_stringsTotal{ 0 };
    // The memory of all strings in bytes; the MB total is derived from it.
    std::atomic<std::uint64_t> m_stringsTotalBytes{ 0 };
    std::atomic<std::uint32_t> m_genericErrorStringFlag{ 0 };
    std::atomic<std::uint32_t> m_errorStringPrefixesEmpty{ 1 };
    std::atomic<std::uint32_t> m_errorStringRegexesEmpty{ 2 };
    std::atomic<std::uint32_t> m_sendKnownStringHashes{ 0 };
    std::atomic<std::uint32_t> m_maxCollisionsPerQuestion{ 20 };
    std::atomic<std::uint32_t> m_maxActiveCollisionQuestions{ 10 };
    std::atomic<std::uint32_t> m_enableCollisionQuestions{ 0 };
    std::atomic<std::uint32_t> m_enableCollisionDetection{ 0 };
    std::atomic<std::uint64_t> m_capDropped{ 0 };

    InstallFolders m_installFolders;

    Owned<Mutex*, DisposeByDeleting> m_whiteListMutex;
    std::set<std::string> m_whiteListUrls;
    std::atomic<std::uint64_t> m_whiteListDropped{ 0 };

    ClusterPeerAddresses m_clusterPeers;

    std::unique_ptr<UnixInterlockedListOfPtrs<StringHashMessage>> m_clusterQueue;
    std::atomic<std::uint32_t> m_noClusterServers{ 0 };
    std::atomic<std::uint64_t> m_stringRetriesReceived{ 0 };
    std::atomic<std::uint32_t> m_lastStringBatchSize{ 0 };
    AtomicExchangeablePrivate::AtomicExchangeable<unsigned int> m_batchStopFlag{ 0 };
    std::atomic<std::uint64_t> m_clusterDropped{ 0 };
    // Forwarded texts from hosts that are not current cluster peers.
    std::atomic<std::uint64_t> m_strangerDropped{ 0 };
    // Used by the cluster job's thread alone, like the connection set.
    std::unique_ptr<ServerConnectionSet> m_serverConnections;
    std::map<std::string, std::vector<std::shared_ptr<StringHashMessage>>> m_peerBacklogs;
    std::uint32_t m_batchMaxBytesPerSend = 14000;
    ClientAddress m_batchSourceAddress;

    mutable Owned<Mutex*, DisposeByDeleting> m_collisionMutex;
    std::map<unsigned, std::set<unsigned>> m_collisionQuestionsByWhat;
    std::map<unsigned, MonotonicTime> m_collisionQuestionTimes;
    std::atomic<std::uint32_t> m_activeCollisionQuestions{ 0 };
    HashCollisionResolver* m_resolver = nullptr;

    std::unique_ptr<StatusRecorder> m_refreshStatus;
    std::unique_ptr<StatusRecorder> m_cacheStatus;
};
