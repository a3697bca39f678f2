// SQLNetConfig.h - the registration service: what agents receive when they register, loaded by
// periodic jobs and kept as signed blocks, and the replies to agents and hubs.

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

#include "Client/Questions/ValueSystem.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Foundation/IP6Address.h"
#include "Foundation/LogStream.h"
#include "Foundation/Miscellany.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/SortedVector.h"
#include "Messages/ActionMessage.h"
#include "Messages/ContentMessages.h"
#include "Messages/HubMessages.h"
#include "Messages/LabeledBlock.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/AbsoluteTime.h"
#include "SOAP/Content/PackageData.h"
#include "SOAP/Results/AtomicExchangeable.h"
#include "Server/Database/ReceivedMessages.h"
#include "Server/Database/SQLTimestamp.h"
#include "Server/FileChunks/LastConnectData.h"
#include "Server/Registration/ActionData.h"
#include "Server/Registration/ComputerGroupManager.h"
#include "Server/Registration/QueryMessageBuilding.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Topology/MessageSender.h"

class AppConfig;
class AuthenticatedBlock;
class Clock;
class ClusterPeerAddresses;
class ConnectionFactory;
class DatabaseConnectionPool;
class MessageEndpoint;
class Mutex;
class Network;
class NetworkConfig;
class PublicKey;
class ReadWriteLock;
class SAConnection;
class SOAPGroupDataCache;
class SOAPSystemStatusCache;
class SQLControlMessagePusher;
class SQLQueryMessage;
class SQLStringHashes;
class ServerConnection;
class ServerConnectionSet;
class ServerDiagnosticData;
class ServerDiagnostics;
class ServerSensorStats;
class StatusRecorder;
class StopInterface;
class ThreadModel;
template <typename T>
class UnixInterlockedListOfPtrs;

// The server's registration service: one object, owned by the database facade for the server's
// life. Its periodic jobs load content from the database into kept signed blocks; its handlers,
// called on many socket-engine threads at once, answer agents' registrations and hubs' requests
// from those blocks without touching the database. Loaders publish under the write side of
// m_contentLock, replies copy under its read side; nothing is signed, sent or read from the
// database while a lock of the object is held, and no thread holds two of them at once.
class SQLNetConfig {
public:
    SQLNetConfig( Clock& clock,
                  ThreadModel& threadModel,
                  AppConfig const& appConfig,
                  Network& network,
                  NetworkConfig& networkConfig,
                  SQLControlMessagePusher& pusher,
                  SQLQueryMessage& queryMessage,
                  SQLStringHashes& stringHashes,
                  DatabaseConnectionPool& pool,
                  StopInterface& stop,
                  unsigned seedWord,
                  std::string const& configFolder,
                  unsigned connectionCapacity,
                  ServerDiagnostics& diagnostics,
                  ConnectionFactory& connectionFactory,
                  ServerSensorStats& sensorStats );

    virtual ~SQLNetConfig();

    SQLNetConfig( SQLNetConfig const& ) = delete;
    SQLNetConfig& operator=( SQLNetConfig const& ) = delete;

    // The entry of every registration: admitted under the registration-connection limit, answered
    // on the endpoint, which is then shut down. Failures are logged and rethrown.
    virtual void RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                          MessageEndpoint& endpoint,
                                          StopInterface* stop );

    virtual void HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                MessageEndpoint& endpoint,
                                                StopInterface* stop );

    virtual void LastReportHandler( LastReportMessage const& message,
                                    MessageEndpoint& endpoint,
                                    StopInterface* stop );

    virtual void HubSendZoneServerDataHandler( HubSendZoneServerDataMessage const& message,
                                               MessageEndpoint& endpoint,
                                               StopInterface* stop );

    // The reply to one admitted registration, closed by the agent's peer list and
    // EndNetConfigMessage unless a check or a stop ends it first.
    void DoRegistration( AbsoluteTime now,
                         RequestNetConfigMessage const& request,
                         MessageEndpoint& endpoint,
                         StopInterface* stop,
                         std::string const& label );

    // The key-rotation reply when the server holds the agent's old key; always true (the
    // registration ends).
    bool DoBadPublicKey( AbsoluteTime now,
                         RequestNetConfigMessage const& request,
                         MessageEndpoint& endpoint,
                         StopInterface* stop,
                         std::string const& label );

    // False, sending nothing, for an agent of the served version when neither the auto-update
    // settings nor force demand the rejection; else the auto-update offer where allowed, then
    // the BADVERSION setting, and true.
    bool DoBadVersion( AbsoluteTime now,
                       RequestNetConfigMessage const& request,
                       MessageEndpoint& endpoint,
                       StopInterface* stop,
                       std::string const& label,
                       bool force );

    // The signed pair of a pseudo-setting block (BADVERSION, BADCOMPUTERID) with a clear part
    // holding 1, sent at once on the agent's own registration connection.
    void SendSignedSetting( MessageEndpoint& endpoint, KeptSignedBlock const& block );

    void GetDiagnostics( ServerDiagnosticData& data );

    // The last-contact sections of the cluster and hub connections.
    void GetDiagnosticsAAIncoming( ServerDiagnosticData& data );
    void GetDiagnosticsAAOutgoing( ServerDiagnosticData& data );
    void GetDiagnosticsHub( ServerDiagnosticData& data );
    void GetDiagnosticsZS( ServerDiagnosticData& data );

    // The job functions the server's run loop starts, each on a thread of its own. The gated
    // ones tick every second and load when their dirty flag is set or their interval has passed;
    // a load's exception is logged and never leaves the job.
    void RunLoadQuestions( StopInterface& stop );
    void RunLoadActions( StopInterface& stop );
    void RunLoadStringRetries( StopInterface& stop );
    void RunLoadSensors( StopInterface& stop );
    void RunLoadPackages( StopInterface& stop );
    void RunLoadValuesAndSettings( StopInterface& stop );
    void RunLoadCorrelations( StopInterface& stop );
    // Rethrows what the dirty-flag checks throw, after logging it.
    void RunUpdateDirtyFlags( StopInterface& stop );
    void RunLoadConfig( StopInterface& stop );
    void RunLoadAutoUpdate( StopInterface& stop );
    void RunWriteDatabaseBuffer( StopInterface& stop );
    // Sends queued last reports to the cluster's other servers; ownServerName is left out.
    void DoSendClusterBatch( std::string ownServerName, StopInterface& stop );

    // The contract every gated job follows: elapsed = seconds since m_startTime (negative gives 0,
    // NaN throws ConversionLostNaN out of the job); nothing when the flag is 0 and fewer than
    // interval seconds passed since the last run; otherwise the run time is stored, the load
    // runs (its exception logged as name + " threw exception: " + text) and the flag is cleared.
    template <typename Load>
    void RunGatedJob( char const* name,
                      AtomicExchangeable<unsigned>& dirty,
                      AtomicExchangeable<unsigned>& lastRun,
                      AtomicExchangeable<unsigned> const& interval,
                      Load const& load ) {
        unsigned const elapsed = ElapsedSeconds();
        if ( dirty.Get() == 0 && elapsed - lastRun.Get() < interval.Get() ) {
            return;
        }
        lastRun = elapsed;
        try {
            load();
        } catch ( ... ) {
            KORVEL_LOG( 0, name << " threw exception: " << WhatOfCaughtException() );
        }
        dirty = 0;
    }

    // Set around network resets and at shutdown so that cluster sends in progress give up.
    bool GetBatchStopFlag() const { return m_batchStopFlag.Get() != 0; }

    void SetBatchStopFlag( bool stop ) { m_batchStopFlag = stop ? 1u : 0u; }

    // The API server's caches, handed over by the server core once it has made them; neither is
    // owned. Until then the network configuration job loads nothing, the write-buffer job keeps
    // its reports and the settings loader finds no computer groups.
    void SetGroupDataCache( SOAPGroupDataCache* cache ) { m_groupDataCache = cache; }

    // False, leaving both as they are, until all seven content loaders have completed once;
    // afterwards fills both with the current server hash message and answers true only when this
    // call signed a new one. A field of the highest ids that falls to 0 alone signs nothing.
    // Callable from several threads; signs outside every lock.
    bool GetNewServerHashMessage( std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message,
                                  AuthenticatedBlock& block );

    // Stands in for seven completed loads whose content gives these fields, except the settings
    // and value-system hashes: those are always the hashes of the loaded settings and value
    // system, and the content's own are not used.
    void SetServerHashContentForTesting( ServerHashMessageSigned const& content );

    unsigned GetServerKeyCrcForTesting() const { return m_serverKeyCrc; }

    KeptSignedBlock const& GetBadVersionBlockForTesting() const { return m_badVersionBlock; }

    KeptSignedBlock const& GetBadComputerIdBlockForTesting() const { return m_badComputerIdBlock; }

    void SetRegistrationConnectionLimitForTesting( unsigned limit ) {
        m_registrationConnectionLimit = limit;
    }

    void SetRegistrationConnectionCountForTesting( unsigned count ) {
        m_registrationConnectionCount = count;
    }

    unsigned GetRegistrationConnectionCountForTesting() const {
        return m_registrationConnectionCount.Get();
    }

    void SetDatabaseEpochHashForTesting( unsigned hash );

    void SetOldKeyActionBlockForTesting( unsigned keyCrc, KeptSignedBlock const& block );

    // The peer-list window a registration asks the network model for.
    void SetRegistrationAddressCountForTesting( unsigned count );

    // The auto-update state a version rejection reads; a null block is a variant not ready.
    void SetAutoUpdateOfferForTesting( bool loaded,
                                       bool enabled,
                                       bool downgradeEnabled,
                                       bool forceBadVersion,
                                       AuthenticatedBlock const* sha256,
                                       AuthenticatedBlock const* sha512 );

    // ---- Network configuration, computer identity, last reports and auto-update ----
