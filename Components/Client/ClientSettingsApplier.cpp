// ClientSettingsApplier.cpp - combining client settings and applying them to the network model.

#include "Client/ClientSettingsApplier.h"

#include <sys/statvfs.h>

#include <algorithm>

#include <boost/filesystem/path.hpp>

#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Logging/AppLogConfig.h"
#include "Logging/BufferedLogOutput.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr std::uint64_t MIB = 1048576;

unsigned Clamp( unsigned value, unsigned minimum, unsigned maximum ) {
    return std::min( std::max( value, minimum ), maximum );
}

TimeDifference Seconds( double seconds ) {
    return TimeDifference( seconds );
}

// One numeric row: key, built-in default, bounds and where the value goes.
struct NumericRow {
    char const* key;
    unsigned defaultValue;
    unsigned minimum;
    unsigned maximum;
    void ( *apply )( NetworkConfig&, unsigned );
};

// The rows in the order they are applied. Flags are numbers bounded to 0..1.
NumericRow const ROWS[] = {
    { "RegistrationIntervalMinutes", 1200, 1, 10080,
      []( NetworkConfig& c, unsigned v ) { c.SetRegistrationInterval( Seconds( v * 60.0 ) ); } },
    { "MessagesPerSecond", 100, 1, 1000000,
      []( NetworkConfig& c, unsigned v ) { c.SetMessagesPerSecond( v ); } },
    { "MaxAddressesToTry", 60, 1, 100000,
      []( NetworkConfig& c, unsigned v ) { c.SetMaxAddressesToTry( v ); } },
    { "PeerInitialRetryInSeconds", 2, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetPeerInitialRetryInSeconds( v ); } },
    { "PeerMaxRetryInSeconds", 3600, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetPeerMaxRetryInSeconds( v ); } },
    { "PeerRetryBackoffFactor", 8, 1, 1000,
      []( NetworkConfig& c, unsigned v ) { c.SetPeerRetryBackoffFactor( v ); } },
    { "ServerInitialRetryInSeconds", 2, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetServerInitialRetryInSeconds( v ); } },
    { "ServerMaxRetryInSeconds", 3600, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetServerMaxRetryInSeconds( v ); } },
    { "ServerRetryBackoffFactor", 8, 1, 1000,
      []( NetworkConfig& c, unsigned v ) { c.SetServerRetryBackoffFactor( v ); } },
    { "ReportConnectTimeoutInMilliseconds", 3000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetReportConnectTimeout( Seconds( v * 0.001 ) ); } },
    { "PeerConnectTimeoutInMilliseconds", 1000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetPeerConnectTimeout( Seconds( v * 0.001 ) ); } },
    { "ReflectionConnectTimeoutInMilliseconds", 3000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) {
          c.SetReflectionConnectTimeout( Seconds( v * 0.001 ) );
      } },
    { "PeerConnectRetryInMilliseconds", 20000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) {
          c.SetPeerConnectRetryInterval( Seconds( v * 0.001 ) );
      } },
    { "PeerConnectingThreadIntervalInMilliseconds", 1000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) {
          c.SetConnectingThreadInterval( Seconds( v * 0.001 ) );
      } },
    { "PeerClosingThreadIntervalInMilliseconds", 1000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetClosingThreadInterval( Seconds( v * 0.001 ) ); } },
    { "MaxBytesPerSend", 14000, 1, 65536,
      []( NetworkConfig& c, unsigned v ) { c.SetMaxBytesPerSend( v ); } },
    { "PeerAckTimeoutInMilliseconds", 4000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetPeerAckTimeoutInMilliseconds( v ); } },
    { "MaxPeerSendTimeInMilliseconds", 4000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetMaxPeerSendTimeInMilliseconds( v ); } },
    { "ReportAckTimeoutInMilliseconds", 16000, 100, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetReportAckTimeoutInMilliseconds( v ); } },
    { "ReportIdleTimeout", 5, 1, 3600000,
      []( NetworkConfig& c, unsigned v ) { c.SetReportIdleTimeout( Seconds( v ) ); } },
    { "ShutdownDelayInSeconds", 5, 0, 3600,
      []( NetworkConfig& c, unsigned v ) { c.SetShutdownDelay( Seconds( v ) ); } },
    { "NodeCountThreshold", 500, 0, 1000000000,
      []( NetworkConfig& c, unsigned v ) { c.SetNodeCountThreshold( v ); } },
    { "EnableGenericStrings", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.SetEnableGenericStrings( v ); } },
    { "UseInternalVBFlag", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.SetUseInternalVBFlag( v != 0 ); } },
    { "EnablePython", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.SetEnablePythonFlag( v != 0 ); } },
    { "MaxSensorCallDepth", 5, 0, 100,
      []( NetworkConfig& c, unsigned v ) { c.SetMaxSensorCallDepth( v ); } },
    { "SensorLoadFileMaxFrequencySeconds", 2, 2, 300,
      []( NetworkConfig& c, unsigned v ) { c.SetSensorLoadFileMaxFrequency( v ); } },
    { "TranscodeToUTF8Flag", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.SetTranscodeToUTF8Flag( v != 0 ); } },
    { "SendingIsBlockedThresholdInSeconds", 10, 1, 3600,
      []( NetworkConfig& c, unsigned v ) { c.SetSendingIsBlockedThreshold( Seconds( v ) ); } },
    { "MessageBufferLimit", 10000, 10, 1000000,
      []( NetworkConfig& c, unsigned v ) { c.SetMessageBufferLimit( v ); } },
    { "ComplianceErrorWeight", 0, 0, 1000,
      []( NetworkConfig& c, unsigned v ) { c.SetComplianceErrorWeight( v ); } },
    { "SuppressHistoryMessages", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.SetSuppressMessagesFlag( v != 0 ); } },
    { "SendAddNetConfigFlag", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.SetSendAddNetConfigFlag( v != 0 ); } },
    { "QuestionExpirationInHours", 168, 1, 8760,
      []( NetworkConfig& c, unsigned v ) {
          c.SetQuestionExpirationInterval( Seconds( v * 3600.0 ) );
      } },
    { "StartupDelayInSeconds", 5, 0, 3600,
      []( NetworkConfig& c, unsigned v ) { c.SetStartupDelayInSeconds( v ); } },
};

