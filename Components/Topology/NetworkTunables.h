// NetworkTunables.h - the network model's tunable values: timeouts, retry policies, limits,
// flags and a few texts, with their initial values.

#pragma once

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>
#include <vector>

#include "Runtime/TimeDifference.h"

class ClientSettings;
struct ClientSetting;
struct ReplacedServerSettings;

// A number or flag that settings appliers write while any thread reads it: an atomic, so a
// reader sees either the old or the new value, never a torn one.
template <typename T>
class Tunable {
    using Stored = std::conditional_t<std::is_same_v<T, TimeDifference>, double, T>;

public:
    explicit Tunable( T initial ) { Set( initial ); }

    Tunable( Tunable const& ) = delete;
    Tunable& operator=( Tunable const& ) = delete;

    T Get() const {
        if constexpr ( std::is_same_v<T, TimeDifference> ) {
            return TimeDifference( m_value.load( std::memory_order_relaxed ) );
        } else {
            return m_value.load( std::memory_order_relaxed );
        }
    }

    void Set( T value ) {
        if constexpr ( std::is_same_v<T, TimeDifference> ) {
            m_value.store( value.Seconds(), std::memory_order_relaxed );
        } else {
            m_value.store( value, std::memory_order_relaxed );
        }
    }

    // Stores and returns the value it replaced.
    T Exchange( T value ) {
        if constexpr ( std::is_same_v<T, TimeDifference> ) {
            return TimeDifference( m_value.exchange( value.Seconds() ) );
        } else {
            return m_value.exchange( value );
        }
    }

private:
    std::atomic<Stored> m_value;
};

// A text that a refresh replaces while other threads read it: readers take a snapshot (a shared
// pointer to an immutable copy), so a replacement never frees a text under a reader.
class TunableText {
public:
    explicit TunableText( std::string const& initial )
        : m_value( std::make_shared<std::string const>( initial ) ) {}

    TunableText( TunableText const& ) = delete;
    TunableText& operator=( TunableText const& ) = delete;

    std::shared_ptr<std::string const> Snapshot() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_value;
    }

    std::string Get() const { return *Snapshot(); }

    void Set( std::string const& value ) {
        auto replacement = std::make_shared<std::string const>( value );
        std::lock_guard<std::mutex> lock( m_mutex );
        m_value.swap( replacement );
        // The old text is freed outside the lock, when the last snapshot of it goes.
    }

private:
    mutable std::mutex m_mutex;
    std::shared_ptr<std::string const> m_value;
};

// The tunables of a node's network model. Construction gives every field its initial value;
// the settings appliers of the agent and of the server overwrite them later. Setters store what
// they are given (the bounds belong to the appliers), apart from the conversions noted. Safe
// from any thread.
class NetworkTunables {
public:
    NetworkTunables();
    ~NetworkTunables();

    NetworkTunables( NetworkTunables const& ) = delete;
    NetworkTunables& operator=( NetworkTunables const& ) = delete;

    // Accessors with behaviour of their own.
    void SetMaxPeerSendTimeInMilliseconds( unsigned milliseconds ) {
        m_maxPeerSendTime.Set( TimeDifference( milliseconds * 0.001 ) );
    }

    // At least 3 s.
    void SetPeerReceiveTimeout( TimeDifference t ) {
        m_peerReceiveTimeout.Set( TimeDifference( std::max( t.Seconds(), 3.0 ) ) );
    }

    void SetEnableGenericStrings( unsigned value ) { m_enableGenericStrings.Set( value != 0 ); }

    // The TTL when no hop count is set, else the smaller of the two.
    unsigned GetKeepAliveHopsPerReport() const;
    // The first call after construction adds twice the start-up delay.
    TimeDifference GetPeerConnectTimeout();
    // At most the global node count, and at least 1.
    unsigned GetFileChunkInitialTTL() const;

    unsigned GetGlobalNodeCount() const { return m_globalNodeCount.Get(); }

    void SetGlobalNodeCount( unsigned count ) { m_globalNodeCount.Exchange( count ); }

    unsigned GetHubIDMaxAgeInSeconds() const { return m_hubIDMaxAgeInSeconds.Get(); }

    void SetHubIDMaxAgeInSeconds( unsigned seconds ) { m_hubIDMaxAgeInSeconds.Exchange( seconds ); }

    // Settings the server pushed; replaced whole, read through a snapshot.
    void SetServerSettings( ClientSettings const& settings );
    // The same for the settings of the node's own registration reply. Every value held before
    // it that it replaces or drops is outdated from then on; a value it carries is current.
    void SetServerSettingsFromServer( ClientSettings const& settings );