public:
    // One rebuild of the ring, the registration tunables and the estimate from the status cache.
    void DoLoadConfig( StopInterface& stop );
    // One pass of the auto-update loader.
    void DoLoadAutoUpdate( StopInterface& stop );
    // Drains the reports waiting for the status cache into it.
    void DoWriteDatabaseBuffer( StopInterface& stop );

    // The computer-ID check of a registration: true when the collision reply was sent.
    bool DoBadComputerID( AbsoluteTime now,
                          RequestNetConfigMessage const& request,
                          MessageEndpoint& endpoint,
                          StopInterface* stop,
                          std::string const& label );
    // Queues the registration's last report for the status cache and the cluster; returns the
    // request's host name.
    std::string UpdateWriteDatabaseBuffer( RequestNetConfigMessage const& request,
                                           MessageEndpoint& endpoint,
                                           AbsoluteTime now );
    // A registering agent the network model does not know raises the estimate once per computer
    // ID until the next configuration load recounts (an ID of 0 always counts). Returns the
    // estimate afterwards and passes a raised one on to the model and the API.
    unsigned RaiseEstimateForNewClient( unsigned computerId );

    // The server core hands over its status cache (not owned) once it has made it.
    void SetSystemStatusCache( SOAPSystemStatusCache* cache );

    bool IsConfigLoaded() const { return m_configLoaded.load() != 0; }

    unsigned GetEstimatedNodeCount() const { return m_estimatedNodeCount.load(); }

    // Reports dropped, the oldest first, because their list was over its bound.
    std::uint64_t GetDroppedStatusReportCount() const { return m_droppedStatusReports.load(); }

    std::uint64_t GetDroppedClusterReportCount() const { return m_droppedClusterReports.load(); }

    std::uint32_t GetStatusReportBacklog() const;
    std::uint32_t GetClusterReportBacklog() const;

    // The registration count recorded for a computer ID.
    Potential<unsigned> GetRegistrationCountForTesting( unsigned computerId ) const;
    void SetFirstRegistrationTimeForTesting( AbsoluteTime time );
    unsigned GetLastOldClientTimeForTesting() const { return m_lastOldClientTime.load(); }
    unsigned GetAutoUpdateGenerationForTesting() const { return m_autoUpdateGeneration.load(); }
    // Deletes the reports waiting for the cluster, as the cluster job does after sending them.
    void DropClusterReportsForTesting();
    bool IsAutoUpdateLoadedForTesting() const { return m_autoUpdateLoaded.load() != 0; }
    bool GetForceBadVersionForTesting() const { return m_forceBadVersion.load() != 0; }
    // Copies of both auto-update variants under the content lock (SHA-256 first).
    std::pair<AutoUpdateMessageSigned, AutoUpdateMessageSigned> GetAutoUpdateMessagesForTesting()
        const;

protected:
    using RegistrationIndex =
        SortedVector<std::pair<unsigned, unsigned>,
                     CompareFirst<std::pair<unsigned, unsigned>, std::less<unsigned>>>;

    // The status list's bound: twice the estimate, but never below this.
    static constexpr unsigned kMinimumReportBacklog = 1000;

    // The lookup and count update shared by registrations and reports; the collision verdict and
    // the counts it compared.
    struct IdentityCheck {
        bool collision = false;
        unsigned serverCount = 0;
    };
    IdentityCheck CheckComputerID( unsigned computerId,
                                   unsigned registrationCount,
                                   bool fromRegistration,
                                   std::string const& label );
    void QueueReport( UnixInterlockedListOfPtrs<LastReportMessage>& list,
                      LastReportMessage const& report,
                      std::atomic<std::uint64_t>& dropped );
    void SendBadComputerIdReply( MessageEndpoint& endpoint );


    // Under m_registrationLock: computer ID to counter index, the counters (raised through
    // std::atomic_ref under the shared side), and the IDs counted into the estimate since the
    // last load.
    RegistrationIndex idToRegIndex;
    std::vector<unsigned> m_regCountVector;
    SortedVector<unsigned> m_countedComputerIds;

    std::atomic<unsigned> m_configLoaded{ 0 };
    std::atomic<unsigned> m_computerIdCollisionTolerance{ 0 };
    std::atomic<unsigned> m_manualGroupFullSyncSeconds{ 3600 };
    std::atomic<unsigned> m_stringRetryExpirationMinutes{ 10 };
    std::atomic<unsigned> m_includeTempSensorsInServerHash{ 0 };
    // Whole seconds since the start of 2010.
    std::atomic<unsigned> m_lastOldClientTime{ 0 };

    std::unique_ptr<UnixInterlockedListOfPtrs<LastReportMessage>> m_lastReportsForStatus;
    std::unique_ptr<UnixInterlockedListOfPtrs<LastReportMessage>> m_lastReportsForCluster;
    std::atomic<std::uint64_t> m_droppedStatusReports{ 0 };
    std::atomic<std::uint64_t> m_droppedClusterReports{ 0 };

    LastConnectMap m_hubLastConnect;
    LastConnectMap m_clusterOutgoingLastConnect;
    LastConnectMap m_clusterIncomingLastConnect;
    NestedLastConnectMap m_zoneServerLastConnect;

    // Auto-update variants and settings, under m_contentLock.
    std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> m_autoUpdateMessage;
    AuthenticatedBlock m_autoUpdateBlock;
    bool m_autoUpdateBlockReady = false;
    std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned> m_autoUpdateMessageSha512;
    AuthenticatedBlock m_autoUpdateBlockSha512;
    bool m_autoUpdateBlockSha512Ready = false;
    bool m_autoUpdateEnabled = false;
    bool m_autoDowngradeEnabled = false;
    std::string m_autoUpdateScript;
    std::atomic<unsigned> m_autoUpdateGeneration{ 0 };
    std::atomic<unsigned> m_forceBadVersion{ 0 };
    std::atomic<unsigned> m_autoUpdateLoaded{ 0 };
    // ---- end of network configuration, identity, last reports and auto-update ----

    // ---- Packages ----
