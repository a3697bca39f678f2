// SQLNetConfig.cpp - the recording handlers of the registration service.

#include "Server/Registration/SQLNetConfig.h"

#include "Cryptosystem/Authentication.h"
#include "Messages/LabeledBlock.h"
#include "Messages/SignedPair.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"
#include "Network/RecyclablePool.h"
#include "Server/Database/SQLControlMessagePusher.h"

namespace {

// A rejection pseudo-setting: the name, an empty text and the oldest served version.
AuthenticatedBlock MakeRejectionSettingBlock( SQLControlMessagePusher& pusher,
                                              std::string const& name ) {
    ClientSetting setting;
    setting.numericValue = TheMinClientVersion();
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer = pusher.MakeSigner();
    return MakeSignedBlock( *signer, ClientSettingMessageSigned( name, setting ) );
}

}  // namespace

SQLNetConfig::SQLNetConfig( Clock& clock,
                            ThreadModel& threadModel,
                            AppConfig const&,
                            Network& network,
                            NetworkConfig& networkConfig,
                            SQLControlMessagePusher& pusher,
                            SQLQueryMessage& queryMessage,
                            SQLStringHashes& stringHashes,
                            DatabaseConnectionPool&,
                            StopInterface& stop,
                            unsigned,
                            std::string const&,
                            unsigned,
                            ServerDiagnostics&,
                            ConnectionFactory&,
                            ServerSensorStats& )
    : m_clock( clock ),
      m_network( network ),
      m_networkConfig( networkConfig ),
      m_messageSender( networkConfig, stop ),
      m_stateMutex( threadModel.NewMutex( true ) ),
      m_contentLock( threadModel.NewReadWriteLock() ),
      m_registrationLock( threadModel.NewReadWriteLock() ),
      m_badComputerIdBlock( MakeRejectionSettingBlock(
          pusher, "BADCOMPUTERID__ServerDetectedComputerIDCollision" ) ),
      m_lastReportsForStatus( std::make_unique<UnixInterlockedListOfPtrs<LastReportMessage>>() ),
      m_lastReportsForCluster( std::make_unique<UnixInterlockedListOfPtrs<LastReportMessage>>() ),
      m_hubLastConnect( threadModel ),
      m_clusterOutgoingLastConnect( threadModel ),
      m_clusterIncomingLastConnect( threadModel ),
      m_zoneServerLastConnect( threadModel ),
      m_pusher( pusher ),
      m_queryMessage( queryMessage ),
      m_stringHashes( stringHashes ),
      m_requests( threadModel ),
      m_lastReports( threadModel ),
      m_hubRequests( threadModel ),
      m_zoneServerData( threadModel ),
      m_serverHashMutex( threadModel.NewMutex( false ) ) {}

SQLNetConfig::~SQLNetConfig() = default;

void SQLNetConfig::RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                            MessageEndpoint&,
                                            StopInterface* ) {
    m_requests.Add( message );
}

void SQLNetConfig::HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                  MessageEndpoint&,
                                                  StopInterface* ) {
    m_hubRequests.Add( message );
}

void SQLNetConfig::HubSendZoneServerDataHandler( HubSendZoneServerDataMessage const& message,
                                                 MessageEndpoint&,
                                                 StopInterface* ) {
    m_zoneServerData.Add( message );
}

void SQLNetConfig::GetDiagnostics( ServerDiagnosticData& ) {}

void SQLNetConfig::RunLoadQuestions( StopInterface& ) {}

void SQLNetConfig::RunLoadActions( StopInterface& ) {}

void SQLNetConfig::RunLoadStringRetries( StopInterface& ) {}

void SQLNetConfig::RunLoadSensors( StopInterface& ) {}

void SQLNetConfig::RunLoadPackages( StopInterface& ) {}

void SQLNetConfig::RunLoadValuesAndSettings( StopInterface& ) {}

void SQLNetConfig::RunUpdateDirtyFlags( StopInterface& ) {}

void SQLNetConfig::DoSendClusterBatch( std::string, StopInterface& ) {}

bool SQLNetConfig::GetNewServerHashMessage(
    std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message, AuthenticatedBlock& block ) {
    MutexLock const lock = LockMutex( *m_serverHashMutex );
    if ( !m_serverHashContent.Exists() ) {
        return false;
    }
    bool const made = m_serverHashChanged;
    if ( made ) {
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer = m_pusher.MakeSigner();
        m_serverHash = ServerHashMessage( ServerHashMessageClear( m_serverHash.first.value + 1 ),
                                          m_serverHashContent.Get() );
        m_serverHashBlock = std::make_unique<AuthenticatedBlock>(
            MakeSignedBlock( *signer, m_serverHash.second ) );
        m_serverHashChanged = false;
    }
    message = m_serverHash;
    block = *m_serverHashBlock;
    return made;
}

void SQLNetConfig::SetServerHashContentForTesting( ServerHashMessageSigned const& content ) {
    MutexLock const lock = LockMutex( *m_serverHashMutex );
    if ( !m_serverHashContent.Exists() || !( m_serverHashContent.Get() == content ) ) {
        m_serverHashContent = Potential<ServerHashMessageSigned>( content );
        m_serverHashChanged = true;
    }
}
