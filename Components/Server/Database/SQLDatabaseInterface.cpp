// SQLDatabaseInterface.cpp - building the stores and routing the messages.

#include "Server/Database/SQLDatabaseInterface.h"

SQLDatabaseInterface::SQLDatabaseInterface( Clock& clock,
                                            ThreadModel& threadModel,
                                            AppConfig const& appConfig,
                                            Network& network,
                                            NetworkConfig& networkConfig,
                                            std::string const& configFolder,
                                            PrivateKey& signingKey,
                                            PrivateKey& contentSigningKey,
                                            DatabaseConnectionPool& pool,
                                            StopInterface& stop,
                                            unsigned seedWord,
                                            unsigned threadCount,
                                            ServerDiagnostics& diagnostics,
                                            ServerSensorStats& sensorStats,
                                            ConnectionFactory& connectionFactory )
    : SQLControlMessagePusher( clock, threadModel, networkConfig, signingKey, contentSigningKey, pool, stop ),
      SQLStringHashes( clock, threadModel, network, pool, configFolder, stop, diagnostics, connectionFactory ),
      SQLPrevalences( clock, threadModel, pool, stop ),
      SQLCorrelations( clock, threadModel, pool, stop ),
      SQLReportLog( clock, threadModel, network, pool, stop ),
      // The query-message store is built after the network configuration, which only keeps the
      // reference until then.
      SQLNetConfig( clock,
                    threadModel,
                    appConfig,
                    network,
                    networkConfig,
                    static_cast<SQLControlMessagePusher&>( *this ),
                    static_cast<SQLQueryMessage&>( *this ),
                    static_cast<SQLStringHashes&>( *this ),
                    pool,
                    stop,
                    seedWord,
                    configFolder,
                    threadCount,
                    diagnostics,
                    connectionFactory,
                    sensorStats ),
      SQLQueryMessage( clock, threadModel, network, pool, configFolder, stop, connectionFactory, sensorStats ),
      m_collisionQuestions( *this, *this, pool, clock ) {
    SetHashCollisionResolver( &m_collisionQuestions );
}

SQLDatabaseInterface::~SQLDatabaseInterface() {
    SetHashCollisionResolver( nullptr );
}

void SQLDatabaseInterface::StringHashHandler( StringHashMessage const& message,
                                              MessageEndpoint& endpoint,
                                              StopInterface* stop ) {
    SQLStringHashes::StringHashHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::ClusterPeersChanged( std::set<std::string> const& addresses ) {
    SQLStringHashes::SetClusterPeerAddresses( addresses );
}

void SQLDatabaseInterface::PrevalenceHandler( Message<Prevalence> const& message,
                                              MessageEndpoint& endpoint,
                                              StopInterface* stop ) {
    SQLPrevalences::PrevalenceHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::ImplicationHandler( Message<Implication> const& message,
                                               MessageEndpoint& endpoint,
                                               StopInterface* stop ) {
    SQLCorrelations::ImplicationHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::ReportLogHandler( ReportLogMessage const& message,
                                             MessageEndpoint& endpoint,
                                             StopInterface* stop ) {
    SQLReportLog::ReportLogHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                                    MessageEndpoint& endpoint,
                                                    StopInterface* stop ) {
    SQLNetConfig::RequestNetConfigHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::QueryMessageHandler( QueryMessage const& message,
                                                MessageEndpoint& endpoint,
                                                StopInterface* stop ) {
    SQLQueryMessage::QueryMessageHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::LastReportHandler( LastReportMessage const& message,
                                              MessageEndpoint& endpoint,
                                              StopInterface* stop ) {
    SQLNetConfig::LastReportHandler( message, endpoint, stop );
}

void SQLDatabaseInterface::HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                          MessageEndpoint& endpoint,
                                                          StopInterface* stop ) {
    SQLNetConfig::HubGetRegistrationDataHandler( message, endpoint, stop );
}

SQLControlMessagePusher& SQLDatabaseInterface::GetControlMessagePusher() {
    return *this;
}

void SQLDatabaseInterface::StringRetryHandler(
    StringRetryMessageClear const&,
    StringRetryMessageSigned const& message,
    WithAuthenticatedBlock<MessageDemultiplexerPassThrough> const& ) {
    SQLStringHashes::StringRetryHandler( message );
}

void SQLDatabaseInterface::StartQueuedWriters() {
    StartPrevalenceWriter();
    StartReportLogWriter();
}

void SQLDatabaseInterface::StopQueuedWriters() {
    StopPrevalenceWriter();
    StopReportLogWriter();
}

void SQLDatabaseInterface::GetDiagnostics( ServerDiagnosticData& data ) {
    SQLNetConfig::GetDiagnostics( data );
    SQLQueryMessage::GetDiagnostics( data );
    SQLPrevalences::GetDiagnostics( data );
    SQLReportLog::GetDiagnostics( data );
    // The string store's counts, its drops among them, until it has a section of its own.
    SQLStringHashes::GetDiagnostics( data );
}