public:
    // One load of the servable packages, signed and verified as the settings ask.
    void DoLoadPackages( StopInterface& stop );
    // True when the package tables changed since the previous call (dirty-flag job only).
    bool GetPackagesDirtyFlag( SAConnection& connection );

    // Stands in for the settings loader: whether content is signed and signed content
    // required, and the keys content signatures are checked against.
    void SetContentSigningForTesting( bool sign,
                                      bool required,
                                      std::vector<Owned<PublicKey*, DisposeByDeleting>> keys );
    // Copies under the content lock.
    std::map<unsigned, PackageData> GetPackagesForTesting() const;
    std::map<unsigned, PackageFileData> GetPackageFilesForTesting() const;

    bool ArePackagesLoadedForTesting() const { return m_packagesLoaded.Get() != 0; }

    // The messages and properties of the current package status record, by key (a message's
    // value is empty).
    std::map<std::string, std::string> GetPackageStatusForTesting() const;

protected:
    // Under m_contentLock: the servable packages of the last completed load by id, and every
    // live package file linked to some package by package-file id.
    std::map<unsigned, PackageData> m_packages;
    std::map<unsigned, PackageFileData> m_packageFiles;
    // The highest sequences of packages, package_files and packages_package_files the
    // dirty-flag job saw; touched by that job alone.
    SQLTimestamp m_lastPackageSequences[3];
    // ---- end of packages ----

    // ---- Values and settings ----
public:
    void DoLoadValuesAndSettings( StopInterface& stop );
    // True when the pusher's value system or settings gained or changed something since the
    // previous call (dirty-flag job only).
    bool GetSettingsDirtyFlag();
    // The signed client settings when the agent's settings hash shows it lacks them; true when a
    // stop ended the sending.
    bool DoSettings( AbsoluteTime now,
                     RequestNetConfigMessage const& request,
                     MessageEndpoint& endpoint,
                     StopInterface* stop,
                     std::string const& label );
    // The signed value system when the agent's hash differs, then its computer groups' values.
    bool DoValueSystem( AbsoluteTime now,
                        RequestNetConfigMessage const& request,
                        MessageEndpoint& endpoint,
                        StopInterface* stop,
                        std::string const& label,
                        std::string const& computerName );

    // Signatures the values-and-settings loader has made since construction.
    std::uint64_t GetSettingsSignatureCount() const { return m_settingsSignatures.load(); }

    // Copies under the lock that guards each.
    std::map<EventID, KeptSignedBlock> GetEventValueBlocksForTesting() const;
    std::map<std::string, KeptSignedBlock> GetClientSettingBlocksForTesting() const;
    std::map<std::string, KeptSignedBlock> GetHubSettingBlocksForTesting() const;
    ClientSettings GetHubSettingsForTesting() const;
    unsigned GetHubSettingsHashForTesting() const { return m_hubSettingsHash.Get(); }
    // Empty before volume controls other than the defaults were loaded.
    KeptSignedBlock GetValueThresholdBlockForTesting() const;
    unsigned GetDatabaseEpochHashForTesting() const;
    unsigned GetRegistrationConnectionLimitForTesting() const {
        return m_registrationConnectionLimit.Get();
    }
    unsigned GetLoadValuesIntervalForTesting() const { return m_loadValuesInterval.Get(); }
    unsigned GetMaxDeletedBlocksForTesting() const { return m_maxDeletedBlocks.Get(); }
    bool AreValuesAndSettingsLoadedForTesting() const { return m_valuesAndSettingsLoaded.Get() != 0; }
    void SetEstimatedNodeCountForTesting( unsigned count ) { m_estimatedNodeCount.store( count ); }

    // The content keys as parsed (their addresses show whether a load parsed them again), the
    // joined key texts and the two flags.
    struct ContentKeysView {
        std::vector<PublicKey const*> keys;
        std::string text;
        bool required = false;
        bool signContent = false;
    };
    ContentKeysView GetContentKeysForTesting() const;

protected:
    // Under m_contentLock: what the settings loader fills and package and sensor loading read.
    bool m_signContent = false;
    bool m_signedContentRequired = false;
    std::string m_contentKeysText;
    std::vector<Owned<PublicKey*, DisposeByDeleting>> m_contentKeys;
    // Under m_contentLock: the value system and client settings as last loaded and their blocks.
    ValueSystem m_valueSystem;
    KeptSignedBlock m_valueThresholdBlock;
    bool m_valueThresholdLoaded = false;
    std::map<EventID, KeptSignedBlock> m_eventValueBlocks;
    ClientSettings m_clientSettings;
    std::map<std::string, KeptSignedBlock> m_clientSettingBlocks;
    // Under m_hubSettingsLock.
    ClientSettings m_hubSettings;
    std::map<std::string, KeptSignedBlock> m_hubSettingBlocks;
    AtomicExchangeable<unsigned> m_hubSettingsHash{ 0 };
    AtomicExchangeable<unsigned> m_maxDeletedBlocks{ 65536 };
    std::atomic<std::uint64_t> m_settingsSignatures{ 0 };
    // The dirty-flag job's own copies; no lock, no other user.
    ValueSystem m_settingsSnapshotValues;
    ClientSettings m_settingsSnapshotClient;
    ClientSettings m_settingsSnapshotServer;
    // ---- end of values and settings ----

    // ---- Lowest active ids and correlation jobs ----
public:
    // Signs and keeps the lowest-id setting of every id of [low, high] of the kind, and drops
    // those below low; nothing when low is 0.
    void UpdateLowestIDBlocks( unsigned low, unsigned high, WhichLowestID which );
    // Sends the kind's lowest-id setting; true when a stop was requested.
    bool DoLowestID( AbsoluteTime now,
                     RequestNetConfigMessage const& request,
                     MessageEndpoint& endpoint,
                     StopInterface* stop,
                     std::string const& label,
                     unsigned lowestId,
                     WhichLowestID which,
                     unsigned buildNumber );
    void DoLoadCorrelations( StopInterface& stop );
    // Under m_stateMutex: drops jobs whose count is 0 and counts the others down by one.
    void DecrementAndCleanCorrelationJobs();
    bool GetCorrelationsDirtyFlag( SAConnection& connection );
    // One implication message per copied job; true when a stop was requested.
    bool DoCorrelations( std::vector<CorrelationJob> const& jobs,
                         MessageEndpoint& endpoint,
                         StopInterface* stop,
                         std::string const& label );

    // Copies under the locks that guard them.
    std::map<unsigned, KeptSignedBlock> GetLowestIdBlocksForTesting( WhichLowestID which ) const;
    // A kept range whose blocks were never signed, as a load whose signing failed leaves it.
    void SetLowestIdRangeForTesting( WhichLowestID which, unsigned low, unsigned high );
    std::vector<CorrelationJob> GetCorrelationJobsForTesting() const;
    bool AreCorrelationsLoadedForTesting() const { return m_correlationsLoaded.Get() != 0; }
    unsigned GetLoadCorrelationsIntervalForTesting() const {
        return m_loadCorrelationsInterval.Get();
    }

protected:
    // The kind's setting with the id, signed for client control.
    KeptSignedBlock SignLowestIdSetting( AuthenticationCreator& signer,
                                         WhichLowestID which,
                                         unsigned id ) const;
    // Whether the kind has a kept range and the id lies in it; under m_contentLock.
    bool LowestIdInRange( WhichLowestID which, unsigned id ) const;

    // Under m_contentLock: per kind, the signed setting of every kept id, and [low, high] of the
    // kind's last load with items. Only ids within that range are signed or sent, so an agent's
    // reported id never makes the server sign a value of the agent's choosing.
    std::map<WhichLowestID, std::map<unsigned, KeptSignedBlock>> m_lowestIdBlocks;
    std::map<WhichLowestID, std::pair<unsigned, unsigned>> m_lowestIdRanges;
    // Under m_stateMutex.
    std::vector<CorrelationJob> m_correlationJobs;
    // ---- end of lowest active ids and correlation jobs ----

    // ---- Sensors: the published state, shared by loading and replies ----