    enum class RelayedSetting { Stored, Outdated, TooMany };

    // One signed setting that a peer relayed. The signed pair carries no time, so a value the
    // node's own server has replaced since it was held here may be a replay, and is refused;
    // so is a new name once maxSettings are held.
    RelayedSetting StoreRelayedServerSetting( std::string const& name,
                                              ClientSetting const& setting,
                                              std::size_t maxSettings );
    // A copy of the pushed settings (empty before any push) and their hash.
    ClientSettings GetServerSettingsCopy() const;
    unsigned GetServerSettingsHash() const;
    // The pushed number; the fallback when the name is unknown or a text.
    unsigned GetDefault( std::string const& name, unsigned fallback ) const;
    // The pushed text when the setting is a text; the fallback otherwise.
    std::string GetDefault( std::string const& name, std::string const& fallback ) const;
    // The pushed number when it overrides and is not a text; the fallback otherwise.
    unsigned GetOverride( std::string const& name, unsigned fallback ) const;
    // The pushed text when it is a text setting that overrides; the fallback otherwise.
    std::string GetOverride( std::string const& name, std::string const& fallback ) const;

    // Accessors of the fields that have them.
    TimeDifference GetRegistrationInterval() const { return m_registrationInterval.Get(); }

    void SetRegistrationInterval( TimeDifference value ) { m_registrationInterval.Set( value ); }

    unsigned GetMessagesPerSecond() const { return m_messagesPerSecond.Get(); }

    void SetMessagesPerSecond( unsigned value ) { m_messagesPerSecond.Set( value ); }

    unsigned GetMaxAddressesToTry() const { return m_maxAddressesToTry.Get(); }

    void SetMaxAddressesToTry( unsigned value ) { m_maxAddressesToTry.Set( value ); }

    unsigned GetPeerInitialRetryInSeconds() const { return m_peerInitialRetryInSeconds.Get(); }

    void SetPeerInitialRetryInSeconds( unsigned value ) {
        m_peerInitialRetryInSeconds.Set( value );
    }

    unsigned GetPeerMaxRetryInSeconds() const { return m_peerMaxRetryInSeconds.Get(); }

    void SetPeerMaxRetryInSeconds( unsigned value ) { m_peerMaxRetryInSeconds.Set( value ); }

    unsigned GetPeerRetryBackoffFactor() const { return m_peerRetryBackoffFactor.Get(); }

    void SetPeerRetryBackoffFactor( unsigned value ) { m_peerRetryBackoffFactor.Set( value ); }

    unsigned GetServerInitialRetryInSeconds() const { return m_serverInitialRetryInSeconds.Get(); }

    void SetServerInitialRetryInSeconds( unsigned value ) {
        m_serverInitialRetryInSeconds.Set( value );
    }

    unsigned GetServerMaxRetryInSeconds() const { return m_serverMaxRetryInSeconds.Get(); }

    void SetServerMaxRetryInSeconds( unsigned value ) { m_serverMaxRetryInSeconds.Set( value ); }

    unsigned GetServerRetryBackoffFactor() const { return m_serverRetryBackoffFactor.Get(); }

    void SetServerRetryBackoffFactor( unsigned value ) { m_serverRetryBackoffFactor.Set( value ); }

    unsigned GetRegistrationCount() const { return m_registrationCount.Get(); }

    void SetRegistrationCount( unsigned value ) { m_registrationCount.Set( value ); }

    TimeDifference GetReportConnectTimeout() const { return m_reportConnectTimeout.Get(); }

    void SetReportConnectTimeout( TimeDifference value ) { m_reportConnectTimeout.Set( value ); }

    void SetPeerConnectTimeout( TimeDifference value ) { m_peerConnectTimeout.Set( value ); }

    TimeDifference GetReflectionConnectTimeout() const { return m_reflectionConnectTimeout.Get(); }

    void SetReflectionConnectTimeout( TimeDifference value ) {
        m_reflectionConnectTimeout.Set( value );
    }

    TimeDifference GetPeerConnectRetryInterval() const { return m_peerConnectRetryInterval.Get(); }

    void SetPeerConnectRetryInterval( TimeDifference value ) {
        m_peerConnectRetryInterval.Set( value );
    }

    TimeDifference GetConnectingThreadInterval() const { return m_connectingThreadInterval.Get(); }

    void SetConnectingThreadInterval( TimeDifference value ) {
        m_connectingThreadInterval.Set( value );
    }

    TimeDifference GetClosingThreadInterval() const { return m_closingThreadInterval.Get(); }

    void SetClosingThreadInterval( TimeDifference value ) { m_closingThreadInterval.Set( value ); }