// Rows after the database epoch, up to the cache percentage cap.
NumericRow const ROWS_AFTER_EPOCH[] = {
    { "ListenForReflection", 16, 0, 100000,
      []( NetworkConfig& c, unsigned v ) { c.SetListenForReflection( v ); } },
    { "ForceListenRefreshInSeconds", 300, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetForceListenRefreshPeriod( Seconds( v ) ); } },
    { "FileChunkInitialTTL", 1000, 1, 10000000,
      []( NetworkConfig& c, unsigned v ) { c.fileChunkInitialTTL.Set( v ); } },
    { "CleanExpiredActionInterval", 3600, 1, 8640000,
      []( NetworkConfig& c, unsigned v ) { c.SetCleanExpiredActionInterval( Seconds( v ) ); } },
    { "CleanActionLogsIntervalInDays", 7, 1, 365000,
      []( NetworkConfig& c, unsigned v ) {
          c.SetCleanActionLogsInterval( Seconds( v * 86400.0 ) );
      } },
    { "ActionStatusHistoryInterval", 2592000, 1, 864000000,
      []( NetworkConfig& c, unsigned v ) { c.SetActionStatusHistoryInterval( Seconds( v ) ); } },
    { "ActionStatusSensorInterval", 604800, 1, 864000000,
      []( NetworkConfig& c, unsigned v ) { c.SetActionStatusSensorInterval( Seconds( v ) ); } },
    { "TrueReflectorInterval", 30, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetTrueReflectorInterval( Seconds( v ) ); } },
    { "PeerReceiveTimeout", 10, 3, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetPeerReceiveTimeout( Seconds( v ) ); } },
    { "ClientOpenFileCacheTimeMax", 30, 10, 172800,
      []( NetworkConfig& c, unsigned v ) { c.clientOpenFileCacheTimeMax.Set( Seconds( v ) ); } },
    { "ClientOpenFileCacheTime", 10, 3, 86400,
      []( NetworkConfig& c, unsigned v ) { c.clientOpenFileCacheTime.Set( Seconds( v ) ); } },
    { "TotalFileChunkCount", 1, 0, 4294967295u,
      []( NetworkConfig& c, unsigned v ) { c.totalFileChunkCount.Set( v ); } },
    { "HotFileChunkCount", 1, 0, 4294967295u,
      []( NetworkConfig& c, unsigned v ) { c.hotFileChunkCount.Set( v ); } },
    { "HotCachePercentage", 50, 1, 99,
      []( NetworkConfig& c, unsigned v ) { c.hotCachePercentage.Set( v ); } },
    { "ClientCacheLimitInMB", 100, 1, 1048576,
      []( NetworkConfig& c, unsigned v ) { c.clientCacheLimit.Set( v * MIB ); } },
    { "ClientCacheMinSizeInMB", 1, 1, 1048576,
      []( NetworkConfig& c, unsigned v ) { c.clientCacheMinSize.Set( v * MIB ); } },
    { "ClientCachePercentageCapTimes100", 1000, 1, 100000,
      []( NetworkConfig& c, unsigned v ) { c.clientCachePercentageCapTimes100.Set( v ); } },
};