protected:
    // Name hash to content hash.
    using SensorContentMap = std::map<unsigned, unsigned>;
    // Generation number to (super hash, content map) of that version of the set.
    using SensorDiffHistory = std::map<unsigned, std::pair<unsigned, SensorContentMap>>;
    // Super hash of an older generation to the name hashes changed since it.
    using SensorDiffs = std::map<unsigned, std::set<unsigned>>;
    using SensorBlockMap = std::map<unsigned, std::pair<SensorHashTriple, KeptSignedBlock>>;

    // Under m_contentLock: the publication of the last completed sensor load (m_sensorSuperHash
    // and m_sensorSuperHashNoTemp are declared with the other copied content).
    std::map<unsigned, SensorEvaluationData> m_sensorDefinitions;
    std::map<unsigned, TimeDifference> m_sensorMaxAges;
    std::uint8_t m_sensorHashBits = 2;
    SensorHashSet m_sensorHashSet;
    SensorHashSet m_sensorHashSetNoTemp;
    SensorBlockMap m_sensorBlocks;
    SensorBlockMap m_sensorBlocksNoTemp;
    SensorDiffHistory m_sensorDiffHistory;
    SensorDiffHistory m_sensorDiffHistoryNoTemp;
    SensorDiffs m_sensorDiffs;
    SensorDiffs m_sensorDiffsNoTemp;
    std::map<std::pair<unsigned, unsigned>, KeptSignedBlock> m_sensorDeleteBlocks;

    // The sensor settings of the last load, read without a lock (m_sensorTtl,
    // m_sensorConnectionLimit and m_sensorBytesPerSecondLimit are declared further down).
    AtomicExchangeable<unsigned> m_sensorMaxDiffTries{ 1 };
    AtomicExchangeable<unsigned> m_sensorSubHashLimit{ 16384 };
    AtomicExchangeable<unsigned> m_sensorDiffSizeLimit{ 500 };
    AtomicExchangeable<unsigned> m_useOldTempSensors{ 0 };
    // ---- end of the sensors' published state ----

    // ---- Sensor loading and publication ----
public:
    // One load of the servable sensors, then their publication.
    void DoLoadSensors( StopInterface& stop );
    // True when the sensor tables changed since the previous call (dirty-flag job only).
    bool GetSensorsDirtyFlag( SAConnection& connection );

    void SetMaxDeletedBlocksForTesting( unsigned count ) { m_maxDeletedBlocks = count; }

    // Sensor, delete and clear-all blocks signed by the last sensor load.
    unsigned GetSensorBlocksSignedForTesting() const { return m_sensorBlocksSigned.Get(); }

    bool AreSensorsLoadedForTesting() const { return m_sensorsLoaded.Get() != 0; }

    // The question and action loaders' dirty flags, which a changed sensor set raises.
    std::pair<unsigned, unsigned> GetQuestionAndActionDirtyForTesting() const {
        return { m_questionsDirty.Get(), m_actionsDirty.Get() };
    }

    void ClearQuestionAndActionDirtyForTesting() {
        m_questionsDirty = 0;
        m_actionsDirty = 0;
    }

protected:
    using SensorDefinitionMap = std::map<unsigned, SensorEvaluationData>;
    using SensorMaxAgeMap = std::map<unsigned, TimeDifference>;

    // The second half of a load: hash sets, chained blocks, delete blocks and diff histories
    // built from the verified definitions, then swapped into the published state. Nothing is
    // swapped when the set is empty or a stop was requested.
    void PublishSensors( SensorDefinitionMap& definitions,
                         SensorMaxAgeMap& maxAges,
                         unsigned previousMode,
                         unsigned currentMode,
                         unsigned historySize,
                         StopInterface& stop );

private:
    struct SensorPublication;
    // One of the two passes of a publication: the all-sensors chain or the no-temp chain.
    bool RunSensorPass( SensorPublication& publication, bool noTemp, StopInterface& stop );
    // The delete block of (previous, next), signed unless it is kept already; bounded applies
    // the m_maxDeletedBlocks rule.
    void EnsureSensorDeleteBlock( SensorPublication& publication,
                                  unsigned previous,
                                  unsigned next,
                                  bool bounded );

    // Written by the dirty-flag job only.
    SQLTimestamp m_sensorsSequence;
    SQLTimestamp m_tempSensorsSequence;
    SQLTimestamp m_questionsTempSensorsSequence;
    AtomicExchangeable<unsigned> m_sensorBlocksSigned{ 0 };

protected:
    // ---- end of sensor loading and publication ----

    // ---- Sensor replies and diff history ----
public:
    // What the agent lacks of the served sensors; true when a stop was requested.
    bool DoSensors( AbsoluteTime now,
                    RequestNetConfigMessage const& request,
                    MessageEndpoint& endpoint,
                    StopInterface* stop,
                    std::string const& label,
                    unsigned serverSuperHash,
                    bool triesExhausted,
                    unsigned ttl,
                    bool noTemp,
                    bool sendDeleteAll,
                    bool sendAll );
    // Never throw: failures are logged.
    void SaveSensorDiffHistory();
    void SaveSensorDiffHistoryNoTemp();
    void LoadSensorDiffHistory();
    void LoadSensorDiffHistoryNoTemp();
    void DoSensorStats( RequestNetConfigMessage const& request, MessageEndpoint& endpoint );

    // The sensor choices of one registration: the mode and server super hash chosen from the
    // agent's version, then what the escalation made of its mismatches.
    struct SensorSync {
        bool noTemp = false;
        unsigned serverSuperHash = 0;
        // The with-temp super hash the escalation falls back to.
        unsigned superHashWithTemp = 0;
        bool triesExhausted = false;
        bool sendDeleteAll = false;
        bool sendAll = false;
    };
    SensorSync ChooseSensorMode( RequestNetConfigMessage const& request,
                                 unsigned buildNumber,
                                 unsigned superHash,
                                 unsigned superHashNoTemp ) const;
    // Counts the agent's consecutive mismatches against the same server super hash and raises
    // the effort with them; only for a periodic registration once sensors are loaded.
    void EscalateSensorSync( AbsoluteTime now,
                             RequestNetConfigMessage const& request,
                             MessageEndpoint& endpoint,
                             std::string const& label,
                             SensorSync& sync );

    // Agents tracked by the escalation and those dropped, the longest unseen first, to keep the
    // bound; hash sets refused; gap messages left unsigned over a registration's budget.
    std::size_t GetSensorSyncStateCountForTesting() const;
    std::uint64_t GetSensorSyncStatesDropped() const { return m_sensorSyncDropped.load(); }
    std::uint64_t GetSensorHashSetsRefused() const { return m_sensorHashSetsRefused.load(); }
    std::uint64_t GetSensorGapSigningsSkipped() const { return m_sensorGapSigningsSkipped.load(); }
    void AddSensorReplyDiagnostics( ServerDiagnosticData& data );

    // The published state as a completed sensor load leaves it, for tests of the replies.
    struct SensorPublicationForTesting {
        std::map<unsigned, SensorEvaluationData> definitions;
        std::uint8_t hashBits = 2;
        SensorHashSet hashSet;
        SensorHashSet hashSetNoTemp;
        unsigned superHash = 0;
        unsigned superHashNoTemp = 0;
        std::map<unsigned, std::pair<SensorHashTriple, KeptSignedBlock>> blocks;
        std::map<unsigned, std::pair<SensorHashTriple, KeptSignedBlock>> blocksNoTemp;
        std::map<unsigned, std::set<unsigned>> diffs;
        std::map<unsigned, std::set<unsigned>> diffsNoTemp;
        std::map<unsigned, std::pair<unsigned, std::map<unsigned, unsigned>>> history;
        std::map<unsigned, std::pair<unsigned, std::map<unsigned, unsigned>>> historyNoTemp;
        std::map<std::pair<unsigned, unsigned>, KeptSignedBlock> deleteBlocks;
    };
    // Publishes it and raises the sensor, configuration and values-and-settings loaded flags.
    void SetSensorPublicationForTesting( SensorPublicationForTesting const& publication );
    SensorPublicationForTesting GetSensorPublicationForTesting() const;
    // The settings the replies read.
    struct SensorReplySettingsForTesting {
        unsigned maxDiffTries = 1;
        unsigned connectionLimit = 0;
        unsigned bytesPerSecondLimit = 5242880;
        unsigned subHashLimit = 16384;
        unsigned diffSizeLimit = 500;
        unsigned useOldTempSensors = 0;
        unsigned maxDeletedBlocks = 65536;
        unsigned gapSigningLimit = 64;
        unsigned defaultClientBuildVersion = 0;
    };
    void SetSensorReplySettingsForTesting( SensorReplySettingsForTesting const& settings );
    void SetSensorConnectionCountForTesting( unsigned count ) { m_sensorConnectionCount = count; }
    // Stands in for the values-and-settings loader's first load, which sensor replies wait for.
    void MarkValuesAndSettingsLoadedForTesting() { m_valuesAndSettingsLoaded = 1; }
    unsigned GetSensorConnectionCountForTesting() const { return m_sensorConnectionCount.Get(); }
    // The escalation's bounds: agents tracked and how long an unseen one is kept.
    void SetSensorSyncBoundsForTesting( std::size_t maxAgents, TimeDifference maxAge );