    unsigned GetMaxBytesPerSend() const { return m_maxBytesPerSend.Get(); }

    void SetMaxBytesPerSend( unsigned value ) { m_maxBytesPerSend.Set( value ); }

    unsigned GetPeerAckTimeoutInMilliseconds() const {
        return m_peerAckTimeoutInMilliseconds.Get();
    }

    void SetPeerAckTimeoutInMilliseconds( unsigned value ) {
        m_peerAckTimeoutInMilliseconds.Set( value );
    }

    TimeDifference GetMaxPeerSendTime() const { return m_maxPeerSendTime.Get(); }

    unsigned GetReportAckTimeoutInMilliseconds() const {
        return m_reportAckTimeoutInMilliseconds.Get();
    }

    void SetReportAckTimeoutInMilliseconds( unsigned value ) {
        m_reportAckTimeoutInMilliseconds.Set( value );
    }

    TimeDifference GetReportIdleTimeout() const { return m_reportIdleTimeout.Get(); }

    void SetReportIdleTimeout( TimeDifference value ) { m_reportIdleTimeout.Set( value ); }

    TimeDifference GetShutdownDelay() const { return m_shutdownDelay.Get(); }

    void SetShutdownDelay( TimeDifference value ) { m_shutdownDelay.Set( value ); }

    TimeDifference GetSendingIsBlockedThreshold() const {
        return m_sendingIsBlockedThreshold.Get();
    }

    void SetSendingIsBlockedThreshold( TimeDifference value ) {
        m_sendingIsBlockedThreshold.Set( value );
    }

    TimeDifference GetPeerReceiveTimeout() const { return m_peerReceiveTimeout.Get(); }

    unsigned GetStartupDelayInSeconds() const { return m_startupDelayInSeconds.Get(); }

    void SetStartupDelayInSeconds( unsigned value ) { m_startupDelayInSeconds.Set( value ); }

    unsigned GetMessageBufferLimit() const { return m_messageBufferLimit.Get(); }

    void SetMessageBufferLimit( unsigned value ) { m_messageBufferLimit.Set( value ); }

    unsigned GetTopologyManagerBufferLimit() const { return m_topologyManagerBufferLimit.Get(); }

    void SetTopologyManagerBufferLimit( unsigned value ) {
        m_topologyManagerBufferLimit.Set( value );
    }

    unsigned GetExtraConnectionLimit() const { return m_extraConnectionLimit.Get(); }

    void SetExtraConnectionLimit( unsigned value ) { m_extraConnectionLimit.Set( value ); }

    TimeDifference GetExtraConnectionTimeLimit() const { return m_extraConnectionTimeLimit.Get(); }

    void SetExtraConnectionTimeLimit( TimeDifference value ) {
        m_extraConnectionTimeLimit.Set( value );
    }

    bool GetSendAddNetConfigFlag() const { return m_sendAddNetConfigFlag.Get(); }

    void SetSendAddNetConfigFlag( bool value ) { m_sendAddNetConfigFlag.Set( value ); }

    unsigned GetKeepAliveTTL() const { return m_keepAliveTTL.Get(); }

    void SetKeepAliveTTL( unsigned value ) { m_keepAliveTTL.Set( value ); }

    void SetKeepAliveHopsPerReport( unsigned value ) { m_keepAliveHopsPerReport.Set( value ); }

    TimeDifference GetKeepAliveInterval() const { return m_keepAliveInterval.Get(); }

    void SetKeepAliveInterval( TimeDifference value ) { m_keepAliveInterval.Set( value ); }

    TimeDifference GetKeepAliveInitialTimeout() const { return m_keepAliveInitialTimeout.Get(); }

    void SetKeepAliveInitialTimeout( TimeDifference value ) {
        m_keepAliveInitialTimeout.Set( value );
    }

    TimeDifference GetKeepAliveTimeoutPerHop() const { return m_keepAliveTimeoutPerHop.Get(); }

    void SetKeepAliveTimeoutPerHop( TimeDifference value ) {
        m_keepAliveTimeoutPerHop.Set( value );
    }

    TimeDifference GetReflectionShutdownPeriod() const { return m_reflectionShutdownPeriod.Get(); }

    void SetReflectionShutdownPeriod( TimeDifference value ) {
        m_reflectionShutdownPeriod.Set( value );
    }

    TimeDifference GetTrueReflectorInterval() const { return m_trueReflectorInterval.Get(); }

    void SetTrueReflectorInterval( TimeDifference value ) { m_trueReflectorInterval.Set( value ); }

    unsigned GetListenForReflection() const { return m_listenForReflection.Get(); }

