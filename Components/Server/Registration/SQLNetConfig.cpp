// SQLNetConfig.cpp - the registration service's construction, its jobs' common contract and its
// diagnostics.

#include "Server/Registration/SQLNetConfig.h"

#include "Config/ClientSettings.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Logging/ServerDiagnostics.h"
#include "Logging/StatusRecorder.h"
#include "Network/RecyclablePool.h"
#include "Messages/ContentMessages.h"
#include "Messages/LabeledBlock.h"
#include "Messages/SignedPair.h"
#include "Messages/TimeCodecs.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"
#include "SOAP/Commands/SOAPConfig.h"
#include "Server/Cluster/ClusterPeerAddresses.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Core/ServerKeys.h"
#include "Server/Database/SQLControlMessagePusher.h"

namespace {

// A pseudo-setting carrying the served protocol version, signed by a signer made for it alone.
KeptSignedBlock SignPseudoSetting( SQLControlMessagePusher& pusher,
                                   HypothesisProtocol_1 const& protocol,
                                   std::string const& name ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer = pusher.MakeSigner();
    ClientSettingMessageSigned const setting(
        name, ClientSetting{ "", TheMinClientVersion(), false, false } );
    return KeptSignedBlock(
        AuthenticatedBlock( *signer, protocol, IntendedForClientControl(), setting ) );
}

}  // namespace

SQLNetConfig::SQLNetConfig( Clock& clock,
                            ThreadModel& threadModel,
                            AppConfig const& appConfig,
                            Network& network,
                            NetworkConfig& networkConfig,
                            SQLControlMessagePusher& pusher,
                            SQLQueryMessage& queryMessage,
                            SQLStringHashes& stringHashes,
                            DatabaseConnectionPool& pool,
                            StopInterface& stop,
                            unsigned,
                            std::string const& configFolder,
                            unsigned connectionCapacity,
                            ServerDiagnostics& diagnostics,
                            ConnectionFactory& connectionFactory,
                            ServerSensorStats& sensorStats )
    : m_lastReportsForStatus( std::make_unique<UnixInterlockedListOfPtrs<LastReportMessage>>() ),
      m_lastReportsForCluster( std::make_unique<UnixInterlockedListOfPtrs<LastReportMessage>>() ),
      m_hubLastConnect( threadModel ),
      m_clusterOutgoingLastConnect( threadModel ),
      m_clusterIncomingLastConnect( threadModel ),
      m_zoneServerLastConnect( threadModel ),
      m_hubAdmission( threadModel ),
      m_zoneServerHubPushes( threadModel ),
      m_pusher( pusher ),
      m_queryMessage( queryMessage ),
      m_stringHashes( stringHashes ),
      m_clock( clock ),
      m_threadModel( threadModel ),
      m_appConfig( appConfig ),
      m_network( network ),
      m_pool( pool ),
      m_networkConfig( networkConfig ),
      m_stop( stop ),
      m_connectionFactory( connectionFactory ),
      m_sensorStats( sensorStats ),
      m_messageSender( networkConfig, stop ),
      m_dataFolder( configFolder ),
      m_computerGroups( clock, threadModel ),
      m_badVersionBlock(
          SignPseudoSetting( pusher, m_protocol, "BADVERSION__ServerRequiredVersionNumber" ) ),
      m_badComputerIdBlock( SignPseudoSetting( pusher, m_protocol,
                                               "BADCOMPUTERID__ServerDetectedComputerIDCollision" ) ),
      m_connectionCapacity( connectionCapacity ),
      m_sensorConnectionLimit( connectionCapacity / 4 ) {
    m_serverConnections = std::make_unique<ServerConnectionSet>( clock, threadModel, pool, network,
                                                                 connectionFactory, stop );
    m_clusterPeers = std::make_unique<ClusterPeerAddresses>( threadModel );
    StatusRecorderConfiguration& recorders = diagnostics.GetStatusRecorderConfiguration();
    m_actionStatus =
        std::make_unique<StatusRecorder>( threadModel, clock, "Load Actions Status", recorders );
    m_packageStatus =
        std::make_unique<StatusRecorder>( threadModel, clock, "Load Package Status", recorders );
    m_questionStatus =
        std::make_unique<StatusRecorder>( threadModel, clock, "Load Questions Status", recorders );
    m_sensorStatus =
        std::make_unique<StatusRecorder>( threadModel, clock, "Load Sensors Status", recorders );
    m_serverKeyCrc = SOAPConfig( appConfig ).public_key_crc;
    m_startTime = clock.Now() - TimeDifference( 3600 );
    m_lowestIdSettingNames = { { LowestQuestionID, "ServerLowestActiveQuestionID" },
                               { LowestActionID, "ServerLowestActiveActionID" },
                               { LowestActionStopID, "ServerLowestActiveActionStopID" },
                               { LowestStatsID, "ServerLowestActiveStatsID" } };
    // The locks are made even when the server is already stopping, so that a late call finds
    // them; only the start-up loads are skipped then.
    m_stateMutex = threadModel.NewMutex( true );
    m_contentLock = threadModel.NewReadWriteLock();
    m_registrationLock = threadModel.NewReadWriteLock();
    m_hubSettingsLock = threadModel.NewReadWriteLock();
    if ( !stop.IsStopped() ) {
        try {
            LoadSensorDiffHistory();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to load sensor history... proceeding anyway." );
        }
        try {
            LoadSensorDiffHistoryNoTemp();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to load sensor history (no temp)... proceeding anyway." );
        }
    }
}