protected:
    // What one registration's sensor sending carries along: the reply buffer, the signer made
    // on the first gap message, and the budget of gap messages it may still sign.
    struct SensorSend;
    // The escalation's key: the agent's computer id and the address its connection came from,
    // so clones and agents behind one address keep counters of their own, and no agent can move
    // another's.
    struct SensorSyncKey {
        unsigned computerId = 0;
        IP6Address address;

        friend auto operator<=>( SensorSyncKey const&, SensorSyncKey const& ) = default;
        friend bool operator==( SensorSyncKey const&, SensorSyncKey const& ) = default;
    };
    // A finer hash set the server asked the agent to answer.
    struct AskedHashSet {
        unsigned fixedBits = 0;
        unsigned char fixedBitCount = 0;
        unsigned char hashBitCount = 0;

        friend bool operator==( AskedHashSet const&, AskedHashSet const& ) = default;
    };
    struct SensorSyncState {
        unsigned serverHash = 0;
        unsigned tries = 0;
        double lastSeen = 0;
        std::vector<AskedHashSet> asked;
    };
    static SensorSyncKey MakeSensorSyncKey( RequestNetConfigMessage const& request,
                                            MessageEndpoint const& endpoint );
    // Under m_stateMutex: the agent's state, made (dropping the longest unseen over the bound)
    // when create is set, else null when absent; entries unseen for longer than the age go first.
    SensorSyncState* FindSensorSyncState( SensorSyncKey const& key, AbsoluteTime now, bool create );
    void RememberAskedHashSet( SensorSyncKey const& key, AskedHashSet const& asked );
    // A set the agent may be answered on: bit counts the bucket arithmetic can serve at a cost
    // the server bounds, and fixed bits only in answer to a set the server asked this agent for.
    bool AcceptHashSet( SensorSyncKey const& key,
                        SensorHashSet const& set,
                        std::string const& label );

    void SendSensorMessages( SensorSend& send,
                             SensorHashSet const& set,
                             unsigned index,
                             unsigned low,
                             unsigned high );
    void SendSensorMessages( SensorSend& send, std::set<unsigned> const& nameHashes );
    void SendAllSensorMessages( SensorSend& send );
    void SendDeleteAllSensorsMessage( SensorSend& send );
    // The gap message for (previous, next), signed and kept on first use within the budget;
    // empty when the budget is spent.
    KeptSignedBlock GetGapBlock( SensorSend& send, unsigned previous, unsigned next );
    // Appends one kept sensor block by name hash from the map of the mode; the octets the
    // throttle counts for it, 0 when the map lacks it.
    std::size_t AppendSensorBlock( SensorSend& send,
                                   unsigned nameHash,
                                   bool noTemp,
                                   char const* foundLog );
    // Sends the named blocks in order, paced by the byte-rate share; the bytes sent, or nothing
    // when a stop ended it.
    void SendThrottledSensorBlocks( SensorSend& send,
                                    std::vector<unsigned> const& names,
                                    bool noTemp,
                                    bool all );
    // The server's bucket hashes for the agent's set: the published ones at the top level, else
    // computed over the regular sensors (no-temp mode) or 0 for every bucket (with-temp mode).
    std::vector<unsigned> ServerBucketHashes( SensorHashSet const& set, bool topLevel, bool noTemp );
    void SendSensorSubHashMessage( SensorSend& send, SensorHashSet const& set, unsigned index );
    void SaveSensorDiffHistoryTo( bool noTemp );
    void LoadSensorDiffHistoryFrom( bool noTemp );

    // Under m_stateMutex.
    std::map<SensorSyncKey, SensorSyncState> m_sensorSync;
    std::set<std::pair<double, SensorSyncKey>> m_sensorSyncByAge;
    std::size_t m_sensorSyncMaxAgents = 300000;
    TimeDifference m_sensorSyncMaxAge{ 86400 };
    std::atomic<std::uint64_t> m_sensorSyncDropped{ 0 };
    std::atomic<std::uint64_t> m_sensorHashSetsRefused{ 0 };
    std::atomic<std::uint64_t> m_sensorGapSigningsSkipped{ 0 };
    AtomicExchangeable<unsigned> m_sensorGapSigningLimit{ 64 };
    // ---- end of sensor replies and diff history ----

    // ---- Questions ----
public:
    void DoLoadQuestions( StopInterface& stop );
    bool GetQuestionsDirtyFlag( SAConnection& connection );
    // The kept question messages of the ids; true when a stop was requested.
    bool DoQuestions( AbsoluteTime now,
                      RequestNetConfigMessage const& request,
                      MessageEndpoint& endpoint,
                      StopInterface* stop,
                      std::string const& label,
                      std::set<unsigned> const& ids );

    // Query message building, shared with the action loader. Each sensor lookup takes the read
    // side of m_contentLock on its own, so callers must hold no lock of the object.
    // Subgroups nest at most this deep; deeper nesting, and a group that contains itself, is
    // reported as UndefinedGroup.
    static constexpr unsigned MaxGroupNesting = 64;
    // The group's filter specs and subgroup tree; UndefinedGroup for a subgroup id without a
    // group, and with rejectEmptyAll for a group that restricts nothing.
    QueryMessage::FilterGroup MakeFilterGroup( FilterGroupData const& data,
                                               FilterGroupMap const& groups,
                                               bool rejectEmptyAll ) const;
    // The published maximum age of the sensor; 900 seconds for hash 0; NoMaxAgeFound.
    TimeDifference GetSensorMaxAge( unsigned whatHash ) const;
    // Appends the group that names the parameters of the temp sensors among the hashes; true
    // when it appended one. ReferencedSensorNotFound for a hash without a published sensor.
    bool AddSensorParametersToGroup( QueryMessage::FilterGroup& group,
                                     std::set<unsigned> const& whatHashes ) const;
    // Appends the group carrying the signer's token over the message's signature data.
    void AddQuestionSignatureToGroup( QueryMessage const& message,
                                      QueryMessage::FilterGroup& group,
                                      AuthenticationCreator* signer ) const;
    // The message agents receive for the question, signed as the signing settings of the last
    // load ask.
    QueryMessage MakeQueryMessage( unsigned questionId,
                                   QuestionData const& question,
                                   FilterGroupMap const& groups,
                                   unsigned ttl,
                                   unsigned hopsPerReport,
                                   unsigned minHopsPerReport,
                                   unsigned maxUniqueValues,
                                   unsigned sizeLimit,
                                   TimeDifference suppressStale,
                                   TimeDifference checkDiffs,
                                   TimeDifference minReport,
                                   bool firstHopReport,
                                   AuthenticationCreator* signer ) const;

    // Stands in for the sensor loader: publishes the definitions and maximum ages and raises
    // the sensors' loaded flag.
    void SetSensorsForTesting( std::map<unsigned, SensorEvaluationData> const& definitions,
                               std::map<unsigned, TimeDifference> const& maxAges );
    std::map<unsigned, QueryMessage> GetQuestionMessagesForTesting() const;
    std::set<unsigned> GetQuestionIdsForTesting() const;
    unsigned GetHighestQuestionIdForTesting() const;
    bool AreQuestionsLoadedForTesting() const { return m_questionsLoaded.Get() != 0; }