    void SetListenForReflection( unsigned value ) { m_listenForReflection.Set( value ); }

    TimeDifference GetForceListenRefreshPeriod() const { return m_forceListenRefreshPeriod.Get(); }

    void SetForceListenRefreshPeriod( TimeDifference value ) {
        m_forceListenRefreshPeriod.Set( value );
    }

    bool GetForceListenForReflectionFlag() const { return m_forceListenForReflectionFlag.Get(); }

    void SetForceListenForReflectionFlag( bool value ) {
        m_forceListenForReflectionFlag.Set( value );
    }

    TimeDifference GetQuestionExpirationInterval() const {
        return m_questionExpirationInterval.Get();
    }

    void SetQuestionExpirationInterval( TimeDifference value ) {
        m_questionExpirationInterval.Set( value );
    }

    unsigned GetNodeCountThreshold() const { return m_nodeCountThreshold.Get(); }

    void SetNodeCountThreshold( unsigned value ) { m_nodeCountThreshold.Set( value ); }

    bool GetEnableGenericStrings() const { return m_enableGenericStrings.Get(); }

    bool GetUseInternalVBFlag() const { return m_useInternalVBFlag.Get(); }

    void SetUseInternalVBFlag( bool value ) { m_useInternalVBFlag.Set( value ); }

    bool GetEnablePythonFlag() const { return m_enablePythonFlag.Get(); }

    void SetEnablePythonFlag( bool value ) { m_enablePythonFlag.Set( value ); }

    bool GetEnableInternalPowershellFlag() const { return m_enableInternalPowershellFlag.Get(); }

    void SetEnableInternalPowershellFlag( bool value ) {
        m_enableInternalPowershellFlag.Set( value );
    }

    unsigned GetMaxSensorCallDepth() const { return m_maxSensorCallDepth.Get(); }

    void SetMaxSensorCallDepth( unsigned value ) { m_maxSensorCallDepth.Set( value ); }

    unsigned GetSensorLoadFileMaxFrequency() const { return m_sensorLoadFileMaxFrequency.Get(); }

    void SetSensorLoadFileMaxFrequency( unsigned value ) {
        m_sensorLoadFileMaxFrequency.Set( value );
    }

    bool GetTranscodeToUTF8Flag() const { return m_transcodeToUTF8Flag.Get(); }

    void SetTranscodeToUTF8Flag( bool value ) { m_transcodeToUTF8Flag.Set( value ); }

    unsigned GetComplianceErrorWeight() const { return m_complianceErrorWeight.Get(); }

    void SetComplianceErrorWeight( unsigned value ) { m_complianceErrorWeight.Set( value ); }

    bool GetSuppressMessagesFlag() const { return m_suppressMessagesFlag.Get(); }

    void SetSuppressMessagesFlag( bool value ) { m_suppressMessagesFlag.Set( value ); }

    TimeDifference GetCleanExpiredActionInterval() const {
        return m_cleanExpiredActionInterval.Get();
    }

    void SetCleanExpiredActionInterval( TimeDifference value ) {
        m_cleanExpiredActionInterval.Set( value );
    }

    TimeDifference GetCleanActionLogsInterval() const { return m_cleanActionLogsInterval.Get(); }

    void SetCleanActionLogsInterval( TimeDifference value ) {
        m_cleanActionLogsInterval.Set( value );
    }

    TimeDifference GetActionStatusHistoryInterval() const {
        return m_actionStatusHistoryInterval.Get();
    }

    void SetActionStatusHistoryInterval( TimeDifference value ) {
        m_actionStatusHistoryInterval.Set( value );
    }

    TimeDifference GetActionStatusSensorInterval() const {
        return m_actionStatusSensorInterval.Get();
    }

    void SetActionStatusSensorInterval( TimeDifference value ) {
        m_actionStatusSensorInterval.Set( value );
    }

    TimeDifference GetCheckActionStatusDirtyInterval() const {
        return m_checkActionStatusDirtyInterval.Get();
    }

    void SetCheckActionStatusDirtyInterval( TimeDifference value ) {
        m_checkActionStatusDirtyInterval.Set( value );
    }

    bool GetActionLockFlag() const { return m_actionLockFlag.Get(); }

    void SetActionLockFlag( bool value ) { m_actionLockFlag.Set( value ); }

    bool GetQuestionLockFlag() const { return m_questionLockFlag.Get(); }

    void SetQuestionLockFlag( bool value ) { m_questionLockFlag.Set( value ); }

    unsigned GetDatabaseEpochHash() const { return m_databaseEpochHash.Get(); }