SQLNetConfig::~SQLNetConfig() = default;

// ---- Diagnostics.

void SQLNetConfig::GetDiagnostics( ServerDiagnosticData& data ) {
    data.AddKeyValue( "Reg Connection Count", m_registrationConnectionCount.Get() );
    data.AddKeyValue( "Reg Connection Limit", m_registrationConnectionLimit.Get() );
    data.AddKeyValue( "Sensor Connection Count", m_sensorConnectionCount.Get() );
    data.AddKeyValue( "Sensor Connection Limit", m_sensorConnectionLimit.Get() );
    data.AddKeyValue( "Sensor Bytes Per Second Limit", m_sensorBytesPerSecondLimit.Get() );
    data.AddKeyValue( "Sensor Bytes Sent Since Last Time", m_sensorBytesSent.Exchange( 0 ) );
    data.AddKeyValue( "Estimated Node Count", m_estimatedNodeCount.load() );
    data.AddKeyValue( "Last Report Batch Size", m_lastReportBatchSize.Get() );
    unsigned long current = 0;
    unsigned long pending = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        current = m_stringRetries.size();
        pending = m_pendingStringRetries.size();
    }
    data.AddKeyValue( "Current String Retry Count", current );
    data.AddKeyValue( "Pending String Retry Count", pending );
    struct {
        char const* key;
        StatusRecorder const* recorder;
    } const recorders[] = {
        { "Load Actions Status", m_actionStatus.get() },
        { "Load Package Status", m_packageStatus.get() },
        { "Load Questions Status", m_questionStatus.get() },
        { "Load Sensors Status", m_sensorStatus.get() },
    };
    for ( auto const& entry : recorders ) {
        data.AddKeyValue( entry.key, data.GetVerbosity() < 40
                                         ? entry.recorder->GetLatestRecordStatus()
                                         : entry.recorder->GetLatestRecordSummary() );
    }
    m_computerGroups.GetDiagnostics( data );
    // The last-report lists fed by agents are bounded; what their bounds cost is shown here.
    data.AddKeyValue( "Status Report Backlog", GetStatusReportBacklog() );
    data.AddKeyValue( "Status Reports Dropped", GetDroppedStatusReportCount() );
    data.AddKeyValue( "Cluster Report Backlog", GetClusterReportBacklog() );
    data.AddKeyValue( "Cluster Reports Dropped", GetDroppedClusterReportCount() );
    AddSensorReplyDiagnostics( data );
    AddClusterDiagnostics( data );
}

// ---- Jobs.

unsigned SQLNetConfig::ElapsedSeconds() const {
    return Nearby<unsigned>( ( m_clock.Now() - m_startTime ).Seconds() );
}