// Rows after the available space is measured, up to the action interval before the local-only
// lock flags.
NumericRow const ROWS_AFTER_SPACE[] = {
    { "ChunkMessageInitialTTL", 300, 1, 1000000000,
      []( NetworkConfig& c, unsigned v ) { c.chunkMessageInitialTTL.Set( v ); } },
    { "ChunkMessageExtraHops", 10, 0, 1000000000,
      []( NetworkConfig& c, unsigned v ) { c.chunkMessageExtraHops.Set( v ); } },
    { "MinChunkRequestBatchSize", 1, 1, 1000,
      []( NetworkConfig& c, unsigned v ) { c.minChunkRequestBatchSize.Set( v ); } },
    { "MaxChunkRequestBatchSize", 100, 1, 10000,
      []( NetworkConfig& c, unsigned v ) { c.maxChunkRequestBatchSize.Set( v ); } },
    { "MaxChunkRequestsOutstanding", 100, 1, 100000,
      []( NetworkConfig& c, unsigned v ) { c.maxChunkRequestsOutstanding.Set( v ); } },
    { "ChunkRequestTimeout", 60, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.chunkRequestTimeout.Set( Seconds( v ) ); } },
    { "ChunkRequestRetryTimeout", 60, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.chunkRequestRetryTimeout.Set( Seconds( v ) ); } },
    { "ChunkRequestRetryTimeoutMax", 15360, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.chunkRequestRetryTimeoutMax.Set( Seconds( v ) ); } },
    { "DesiredNeighborhoodSize", 100, 1, 1000000000,
      []( NetworkConfig& c, unsigned v ) { c.desiredNeighborhoodSize.Set( v ); } },
    { "KeepCopiedFileInterval", 1800, 1, 864000,
      []( NetworkConfig& c, unsigned v ) { c.keepCopiedFileInterval.Set( Seconds( v ) ); } },
    { "SlowLinkRetryInterval", 10, 1, 864000,
      []( NetworkConfig& c, unsigned v ) { c.slowLinkRetryInterval.Set( Seconds( v ) ); } },
    { "MinimumCleaningInterval", 300, 1, 864000,
      []( NetworkConfig& c, unsigned v ) { c.minimumCleaningInterval.Set( Seconds( v ) ); } },
    { "MaximumCleaningInterval", 900, 1, 864000,
      []( NetworkConfig& c, unsigned v ) { c.maximumCleaningInterval.Set( Seconds( v ) ); } },
    { "DownloadExpirationInterval", 86400, 3600, 864000000,
      []( NetworkConfig& c, unsigned v ) { c.downloadExpirationInterval.Set( Seconds( v ) ); } },
    { "CheckActionStatusDirtyInterval", 10, 1, 86400,
      []( NetworkConfig& c, unsigned v ) { c.SetCheckActionStatusDirtyInterval( Seconds( v ) ); } },
};