    // Fields that their consumers read and write directly, by setting name.
    Tunable<std::uint32_t> registrationFailureLimit{ 0 };  // RegistrationFailureLimit
    Tunable<std::uint32_t> reflectionConnectInitialRetryInSeconds{
        2 };  // ReflectionConnectInitialRetryInSeconds
    Tunable<std::uint32_t> reflectionConnectMaxRetryInSeconds{
        300 };                                                 // ReflectionConnectMaxRetryInSeconds
    Tunable<std::uint32_t> failedReportMaxAttemptCount{ 10 };  // FailedReportMaxAttemptCount
    Tunable<std::uint32_t> failedReportMaxBackoffIntervalSeconds{
        60 };  // FailedReportMaxBackoffIntervalSeconds
    Tunable<std::uint32_t> failedReportThreadIntervalSeconds{
        1 };                                             // FailedReportThreadIntervalSeconds
    Tunable<std::uint32_t> maxClockDriftInMinutes{ 5 };  // MaxClockDriftInMinutes
    Tunable<TimeDifference> slowLinkRetryInterval{ TimeDifference( 0 ) };  // SlowLinkRetryInterval
    Tunable<bool> allowPeerToHaveDifferentPublicAddressFlag{
        false };  // AllowPeerToHaveDifferentPublicAddressFlag
    Tunable<bool> allowAddNetConfigMessagesFromPeersFlag{
        false };  // "AllowAddNetConfigMessagesFromPeersFlag " (the key ends with a blank)
    Tunable<bool> disablePacketConsolidationFlag{ false };    // DisablePacketConsolidationFlag
    Tunable<std::uint32_t> connectionLimit{ 250000 };         // ConnectionLimit
    Tunable<std::uint32_t> adapterInitialCount{ 100 };        // AdapterInitialCount
    Tunable<bool> acceptPeerReflectionFlag{ true };           // AcceptPeerReflectionFlag
    Tunable<bool> usePeerReflectionFlag{ false };             // UsePeerReflectionFlag
    Tunable<std::uint32_t> randomSensorDelayInSeconds{ 0 };   // RandomSensorDelayInSeconds
    Tunable<std::uint32_t> maxAgeMultiplier{ 1 };             // MaxAgeMultiplier
    Tunable<std::uint32_t> signatureCacheSize{ 16000 };       // SignatureCacheSize
    Tunable<bool> allQuestionsRequireSignatureFlag{ false };  // AllQuestionsRequireSignatureFlag
    Tunable<bool> parameterQuestionsRequireSignatureFlag{
        false };                                    // ParameterQuestionsRequireSignatureFlag
    Tunable<bool> logSensorExecution{ true };       // LogSensorExecution
    Tunable<bool> logActionExecution{ true };       // LogActionExecution
    Tunable<bool> enableSensorQuarantine{ false };  // EnableSensorQuarantine
    Tunable<std::uint32_t> pruneSensorHistoryIntervalInSeconds{
        3600 };  // PruneSensorHistoryIntervalInSeconds
    Tunable<std::uint32_t> pruneSensorHistoryNumberToRetain{
        10000 };                                                 // PruneSensorHistoryNumberToRetain
    Tunable<std::uint32_t> sensorStatsNumDaysToRetain{ 30 };     // SensorStatsNumDaysToRetain
    Tunable<std::uint32_t> minDistributeOverTimeInSeconds{ 0 };  // MinDistributeOverTimeInSeconds
    Tunable<bool> stateProtectedFlag{ false };                   // StateProtectedFlag
    Tunable<std::uint32_t> fileChunkInitialTTL{ 100 };           // FileChunkInitialTTL
    Tunable<std::uint32_t> maxPeerConnectionsPerAddress{ 8 };     // MaxPeerConnectionsPerAddress
    Tunable<TimeDifference> clientOpenFileCacheTime{
        TimeDifference( 10 ) };  // ClientOpenFileCacheTime
    Tunable<TimeDifference> clientOpenFileCacheTimeMax{
        TimeDifference( 30 ) };                            // ClientOpenFileCacheTimeMax
    Tunable<std::uint64_t> totalFileChunkCount{ 1 };       // TotalFileChunkCount
    Tunable<std::uint64_t> hotFileChunkCount{ 1 };         // HotFileChunkCount
    Tunable<std::uint32_t> hotCachePercentage{ 50 };       // HotCachePercentage
    Tunable<std::uint64_t> clientCacheLimit{ 104857600 };  // ClientCacheLimitInMB
    Tunable<std::uint64_t> clientCacheMinSize{ 1048576 };  // ClientCacheMinSizeInMB
    Tunable<std::uint32_t> clientCachePercentageCapTimes100{
        1000 };  // ClientCachePercentageCapTimes100
    Tunable<std::uint64_t> availableSpace{ 1048576000000 };
    Tunable<std::uint32_t> chunkMessageInitialTTL{ 100 };       // ChunkMessageInitialTTL
    Tunable<std::uint32_t> chunkMessageExtraHops{ 10 };         // ChunkMessageExtraHops
    Tunable<std::uint32_t> minChunkRequestBatchSize{ 1 };       // MinChunkRequestBatchSize
    Tunable<std::uint32_t> maxChunkRequestBatchSize{ 100 };     // MaxChunkRequestBatchSize
    Tunable<std::uint32_t> maxChunkRequestsOutstanding{ 100 };  // MaxChunkRequestsOutstanding
    Tunable<TimeDifference> chunkRequestTimeout{ TimeDifference( 60 ) };  // ChunkRequestTimeout
    Tunable<TimeDifference> chunkRequestRetryTimeout{
        TimeDifference( 60 ) };  // ChunkRequestRetryTimeout
    Tunable<TimeDifference> chunkRequestRetryTimeoutMax{
        TimeDifference( 12000 ) };                          // ChunkRequestRetryTimeoutMax
    Tunable<std::uint32_t> desiredNeighborhoodSize{ 100 };  // DesiredNeighborhoodSize
    Tunable<TimeDifference> keepCopiedFileInterval{
        TimeDifference( 1800 ) };  // KeepCopiedFileInterval
    Tunable<TimeDifference> minimumCleaningInterval{
        TimeDifference( 300 ) };  // MinimumCleaningInterval
    Tunable<TimeDifference> maximumCleaningInterval{
        TimeDifference( 900 ) };  // MaximumCleaningInterval
    Tunable<TimeDifference> downloadExpirationInterval{
        TimeDifference( 86400 ) };  // DownloadExpirationInterval
    Tunable<std::uint32_t> urlChunksCacheExpirationSeconds{
        3600 };  // URLChunksCacheExpirationSeconds
    Tunable<std::uint32_t> urlChunksPurgeGracePeriodSeconds{
        3600 };                                              // URLChunksPurgeGracePeriodSeconds
    Tunable<std::uint32_t> providedURLChunkAPIVersion{ 0 };  // ProvidedURLChunkAPIVersion
    Tunable<TimeDifference> downloadTimeLimit{ TimeDifference( 1200 ) };  // DownloadTimeLimit
    Tunable<std::uint32_t> downloadBufferedTimeLimitSeconds{
        30 };  // DownloadBufferedTimeLimitSeconds
    Tunable<std::uint32_t> downloadSleepThresholdInMilliseconds{
        20 };                                              // DownloadSleepThresholdInMilliseconds
    Tunable<std::uint32_t> downloadConnectionLimit{ 10 };  // DownloadConnectionLimit
    Tunable<std::uint32_t> downloadBytesPerSecondLimit{ 102400 };  // DownloadBytesPerSecondLimit
    Tunable<std::uint32_t> downloadChunksPerPart{ 64 };            // DownloadChunksPerPart
    Tunable<std::uint32_t> secondsPerChunkRequest{ 1 };            // SecondsPerChunkRequest
    Tunable<std::uint32_t> maxChunksPerRequest{ 100 };             // MaxChunksPerRequest
    Tunable<std::uint32_t> addressMask{ 0 };                       // AddressMask
    Tunable<std::uint16_t> addressPortMask{ 0 };                   // AddressPortMask
    Tunable<std::uint32_t> natAddressMask{ 0 };                    // NATAddressMask
    Tunable<std::uint16_t> natAddressPortMask{ 0 };                // NATAddressPortMask
    Tunable<bool> useVectorOptimization{ false };                  // UseVectorOptimization
    Tunable<TimeDifference> soapActionHistoryCleaningInterval{
        TimeDifference( 86400 ) };                              // SOAPActionHistoryCleaningInterval
    Tunable<std::uint32_t> soapActionHistoryLimitInDays{ 30 };  // SOAPActionHistoryLimitInDays
    Tunable<TimeDifference> soapQuestionHistoryCleaningInterval{
        TimeDifference( 86400 ) };  // SOAPQuestionHistoryCleaningInterval
    Tunable<std::uint32_t> soapQuestionHistoryLimitInDays{ 7 };  // SOAPQuestionHistoryLimitInDays
    Tunable<std::uint32_t> hubFixedClientStatusCount{ 20 };      // HubFixedClientStatusCount
    Tunable<bool> forceSOAPSSLClientCert{ true };                // ForceSOAPSSLClientCert
    TunableText clientCertificateAuth{ "" };                     // ClientCertificateAuth
    TunableText clientCertificateAuthField{ "" };                // ClientCertificateAuthField
    TunableText clientCertificateAuthRegex{ "" };                // ClientCertificateAuthRegex
    TunableText clientCertificateMatchField{ "" };               // ClientCertificateMatchField
    TunableText clientCertificateMatchRegex{ "" };               // ClientCertificateMatchRegex
    Tunable<std::uint32_t> exportExpirationMinutes{ 30 };        // ExportExpirationMinutes
    TunableText httpDir{ "" };                                   // HTTPDir
    TunableText exportDir{ "" };                                 // ExportDir
    Tunable<bool> clusterBatonHeld{ false };
    TunableText serverName{ "" };
    Tunable<bool> enableClientSOAPHostWhitelist{ true };  // EnableClientSOAPHostWhitelist
    Tunable<bool> rejectClientSOAPOriginHeader{ true };   // RejectClientSOAPOriginHeader
    Tunable<bool> soapUseSessionFlag{ true };             // SOAPUseSessionFlag
    TunableText serverNameScript{ "" };                   // ServerNameScript

protected:
    Tunable<TimeDifference> m_registrationInterval{
        TimeDifference( 86400 ) };                               // RegistrationIntervalMinutes
    Tunable<std::uint32_t> m_messagesPerSecond{ 10 };            // MessagesPerSecond
    Tunable<std::uint32_t> m_maxAddressesToTry{ 1 };             // MaxAddressesToTry
    Tunable<std::uint32_t> m_peerInitialRetryInSeconds{ 15 };    // PeerInitialRetryInSeconds
    Tunable<std::uint32_t> m_peerMaxRetryInSeconds{ 3600 };      // PeerMaxRetryInSeconds
    Tunable<std::uint32_t> m_peerRetryBackoffFactor{ 8 };        // PeerRetryBackoffFactor
    Tunable<std::uint32_t> m_serverInitialRetryInSeconds{ 15 };  // ServerInitialRetryInSeconds
    Tunable<std::uint32_t> m_serverMaxRetryInSeconds{ 3600 };    // ServerMaxRetryInSeconds
    Tunable<std::uint32_t> m_serverRetryBackoffFactor{ 8 };      // ServerRetryBackoffFactor
    Tunable<std::uint32_t> m_registrationCount{ 0 };             // RegistrationCount
    Tunable<TimeDifference> m_reportConnectTimeout{
        TimeDifference( 3 ) };  // ReportConnectTimeoutInMilliseconds
    Tunable<TimeDifference> m_peerConnectTimeout{
        TimeDifference( 1 ) };  // PeerConnectTimeoutInMilliseconds
    Tunable<TimeDifference> m_reflectionConnectTimeout{
        TimeDifference( 3 ) };  // ReflectionConnectTimeoutInMilliseconds
    Tunable<TimeDifference> m_peerConnectRetryInterval{
        TimeDifference( 20 ) };  // PeerConnectRetryInMilliseconds
    Tunable<TimeDifference> m_connectingThreadInterval{
        TimeDifference( 1 ) };  // PeerConnectingThreadIntervalInMilliseconds
    Tunable<TimeDifference> m_closingThreadInterval{
        TimeDifference( 1 ) };                          // PeerClosingThreadIntervalInMilliseconds
    Tunable<std::uint32_t> m_maxBytesPerSend{ 14000 };  // MaxBytesPerSend
    Tunable<std::uint32_t> m_peerAckTimeoutInMilliseconds{ 4000 };  // PeerAckTimeoutInMilliseconds
    Tunable<TimeDifference> m_maxPeerSendTime{
        TimeDifference( 4 ) };  // MaxPeerSendTimeInMilliseconds
    Tunable<std::uint32_t> m_reportAckTimeoutInMilliseconds{
        16000 };  // ReportAckTimeoutInMilliseconds
    Tunable<TimeDifference> m_reportIdleTimeout{ TimeDifference( 5 ) };  // ReportIdleTimeout
    Tunable<TimeDifference> m_shutdownDelay{ TimeDifference( 5 ) };      // ShutdownDelayInSeconds
    Tunable<TimeDifference> m_sendingIsBlockedThreshold{
        TimeDifference( 10 ) };  // SendingIsBlockedThresholdInSeconds
    Tunable<TimeDifference> m_peerReceiveTimeout{ TimeDifference( 10 ) };  // PeerReceiveTimeout
    Tunable<std::uint32_t> m_startupDelayInSeconds{ 5 };                   // StartupDelayInSeconds
    Tunable<std::uint32_t> m_messageBufferLimit{ 10000 };                  // MessageBufferLimit
    Tunable<std::uint32_t> m_topologyManagerBufferLimit{ 20000 };  // TopologyManagerBufferLimit
    Tunable<std::uint32_t> m_extraConnectionLimit{ 1 };            // ExtraConnectionLimit
    Tunable<TimeDifference> m_extraConnectionTimeLimit{
        TimeDifference( 300 ) };                           // ExtraConnectionTimeLimit
    Tunable<bool> m_sendAddNetConfigFlag{ false };         // SendAddNetConfigFlag
    Tunable<std::uint32_t> m_keepAliveTTL{ 100 };          // KeepAliveTTL
    Tunable<std::uint32_t> m_keepAliveHopsPerReport{ 0 };  // KeepAliveHopsPerReport
    Tunable<TimeDifference> m_keepAliveInterval{
        TimeDifference( 5 ) };  // KeepAliveIntervalInMilliseconds
    Tunable<TimeDifference> m_keepAliveInitialTimeout{
        TimeDifference( 10 ) };  // KeepAliveInitialTimeoutInMilliseconds
    Tunable<TimeDifference> m_keepAliveTimeoutPerHop{
        TimeDifference( 0.3 ) };  // KeepAliveTimeoutPerHopInMilliseconds
    Tunable<TimeDifference> m_reflectionShutdownPeriod{
        TimeDifference( 10 ) };  // ReflectionShutdownPeriodInSeconds
    Tunable<TimeDifference> m_trueReflectorInterval{
        TimeDifference( 30 ) };                          // TrueReflectorInterval
    Tunable<std::uint32_t> m_listenForReflection{ 16 };  // ListenForReflection
    Tunable<TimeDifference> m_forceListenRefreshPeriod{
        TimeDifference( 300 ) };  // ForceListenRefreshInSeconds
    Tunable<bool> m_forceListenForReflectionFlag{ false };
    Tunable<TimeDifference> m_questionExpirationInterval{
        TimeDifference( 604800 ) };                      // QuestionExpirationInHours
    Tunable<std::uint32_t> m_nodeCountThreshold{ 500 };  // NodeCountThreshold
    Tunable<bool> m_enableGenericStrings{ false };       // EnableGenericStrings
    Tunable<bool> m_useInternalVBFlag{ false };          // UseInternalVBFlag
    Tunable<bool> m_enablePythonFlag{ true };            // EnablePython
    Tunable<bool> m_enableInternalPowershellFlag{ true };
    Tunable<std::uint32_t> m_maxSensorCallDepth{ 5 };          // MaxSensorCallDepth
    Tunable<std::uint32_t> m_sensorLoadFileMaxFrequency{ 2 };  // SensorLoadFileMaxFrequencySeconds
    Tunable<bool> m_transcodeToUTF8Flag{ false };              // TranscodeToUTF8Flag
    Tunable<std::uint32_t> m_complianceErrorWeight{ 0 };       // ComplianceErrorWeight
    Tunable<bool> m_suppressMessagesFlag{ false };             // SuppressHistoryMessages
    Tunable<TimeDifference> m_cleanExpiredActionInterval{
        TimeDifference( 3600 ) };  // CleanExpiredActionInterval
    Tunable<TimeDifference> m_cleanActionLogsInterval{
        TimeDifference( 31536000 ) };  // CleanActionLogsIntervalInDays
    Tunable<TimeDifference> m_actionStatusHistoryInterval{
        TimeDifference( 2592000 ) };  // ActionStatusHistoryInterval
    Tunable<TimeDifference> m_actionStatusSensorInterval{
        TimeDifference( 604800 ) };  // ActionStatusSensorInterval
    Tunable<TimeDifference> m_checkActionStatusDirtyInterval{
        TimeDifference( 10 ) };                       // CheckActionStatusDirtyInterval
    Tunable<bool> m_actionLockFlag{ false };          // ActionLockFlag
    Tunable<bool> m_questionLockFlag{ false };        // QuestionLockFlag
    Tunable<std::uint32_t> m_databaseEpochHash{ 0 };  // DatabaseEpoch
    Tunable<std::uint32_t> m_globalNodeCount{ 0 };
    Tunable<std::uint32_t> m_hubIDMaxAgeInSeconds{ 600 };  // hub_id_max_age
    std::atomic<bool> m_firstPeerConnectTimeout{ true };

private:
    std::shared_ptr<ClientSettings const> ServerSettings() const;

    mutable std::mutex m_serverSettingsMutex;
    std::shared_ptr<ClientSettings const> m_serverSettings;
    // Under the server-settings mutex.
    std::shared_ptr<ReplacedServerSettings> m_replaced;
};