protected:
    QueryMessage::FilterGroup MakeNestedFilterGroup( FilterGroupData const& data,
                                                     FilterGroupMap const& groups,
                                                     std::set<std::uint32_t>& enclosing ) const;

    // Under m_contentLock: the message of every servable question, by id (m_questionIds holds
    // the same ids) and the highest id of the last load's rows.
    std::map<unsigned, QueryMessage> m_questionMessages;
    unsigned m_highestQuestionId = 0;
    // The dirty-flag job's last view of the newest unexpired question.
    unsigned m_lastQuestionsMaxId = 0;
    // The signing settings of the last load.
    AtomicExchangeable<unsigned> m_signAllQuestions{ 1 };
    AtomicExchangeable<unsigned> m_signParamQuestions{ 1 };
    // ---- end of questions ----

    // ---- Actions and action stops ----
public:
    void DoLoadActions( StopInterface& stop );
    bool GetActionsDirtyFlag( SAConnection& connection );
    // The kept action (action-stop) messages of the ids with the hop count; true when a stop
    // was requested.
    bool DoActions( AbsoluteTime now,
                    RequestNetConfigMessage const& request,
                    MessageEndpoint& endpoint,
                    StopInterface* stop,
                    std::string const& label,
                    std::set<unsigned> const& ids,
                    unsigned ttl );
    bool DoActionStops( AbsoluteTime now,
                        RequestNetConfigMessage const& request,
                        MessageEndpoint& endpoint,
                        StopInterface* stop,
                        std::string const& label,
                        std::set<unsigned> const& ids,
                        unsigned ttl );
    // The signed part of an action: its package's files and command, and the question that
    // targets it. ActionPackageNotFound, ActionPackageFileNotFound (also for a file not hashed
    // yet when files are sharded), UndefinedGroup and what the group builders throw.
    ActionMessageSigned MakeActionMessage( ActionData const& action,
                                           FilterGroupMap const& groups,
                                           std::string const& extendedActionString,
                                           bool useSharding ) const;
    // The signed part of an action stop; cannot fail.
    static ActionStopMessageSigned MakeActionStopMessage( ActionStopData const& stop );

    // What the action loader published, copied under the content lock.
    struct PublishedActions {
        std::set<unsigned> actionIds;
        std::set<unsigned> actionStopIds;
        unsigned highestActionId = 0;
        unsigned highestActionStopId = 0;
        unsigned initialTtl = 0;
        bool actionsLoaded = false;
        bool actionStopsLoaded = false;
    };
    PublishedActions GetPublishedActionsForTesting() const;
    std::map<unsigned, KeptSignedBlock> GetOldKeyActionBlocksForTesting() const;
    // Stands in for the package and sensor loaders that gate the action loader.
    void SetActionLoadGatesForTesting( bool packagesLoaded, bool sensorsLoaded );

protected:
    // Under m_contentLock: the signed block of every servable action and stop, and the signed
    // part behind it, stored by the loader before their ids are published.
    std::map<unsigned, KeptSignedBlock> m_actionBlocks;
    std::map<unsigned, ActionMessageSigned> m_actionMessages;
    std::map<unsigned, KeptSignedBlock> m_actionStopBlocks;
    std::map<unsigned, ActionStopMessageSigned> m_actionStopMessages;
    unsigned m_highestActionId = 0;
    unsigned m_highestActionStopId = 0;
    // Used by the dirty-flag job alone.
    unsigned m_lastActionsMaxId = 0;
    unsigned m_lastActionStopsMaxId = 0;

private:
    struct ActionRows;
    // Steps of one action load (ActionLoading.cpp).
    bool ReadActionRows( StopInterface& stop, bool includeExpired, ActionRows& rows );
    void DropStaleActionBlocks( ActionRows const& rows );
    void BuildActionBlocks( ActionRows& rows );
    void BuildActionStopBlocks( ActionRows& rows );
    // ---- end of actions and action stops ----

    // ---- String retries, the server hash message, dirty flags and contact records ----
public:
    // Missing pairs handed out per batch at most, whatever "string_retry_hash_limit" says: a
    // batch must fit one datagram (12 octets a pair) in the registration's unsigned message and
    // in the signed forms sent to hubs and cluster peers.
    static constexpr unsigned kMaxStringRetryBatch = 5000;
    // Bounds of the contact records fed by hubs: hubs recorded, and zone servers per hub.
    static constexpr std::size_t kMaxHubContacts = 1000;
    static constexpr std::size_t kMaxZoneServersPerHub = 1000;

    // True when the string store holds any missing string (dirty-flag job only).
    bool GetStringRetriesDirtyFlag();
    // The registration's request to send the texts of the copied batch again, with the current
    // hop count; nothing when the batch is empty. A failure to build or send it is logged and
    // the registration goes on; true when a stop was requested.
    bool DoStringRetries( std::vector<EventID> const& retries,
                          MessageEndpoint& endpoint,
                          StopInterface* stop,
                          std::string const& label );

    // Whether a hub message comes from an authenticated hub (TLS with a validated certificate or
    // an allowed address), decided by the hub admission; until one is given every sender is
    // refused.
    using HubAdmission = std::function<bool( MessageEndpoint const& )>;
    void SetHubAdmission( HubAdmission admission );
    // A hub's request for registration data, recorded under the hub's address only when its
    // caller found the hub authenticated. Records older than "hub_id_max_age" are dropped first;
    // a new hub beyond kMaxHubContacts is counted and left out.
    void RecordHubContact( MessageEndpoint const& endpoint, AbsoluteTime now, bool authenticated );
    // The zone servers a hub reports, recorded under the hub's address as RecordHubContact
    // records the hub itself; false when nothing was recorded because the sender was refused or
    // the report did not parse.
    bool RecordZoneServerData( HubSendZoneServerDataMessage const& message,
                               MessageEndpoint const& endpoint,
                               AbsoluteTime now,
                               bool authenticated );

    std::uint64_t GetRefusedHubMessageCount() const { return m_refusedHubMessages.load(); }

    std::uint64_t GetDroppedHubContactCount() const { return m_droppedHubContacts.load(); }

    std::uint64_t GetDroppedZoneServerCount() const { return m_droppedZoneServers.load(); }

    unsigned GetStringRetryGenerationForTesting() const { return m_stringRetryGeneration.Get(); }

    // The dirty flags, one bit each in the order the dirty-flag job checks them: sensors,
    // questions, actions, packages, settings, string retries, correlations.
    unsigned GetDirtyFlagsForTesting() const;
    void ClearDirtyFlagsForTesting();

    // The seven loaders behind the server hash message, one bit each in the order values and
    // settings, questions, actions, action stops, packages, sensors, configuration.
    void SetContentLoadedForTesting( unsigned mask );

protected:
    // Under m_contentLock (the counter and hop count also read without it).
    AtomicExchangeable<unsigned> m_stringRetryTtl{ 1000 };
    AtomicExchangeable<unsigned> m_stringRetryGeneration{ 0 };

    // Under m_contentLock: the last signed server hash message and its block.
    ServerHashMessage m_serverHashMessage;
    AuthenticatedBlock m_serverHashBlock;

    // Drops hub records older than "hub_id_max_age" from both contact maps.
    void ExpireHubRecords( AbsoluteTime now );

    // Contact records: the hub admission, the time each hub last pushed zone-server data (the
    // age of its entry in m_zoneServerLastConnect) and what the bounds and the admission cost.
    ReadWriteGuarded<HubAdmission> m_hubAdmission;
    LastConnectMap m_zoneServerHubPushes;
    std::atomic<std::uint64_t> m_refusedHubMessages{ 0 };
    std::atomic<std::uint64_t> m_droppedHubContacts{ 0 };
    std::atomic<std::uint64_t> m_droppedZoneServers{ 0 };
    // ---- end of string retries, the server hash message, dirty flags and contact records ----

    // ---- Cluster forwarding ----
