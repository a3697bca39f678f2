// SQLNetConfig.cpp - the recording handlers of the registration service.

#include "Server/Registration/SQLNetConfig.h"

SQLNetConfig::SQLNetConfig( Clock&,
                            ThreadModel& threadModel,
                            AppConfig const&,
                            Network&,
                            NetworkConfig&,
                            SQLControlMessagePusher& pusher,
                            SQLQueryMessage& queryMessage,
                            SQLStringHashes& stringHashes,
                            DatabaseConnectionPool&,
                            StopInterface&,
                            unsigned,
                            std::string const&,
                            unsigned,
                            ServerDiagnostics&,
                            ConnectionFactory&,
                            ServerSensorStats& )
    : m_pusher( pusher ),
      m_queryMessage( queryMessage ),
      m_stringHashes( stringHashes ),
      m_requests( threadModel ),
      m_lastReports( threadModel ),
      m_hubRequests( threadModel ) {}

SQLNetConfig::~SQLNetConfig() = default;

void SQLNetConfig::RequestNetConfigHandler( RequestNetConfigMessage const& message,
                                            MessageEndpoint&,
                                            StopInterface* ) {
    m_requests.Add( message );
}

void SQLNetConfig::LastReportHandler( LastReportMessage const& message,
                                      MessageEndpoint&,
                                      StopInterface* ) {
    m_lastReports.Add( message );
}

void SQLNetConfig::HubGetRegistrationDataHandler( HubGetRegistrationDataMessage const& message,
                                                  MessageEndpoint&,
                                                  StopInterface* ) {
    m_hubRequests.Add( message );
}

void SQLNetConfig::GetDiagnostics( ServerDiagnosticData& ) {}