// Rows after the local-only lock flags, up to the URL-chunk signature flag.
NumericRow const ROWS_AFTER_LOCKS[] = {
    { "TopologyManagerBufferLimit", 20000, 10, 2000000,
      []( NetworkConfig& c, unsigned v ) { c.SetTopologyManagerBufferLimit( v ); } },
    { "ExtraConnectionLimit", 2, 0, 200,
      []( NetworkConfig& c, unsigned v ) { c.SetExtraConnectionLimit( v ); } },
    { "MaxPeerConnectionsPerAddress", 8, 1, 512,
      []( NetworkConfig& c, unsigned v ) { c.maxPeerConnectionsPerAddress.Set( v ); } },
    { "ExtraConnectionTimeLimit", 300, 10, 86400000,
      []( NetworkConfig& c, unsigned v ) { c.SetExtraConnectionTimeLimit( Seconds( v ) ); } },
    { "RandomSensorDelayInSeconds", 0, 0, 3600,
      []( NetworkConfig& c, unsigned v ) { c.randomSensorDelayInSeconds.Set( v ); } },
    { "MaxAgeMultiplier", 1, 1, 100000,
      []( NetworkConfig& c, unsigned v ) { c.maxAgeMultiplier.Set( v ); } },
    { "RegistrationFailureLimit", 5, 0, 1000000,
      []( NetworkConfig& c, unsigned v ) { c.registrationFailureLimit.Set( v ); } },
    { "SignatureCacheSize", 16000, 0, 1000000,
      []( NetworkConfig& c, unsigned v ) { c.signatureCacheSize.Set( v ); } },
    { "AllowPeerToHaveDifferentPublicAddressFlag", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) {
          c.allowPeerToHaveDifferentPublicAddressFlag.Set( v != 0 );
      } },
    { "AcceptPeerReflectionFlag", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.acceptPeerReflectionFlag.Set( v != 0 ); } },
    { "UsePeerReflectionFlag", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.usePeerReflectionFlag.Set( v != 0 ); } },
    { "AllQuestionsRequireSignatureFlag", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.allQuestionsRequireSignatureFlag.Set( v != 0 ); } },
    { "ParameterQuestionsRequireSignatureFlag", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) {
          c.parameterQuestionsRequireSignatureFlag.Set( v != 0 );
      } },
    // The key ends in a blank; the name without it is a different key.
    { "AllowAddNetConfigMessagesFromPeersFlag ", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) {
          c.allowAddNetConfigMessagesFromPeersFlag.Set( v != 0 );
      } },
    { "URLChunksPurgeGracePeriodSeconds", 3600, 0, 86400,
      []( NetworkConfig& c, unsigned v ) { c.urlChunksPurgeGracePeriodSeconds.Set( v ); } },
    { "URLChunksCacheExpirationSeconds", 3600, 0, 86400,
      []( NetworkConfig& c, unsigned v ) { c.urlChunksCacheExpirationSeconds.Set( v ); } },
};