public:
    // Reloads the peer set from the servers table (at most once per its refresh interval) and
    // reads the batch byte limit.
    void CheckServerConnections( std::string const& ownName, StopInterface& stop );
    // One batch of last reports to one peer, oldest first.
    void SendBatch( ServerConnection& peer,
                    std::vector<LastReportMessage*> const& batch,
                    StopInterface& stop );
    // The signed string-retry message to one peer, once per generation.
    void SendStringRetries( ServerConnection& peer, StopInterface& stop );

    // A forwarding server marks each report by copying the computer ID into this word, which
    // agents leave at 0.
    static constexpr unsigned kForwardedMarkWord = 31;

    static bool IsForwardedReport( LastReportMessage const& report ) {
        return report.counters.Get( kForwardedMarkWord ) ==
               report.counters.Get( ActivityCounters::computerID );
    }

    // Forwarded reports refused because they came from no current cluster peer.
    std::uint64_t GetRefusedForwardedReportCount() const { return m_refusedForwardedReports.load(); }

    // Stands in for the cluster job's listing of its peers (IP address texts).
    void SetClusterPeerAddressesForTesting( std::set<std::string> addresses );

protected:
    // True, counting and logging it, for a report marked as forwarded whose connection does not
    // come from a current cluster peer.
    bool RefuseStrangersForwardedReport( LastReportMessage const& report,
                                         MessageEndpoint const& from );
    void AddClusterDiagnostics( ServerDiagnosticData& data );
    // Takes the reports queued on the list when called, newest first, owned by the caller.
    static std::vector<std::unique_ptr<LastReportMessage>> FlushReports(
        UnixInterlockedListOfPtrs<LastReportMessage>& list );

    // The addresses of the peers the cluster job last listed in full; only these may deliver
    // forwarded reports.
    std::unique_ptr<ClusterPeerAddresses> m_clusterPeers;
    // Under m_contentLock: the string-retry generation last offered to each peer, by name.
    std::map<std::string, unsigned> m_stringRetryGenerationSent;
    // The cluster job's alone.
    std::atomic<unsigned> m_batchMaxBytesPerSend{ 14000 };
    std::atomic<std::uint64_t> m_refusedForwardedReports{ 0 };
    std::atomic<std::uint64_t> m_oversizedClusterReports{ 0 };
    // ---- end of cluster forwarding ----

    // ---- Hub registration data ----
public:
    // The senders of a hub reply; each answers the number of HubRegistrationDataMessage items it
    // sent. now is the handler's clock reading, the stamp of every item of the reply.
    unsigned SendHubSettings( AbsoluteTime now,
                              bool diff,
                              HubGetRegistrationDataMessage const& request,
                              MessageEndpoint& endpoint,
                              StopInterface* stop );
    unsigned SendHubSettingsFull( AbsoluteTime now,
                                  bool diff,
                                  HubGetRegistrationDataMessage const& request,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop );
    unsigned SendHubSettingsDiff( AbsoluteTime now,
                                  bool diff,
                                  HubGetRegistrationDataMessage const& request,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop );
    unsigned SendHubSettingsBadBlocks( AbsoluteTime now,
                                       bool diff,
                                       HubGetRegistrationDataMessage const& request,
                                       MessageEndpoint& endpoint,
                                       StopInterface* stop );
    unsigned SendHubStats( AbsoluteTime now,
                           bool diff,
                           HubGetRegistrationDataMessage const& request,
                           MessageEndpoint& endpoint,
                           StopInterface* stop );
    unsigned SendHubAutoUpdate( AbsoluteTime now,
                                bool diff,
                                HubGetRegistrationDataMessage const& request,
                                MessageEndpoint& endpoint,
                                StopInterface* stop );
    unsigned SendHubStringRetries( AbsoluteTime now,
                                   bool diff,
                                   HubGetRegistrationDataMessage const& request,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop );

    // Hub ids with records and hub ids whose records went for the bound.
    std::size_t GetHubIdsWithRecordsCount() const;

    std::uint64_t GetDroppedHubIdCount() const { return m_droppedHubIds.load(); }

    // The hub ids that hold any per-hub record, under the lock.
    std::set<unsigned> GetHubIdsWithRecordsForTesting() const;

protected:
    // The per-hub records are kept only for hub ids seen within "hub_id_max_age", and for at most
    // kMaxHubContacts of them: past the bound the longest unseen hub id loses its records (and
    // gets everything again at its next request). Marks the hub id seen at now.
    void KeepHubRecords( unsigned hubId, AbsoluteTime now );
    // Drops every per-hub record of a hub id not in m_hubIdLastSeen; under the write side of
    // m_hubSettingsLock.
    void EraseRecordsOfUnseenHubs();
    void AddHubRecordDiagnostics( ServerDiagnosticData& data ) const;
    // Sends the settings in order, each with its block from the hub settings or else the client
    // settings (copied under the lock that guards each, sent after); one without a block is
    // logged and left out. Answers the number sent.
    unsigned SendHubSettingList( AbsoluteTime now,
                                 MessageEndpoint& endpoint,
                                 std::vector<std::pair<std::string, ClientSetting>> const& settings );

    // One item of a hub reply, sent at once as its own message under IntendedForClientControl.
    void SendHubItem( MessageEndpoint& endpoint, HubRegistrationDataMessage const& item );
    // A setting item: clear number 1, the setting's signed part and the kept block.
    void SendHubSettingItem( AbsoluteTime now,
                             MessageEndpoint& endpoint,
                             std::string const& name,
                             ClientSetting const& setting,
                             KeptSignedBlock const& block );
    // A pseudo-setting item (bad blocks, lowest ids): empty text, the number, both flags false.
    void SendHubNumberSettingItem( AbsoluteTime now,
                                   MessageEndpoint& endpoint,
                                   std::string const& name,
                                   unsigned number,
                                   KeptSignedBlock const& block );

    // What each hub was last sent, by hub id; all under m_hubSettingsLock.
    std::map<unsigned, unsigned> m_hubSettingsHashSent;
    std::map<unsigned, std::map<std::string, ClientSetting>> m_hubSettingsSent;
    std::map<unsigned, std::set<unsigned>> m_hubStatsIdsSent;
    std::map<unsigned, unsigned> m_hubAutoUpdateGenerationSent;
    std::map<unsigned, unsigned> m_hubStringRetryGenerationSent;
    std::map<unsigned, unsigned> m_hubSensorSuperHashSent;
    std::map<unsigned, std::set<unsigned>> m_hubQuestionIdsSent;
    std::map<unsigned, std::set<unsigned>> m_hubActionIdsSent;
    std::map<unsigned, std::set<unsigned>> m_hubActionStopIdsSent;
    std::map<unsigned, std::map<unsigned, AbsoluteTime>> m_hubGroupExpirationsSent;
    // Under m_hubSettingsLock: when each hub id with records was last admitted.
    std::map<unsigned, AbsoluteTime> m_hubIdLastSeen;
    std::atomic<std::uint64_t> m_droppedHubIds{ 0 };
    // ---- end of hub registration data ----

    // ---- Hub content senders ----
public:
    unsigned SendHubSensors( AbsoluteTime now,
                             bool diff,
                             HubGetRegistrationDataMessage const& request,
                             MessageEndpoint& endpoint,
                             StopInterface* stop );
    unsigned SendHubQuestions( AbsoluteTime now,
                               bool diff,
                               HubGetRegistrationDataMessage const& request,
                               MessageEndpoint& endpoint,
                               StopInterface* stop );
    unsigned SendHubActions( AbsoluteTime now,
                             bool diff,
                             HubGetRegistrationDataMessage const& request,
                             MessageEndpoint& endpoint,
                             StopInterface* stop );
    unsigned SendHubActionStops( AbsoluteTime now,
                                 bool diff,
                                 HubGetRegistrationDataMessage const& request,
                                 MessageEndpoint& endpoint,
                                 StopInterface* stop );
    // After the terminator: the signed computer groups, not counted.
    void SendHubGroupDefinitions( AbsoluteTime now,
                                  bool diff,
                                  HubGetRegistrationDataMessage const& request,
                                  MessageEndpoint& endpoint,
                                  StopInterface* stop );

    // Stands in for the values-and-settings loader's group signing.
    void CacheComputerGroupForTesting( SignedComputerGroup const& group ) {
        m_computerGroups.CacheGroup( group );
    }

    // m_contentLock and m_hubSettingsLock, for tests that show no reply sends while holding one.
    std::vector<ReadWriteLock*> GetReplyLocksForTesting() const {
        return { m_contentLock.Get(), m_hubSettingsLock.Get() };
    }

