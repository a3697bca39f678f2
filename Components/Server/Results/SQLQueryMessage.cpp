// SQLQueryMessage.cpp - the recording query-message handler.

#include "Server/Results/SQLQueryMessage.h"

SQLQueryMessage::SQLQueryMessage( Clock&,
                                  ThreadModel& threadModel,
                                  Network&,
                                  DatabaseConnectionPool&,
                                  std::string const&,
                                  StopInterface&,
                                  ConnectionFactory&,
                                  ServerSensorStats& )
    : m_received( threadModel ) {}

SQLQueryMessage::~SQLQueryMessage() = default;

void SQLQueryMessage::QueryMessageHandler( QueryMessage const& message,
                                           MessageEndpoint&,
                                           StopInterface* ) {
    m_received.Add( message );
}

void SQLQueryMessage::GetDiagnostics( ServerDiagnosticData& ) {}