void SQLNetConfig::RunLoadQuestions( StopInterface& stop ) {
    if ( m_sensorsLoaded.Get() != 1 ) {
        return;
    }
    RunGatedJob( "DoLoadQuestions", m_questionsDirty, m_questionsLastLoadTime,
                 m_loadQuestionsInterval, [this, &stop] { DoLoadQuestions( stop ); } );
}

void SQLNetConfig::RunLoadActions( StopInterface& stop ) {
    if ( m_packagesLoaded.Get() != 1 || m_sensorsLoaded.Get() != 1 ) {
        return;
    }
    RunGatedJob( "DoLoadActions", m_actionsDirty, m_actionsLastLoadTime, m_loadActionsInterval,
                 [this, &stop] { DoLoadActions( stop ); } );
}

void SQLNetConfig::RunLoadStringRetries( StopInterface& stop ) {
    RunGatedJob( "DoLoadStringRetries", m_stringRetriesDirty, m_stringRetriesLastLoadTime,
                 m_loadStringRetriesInterval, [this, &stop] { DoLoadStringRetries( stop ); } );
}

void SQLNetConfig::RunLoadSensors( StopInterface& stop ) {
    RunGatedJob( "DoLoadSensors", m_sensorsDirty, m_sensorsLastLoadTime, m_loadSensorsInterval,
                 [this, &stop] { DoLoadSensors( stop ); } );
}

void SQLNetConfig::RunLoadPackages( StopInterface& stop ) {
    RunGatedJob( "DoLoadPackages", m_packagesDirty, m_packagesLastLoadTime, m_loadPackagesInterval,
                 [this, &stop] { DoLoadPackages( stop ); } );
}

void SQLNetConfig::RunLoadValuesAndSettings( StopInterface& stop ) {
    RunGatedJob( "DoLoadValuesAndSettings", m_settingsDirty, m_valuesLastLoadTime,
                 m_loadValuesInterval, [this, &stop] { DoLoadValuesAndSettings( stop ); } );
}

void SQLNetConfig::RunLoadCorrelations( StopInterface& stop ) {
    RunGatedJob( "DoLoadCorrelations", m_correlationsDirty, m_correlationsLastLoadTime,
                 m_loadCorrelationsInterval, [this, &stop] { DoLoadCorrelations( stop ); } );
}

void SQLNetConfig::RunUpdateDirtyFlags( StopInterface& stop ) {
    try {
        DoUpdateDirtyFlags( stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error Updating Dirty Flags: " << WhatOfCaughtException() );
        throw;
    }
}

void SQLNetConfig::SetDatabaseEpochHashForTesting( unsigned hash ) {
    WriteLock const lock = LockForWriting( *m_contentLock );
    m_databaseEpochHash = hash;
}

void SQLNetConfig::SetOldKeyActionBlockForTesting( unsigned keyCrc, KeptSignedBlock const& block ) {
    WriteLock const lock = LockForWriting( *m_contentLock );
    m_oldKeyActionBlocks[keyCrc] = block;
}

void SQLNetConfig::SetRegistrationAddressCountForTesting( unsigned count ) {
    WriteLock const lock = LockForWriting( *m_contentLock );
    m_registrationAddressCount = count;
}

void SQLNetConfig::SetAutoUpdateOfferForTesting( bool loaded,
                                                 bool enabled,
                                                 bool downgradeEnabled,
                                                 bool forceBadVersion,
                                                 AuthenticatedBlock const* sha256,
                                                 AuthenticatedBlock const* sha512 ) {
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_autoUpdateEnabled = enabled;
        m_autoDowngradeEnabled = downgradeEnabled;
        m_autoUpdateBlockReady = sha256 != nullptr;
        m_autoUpdateBlockSha512Ready = sha512 != nullptr;
        m_autoUpdateBlock = sha256 != nullptr ? *sha256 : AuthenticatedBlock();
        m_autoUpdateBlockSha512 = sha512 != nullptr ? *sha512 : AuthenticatedBlock();
    }
    m_forceBadVersion.store( forceBadVersion ? 1 : 0 );
    m_autoUpdateLoaded.store( loaded ? 1 : 0 );
}