protected:
    // What the question, action and action-stop senders differ in (HubContentSenders.cpp).
    template <typename Message>
    struct HubContentKind;
    // One of those senders: everything on a full request, else the active ids the hub's record
    // lacks, each with its lowest-id setting.
    template <typename Message>
    unsigned SendHubContent( AbsoluteTime now,
                             bool diff,
                             unsigned hubId,
                             MessageEndpoint& endpoint,
                             HubContentKind<Message> const& kind );

    // Under m_hubSettingsLock: when the groups were last sent in full, to any hub.
    AbsoluteTime m_lastFullGroupSendTime;
    // ---- end of hub content senders ----

protected:
    SQLControlMessagePusher& m_pusher;
    SQLQueryMessage& m_queryMessage;
    SQLStringHashes& m_stringHashes;

private:
    // Seconds since m_startTime: 0 when the clock was set back before it, at most 4294967295.
    unsigned ElapsedSeconds() const;

    // The load functions of the gated jobs, one per kind of content.
    void DoLoadStringRetries( StopInterface& stop );
    void DoUpdateDirtyFlags( StopInterface& stop );

    // Registration steps (SQLNetConfigRegistration.cpp).
    // The ids a registration sends of one kind and the lowest active id it tells the agent.
    struct IdsToSend {
        std::set<unsigned> ids;
        unsigned lowest = 0;
    };
    IdsToSend ChooseIds( std::string const& label,
                         std::set<unsigned> const& loaded,
                         unsigned highest,
                         unsigned newest,
                         char const* headLog,
                         char const* itemLog,
                         char const* countLog ) const;
    void SendNetworkConfiguration( AbsoluteTime now,
                                   MessageEndpoint& endpoint,
                                   StopInterface* stop,
                                   std::string const& label,
                                   ClientAddress const& agent,
                                   unsigned short reportedPort,
                                   std::vector<std::pair<ClientAddress, unsigned>> const& peers,
                                   unsigned nodeCount );

    // References and services kept from construction; all outlive the object.
    Clock& m_clock;
    ThreadModel& m_threadModel;
    AppConfig const& m_appConfig;
    Network& m_network;
    DatabaseConnectionPool& m_pool;
    NetworkConfig& m_networkConfig;
    StopInterface& m_stop;
    ConnectionFactory& m_connectionFactory;
    ServerSensorStats& m_sensorStats;
    SOAPSystemStatusCache* m_statusCache = nullptr;
    SOAPGroupDataCache* m_groupDataCache = nullptr;

    MessageSender m_messageSender;
    std::string const m_dataFolder;
    AbsoluteTime m_startTime;
    ComputerGroupManager m_computerGroups;
    HypothesisProtocol_1 m_protocol;
    // Signed once at construction; sent only on an agent's own registration connection, since
    // they never expire.
    KeptSignedBlock m_badVersionBlock;
    KeptSignedBlock m_badComputerIdBlock;
    std::map<WhichLowestID, std::string> m_lowestIdSettingNames;
    AtomicExchangeable<unsigned> m_registrationConnectionCount{ 0 };
    std::unique_ptr<ServerConnectionSet> m_serverConnections;
    AtomicExchangeable<unsigned> m_batchStopFlag{ 0 };
    std::unique_ptr<StatusRecorder> m_actionStatus;
    std::unique_ptr<StatusRecorder> m_packageStatus;
    std::unique_ptr<StatusRecorder> m_questionStatus;
    std::unique_ptr<StatusRecorder> m_sensorStatus;
    unsigned m_serverKeyCrc = 0;
    unsigned m_registrationAddressCount = 100;
    std::atomic<unsigned> m_estimatedNodeCount{ 10 };
    AtomicExchangeable<unsigned> m_registrationConnectionLimit{ 1000 };
    AtomicExchangeable<unsigned> m_countShutdownFlag{ 0 };
    AbsoluteTime m_firstRegistrationTime{ 0 };
    std::atomic<unsigned> m_defaultClientBuildVersion{ 0 };

    // The gated jobs' flags, last-run times (seconds since m_startTime) and intervals.
    AtomicExchangeable<unsigned> m_questionsDirty{ 1 };
    AtomicExchangeable<unsigned> m_questionsLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadQuestionsInterval{ 62 };
    AtomicExchangeable<unsigned> m_actionsDirty{ 1 };
    AtomicExchangeable<unsigned> m_actionsLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadActionsInterval{ 63 };
    AtomicExchangeable<unsigned> m_stringRetriesDirty{ 1 };
    AtomicExchangeable<unsigned> m_stringRetriesLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadStringRetriesInterval{ 64 };
    AtomicExchangeable<unsigned> m_correlationsDirty{ 1 };
    AtomicExchangeable<unsigned> m_correlationsLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadCorrelationsInterval{ 65 };
    AtomicExchangeable<unsigned> m_sensorsDirty{ 1 };
    AtomicExchangeable<unsigned> m_sensorsLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadSensorsInterval{ 66 };
    AtomicExchangeable<unsigned> m_packagesDirty{ 1 };
    AtomicExchangeable<unsigned> m_packagesLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadPackagesInterval{ 68 };
    AtomicExchangeable<unsigned> m_settingsDirty{ 1 };
    AtomicExchangeable<unsigned> m_valuesLastLoadTime{ 0 };
    AtomicExchangeable<unsigned> m_loadValuesInterval{ 61 };

    // What the content loaders publish and the registration copies; each loader fills its own.
    // Loaded flags are raised after a loader's first complete load and never lowered.
    AtomicExchangeable<unsigned> m_questionsLoaded{ 0 };
    AtomicExchangeable<unsigned> m_actionsLoaded{ 0 };
    AtomicExchangeable<unsigned> m_actionStopsLoaded{ 0 };
    AtomicExchangeable<unsigned> m_sensorsLoaded{ 0 };
    AtomicExchangeable<unsigned> m_packagesLoaded{ 0 };
    AtomicExchangeable<unsigned> m_stringRetriesLoaded{ 0 };
    AtomicExchangeable<unsigned> m_correlationsLoaded{ 0 };
    AtomicExchangeable<unsigned> m_valuesAndSettingsLoaded{ 0 };
    // Under m_contentLock.
    unsigned m_databaseEpochHash = 0;
    std::vector<EventID> m_stringRetries;
    std::vector<EventID> m_pendingStringRetries;
    // The ids of the loaded questions, actions and action stops.
    std::set<unsigned> m_questionIds;
    std::set<unsigned> m_actionIds;
    std::set<unsigned> m_actionStopIds;
    unsigned m_actionInitialTtl = 1000;
    unsigned m_sensorSuperHash = 0;
    unsigned m_sensorSuperHashNoTemp = 0;
    // The key-rotation action signed with each old server key, by that key's CRC-32.
    std::map<unsigned, KeptSignedBlock> m_oldKeyActionBlocks;
    // Without a lock.
    AtomicExchangeable<unsigned> m_sensorTtl{ 1000 };
    unsigned const m_connectionCapacity;
    AtomicExchangeable<unsigned> m_sensorConnectionCount{ 0 };
    AtomicExchangeable<unsigned> m_sensorConnectionLimit;
    AtomicExchangeable<unsigned> m_sensorBytesPerSecondLimit{ 5242880 };
    AtomicExchangeable<unsigned> m_sensorBytesSent{ 0 };
    AtomicExchangeable<unsigned> m_lastReportBatchSize{ 0 };

    // Made last, unless the server is already stopping.
    Owned<Mutex*, DisposeByDeleting> m_stateMutex;
    Owned<ReadWriteLock*, DisposeByDeleting> m_contentLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_registrationLock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_hubSettingsLock;
};