// Rows after the provided-URL-chunk version.
NumericRow const ROWS_AFTER_URL_CHUNKS[] = {
    { "MinDistributeOverTimeInSeconds", 0, 0, 86400,
      []( NetworkConfig& c, unsigned v ) { c.minDistributeOverTimeInSeconds.Set( v ); } },
    { "ReflectionConnectInitialRetryInSeconds", 2, 0, 86400,
      []( NetworkConfig& c, unsigned v ) { c.reflectionConnectInitialRetryInSeconds.Set( v ); } },
    { "ReflectionConnectMaxRetryInSeconds", 300, 0, 86400,
      []( NetworkConfig& c, unsigned v ) { c.reflectionConnectMaxRetryInSeconds.Set( v ); } },
    { "LogSensorExecution", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.logSensorExecution.Set( v != 0 ); } },
    { "LogActionExecution", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.logActionExecution.Set( v != 0 ); } },
    { "MaxClockDriftInMinutes", 5, 0, 1440,
      []( NetworkConfig& c, unsigned v ) { c.maxClockDriftInMinutes.Set( v ); } },
    { "PruneSensorHistoryIntervalInSeconds", 3600, 0, 86400,
      []( NetworkConfig& c, unsigned v ) { c.pruneSensorHistoryIntervalInSeconds.Set( v ); } },
    { "PruneSensorHistoryNumberToRetain", 10000, 0, 1000000,
      []( NetworkConfig& c, unsigned v ) { c.pruneSensorHistoryNumberToRetain.Set( v ); } },
    { "SensorStatsNumDaysToRetain", 30, 0, 365,
      []( NetworkConfig& c, unsigned v ) { c.sensorStatsNumDaysToRetain.Set( v ); } },
    { "FailedReportMaxAttemptCount", 10, 0, 25,
      []( NetworkConfig& c, unsigned v ) { c.failedReportMaxAttemptCount.Set( v ); } },
    { "FailedReportMaxBackoffIntervalSeconds", 60, 1, 300,
      []( NetworkConfig& c, unsigned v ) { c.failedReportMaxBackoffIntervalSeconds.Set( v ); } },
    { "FailedReportThreadIntervalSeconds", 1, 1, 300,
      []( NetworkConfig& c, unsigned v ) { c.failedReportThreadIntervalSeconds.Set( v ); } },
    { "EnableSensorQuarantine", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.enableSensorQuarantine.Set( v != 0 ); } },
    { "EnableClientSOAPHostWhitelist", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.enableClientSOAPHostWhitelist.Set( v != 0 ); } },
    { "RejectClientSOAPOriginHeader", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.rejectClientSOAPOriginHeader.Set( v != 0 ); } },
    // On unless turned off: the endpoint makes the agent (root) fetch URLs and delete files.
    { "SOAPUseSessionFlag", 1, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.soapUseSessionFlag.Set( v != 0 ); } },
    // Protection is on only for exactly 1.
    { "StateProtectedFlag", 0, 0, 1,
      []( NetworkConfig& c, unsigned v ) { c.stateProtectedFlag.Set( v == 1 ); } },
};

template <std::size_t N>
void ApplyRows( AppConfig const& settings, NetworkConfig& config, NumericRow const ( &rows )[N] ) {
    for ( NumericRow const& row : rows ) {
        row.apply( config, GetClientSetting( settings, config, row.key, row.defaultValue,
                                             row.minimum, row.maximum ) );
    }
}

}  // namespace

unsigned GetClientSetting( AppConfig const& settings,
                           NetworkConfig& config,
                           std::string const& key,
                           unsigned defaultValue,
                           unsigned minimum,
                           unsigned maximum ) {
    unsigned const serverDefault = config.GetDefault( key, defaultValue );
    unsigned const local = settings.GetNumericOr( key, serverDefault );
    return Clamp( config.GetOverride( key, local ), minimum, maximum );
}

std::string GetClientSetting( AppConfig const& settings,
                              NetworkConfig& config,
                              std::string const& key,
                              std::string const& defaultValue ) {
    std::string const serverDefault = config.GetDefault( key, defaultValue );
    return config.GetOverride( key, settings.GetStringOr( key, serverDefault ) );
}

bool IsClientLoggingDisabled( AppConfig const& settings ) {
    return settings.GetBoolOr( "DisableClientLogging", false );
}

std::uint64_t GetAvailableSpace( std::string const& folder ) {
    struct statvfs info {};

    if ( statvfs( folder.c_str(), &info ) != 0 ) {
        return 0;
    }
    return static_cast<std::uint64_t>( info.f_bavail ) * info.f_frsize;
}

std::uint64_t GetChunkCacheLimit( NetworkTunables const& tunables ) {
    std::uint64_t const wholeMiB = tunables.availableSpace.Get() / MIB;
    std::uint64_t const cap = tunables.clientCachePercentageCapTimes100.Get() * wholeMiB / 10000;
    std::uint64_t const limit = std::min( tunables.clientCacheLimit.Get(), cap * MIB );
    return std::max( limit, tunables.clientCacheMinSize.Get() );
}

std::uint64_t GetHotChunkCacheLimit( NetworkTunables const& tunables ) {
    return GetChunkCacheLimit( tunables ) * tunables.hotCachePercentage.Get() / 100;
}

void ClientSettingsApplier::Apply( AppConfig& settings,
                                   NetworkConfig* config,
                                   BufferedLogOutput* logOutput,
                                   std::string const& configFolder ) {
    if ( !m_initialised ) {
        m_initialised = true;
        m_loggingDisabled = IsClientLoggingDisabled( settings );
    }
    if ( config == nullptr ) {
        return;
    }
    NetworkConfig& c = *config;

    ApplyRows( settings, c, ROWS );
    // The epoch text only triggers a reset elsewhere; the model keeps no copy of it here.
    (void)GetClientSetting( settings, c, "DatabaseEpoch", std::string() );
    ApplyRows( settings, c, ROWS_AFTER_EPOCH );
    c.availableSpace.Set( GetAvailableSpace( c.GetBaseFolder() ) );
    ApplyRows( settings, c, ROWS_AFTER_SPACE );
    // The server must not lift these locks.
    c.SetActionLockFlag( settings.GetBoolOr( "ActionLockFlag", false ) );
    c.SetQuestionLockFlag( settings.GetBoolOr( "QuestionLockFlag", false ) );
    ApplyRows( settings, c, ROWS_AFTER_LOCKS );

    bool const urlChunksSigned =
        GetClientSetting( settings, c, "URLChunksRequireSignatureFlag", 0, 0, 1 ) != 0;
    unsigned const version =
        GetClientSetting( settings, c, "ProvidedURLChunkAPIVersion", 0, 0, 4294967295u );
    c.providedURLChunkAPIVersion.Set( version == 1 || version == 2 ? version
                                                                   : ( urlChunksSigned ? 1 : 0 ) );
    ApplyRows( settings, c, ROWS_AFTER_URL_CHUNKS );

    // Only the server's value decides whether logging is off.
    bool const disabled = c.GetDefault( "DisableClientLogging", 0u ) == 1;
    if ( disabled != m_loggingDisabled ) {
        if ( disabled ) {
            settings.SetNumeric( "DisableClientLogging", 1 );
        } else {
            settings.Remove( "DisableClientLogging" );
        }
        m_loggingDisabled = disabled;
    }
    if ( disabled ) {
        SetDynamicLogThreshold( 0 );
        DisableLogOutput();
        return;
    }
    ClientAppLogConfig logConfig( settings, boost::filesystem::path( configFolder ) / "Logs" );
    SetDynamicLogThreshold( logConfig.GetMaxVerbosityLevel() );
    if ( logOutput != nullptr ) {
        logOutput->Reconfigure( logConfig );
        std::string const bufferFilter =
            GetClientSetting( settings, c, "ClientLogBufferFilterString", std::string() );
        if ( bufferFilter != m_bufferFilter ) {
            m_bufferFilter = bufferFilter;
            logOutput->SetBufferFilterString( bufferFilter );
        }
        std::string const continuousFilter =
            GetClientSetting( settings, c, "ClientContinuousLogFilterString", std::string() );
        if ( continuousFilter != m_continuousFilter ) {
            m_continuousFilter = continuousFilter;
            logOutput->SetContinuousLogFilterString( continuousFilter );
        }
    }
}
