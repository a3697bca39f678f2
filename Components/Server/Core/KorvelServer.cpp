// KorvelServer.cpp - the server facade: the role's run and the getters it forwards.

#include "Server/Core/KorvelServer.h"

#include <memory>

#include "Config/AppConfig.h"
#include "Cryptosystem/SignatureConversionFlag.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Messages/PortableTypeNames.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "SOAP/Server/SOAPServer.h"
#include "Server/Core/KorvelServerImpl.h"
#include "Server/Core/ServerComponentFactory.h"
#include "Server/Core/ServerRunLoop.h"
#include "Server/Database/SQLDatabaseInterface.h"

KorvelServer::KorvelServer() : m_impl( nullptr ) {
    AllMessages::RunUniquenessCheck();
}

KorvelServer::~KorvelServer() = default;

KorvelServerImpl& KorvelServer::Impl() {
    KorvelServerImpl* const impl = m_impl.load();
    if ( impl == nullptr ) {
        Assertions::FailAssertion(
            "Line " KORVEL_STRINGIFY( __LINE__ ) ": error: assertion 'm_impl' failed" );
    }
    return *impl;
}

void KorvelServer::Run( StopEvent& stop, ThreadModel& threads, AppConfig& config ) {
    ServerComponentFactory components;
    Run( stop, threads, config, components );
}

void KorvelServer::Run( StopEvent& stop,
                        ThreadModel& threads,
                        AppConfig& config,
                        ServerComponentFactory& components ) {
    SetConvertSigsToCryptoPPFlag( config.GetBoolOr( "ConvertSigsToCryptoPPFlag", true ) );
    std::unique_ptr<KorvelServerImpl> impl;
    try {
        impl = std::make_unique<KorvelServerImpl>( *this, stop, threads, config, components );
        m_impl = impl.get();
        try {
            impl->Initialize();
            RunServerLoop( *this );
        } catch ( StopException const& ) {
            KORVEL_LOG( 0, "Korvel server stop requested." << std::endl );
        }
        impl->Shutdown();
        // Readers on other threads must find no server before it goes away.
        m_impl = nullptr;
        impl.reset();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Korvel server exited early: " << WhatOfCaughtException() << std::endl );
        m_impl = nullptr;
        impl.reset();
        throw;
    }
}

Clock& KorvelServer::GetClock() {
    return Impl().GetClock();
}

ThreadModel& KorvelServer::GetThreadModel() {
    return Impl().GetThreadModel();
}

Network& KorvelServer::GetNetwork() {
    return Impl().GetNetwork();
}

std::string const& KorvelServer::GetConfigFolderPath() {
    return Impl().GetConfigFolderPath();
}

AppConfig& KorvelServer::GetAppConfig() {
    return Impl().GetAppConfig();
}

NetworkConfig& KorvelServer::GetNetConfig() {
    return Impl().GetNetConfig();
}

ConnectionAcceptingPump& KorvelServer::GetPump() {
    return Impl().GetPump();
}

DatagramOnStreamAcceptor& KorvelServer::GetAcceptor() {
    return Impl().GetAcceptor();
}

StreamPumpFactory& KorvelServer::GetStreamPumpFactory() {
    return Impl().GetStreamPumpFactory();
}

SOAPServer& KorvelServer::GetSOAPServer() {
    return Impl().GetSOAPServer();
}

QuestionResultsArchiver& KorvelServer::GetQuestionResultsArchiver() {
    return Impl().GetQuestionResultsArchiver();
}

MessageDemultiplexer& KorvelServer::GetDemultiplexer() {
    return Impl().GetDemultiplexer();
}

SQLControlMessagePusher& KorvelServer::GetPusher() {
    return Impl().GetPusher();
}

SQLNetConfig& KorvelServer::GetSqlNetConfig() {
    return Impl().GetSqlNetConfig();
}

ServerStandIns::QuestionParser& KorvelServer::GetQuestionParser() {
    return Impl().GetQuestionParser();
}

RequestFileChunksHandler& KorvelServer::GetRequestFileChunksHandler() {
    return Impl().GetRequestFileChunksHandler();
}

SQLQueryMessage& KorvelServer::GetQueryMsgHandler() {
    return Impl().GetQueryMsgHandler();
}

SQLStringHashes& KorvelServer::GetStringCache() {
    return Impl().GetStringCache();
}

ServerStandIns::LdapSynchronizer& KorvelServer::GetLdapSynchronizer() {
    return Impl().GetLdapSynchronizer();
}

ServerStandIns::ActionScheduler& KorvelServer::GetActionScheduler() {
    return Impl().GetActionScheduler();
}

StopEvent& KorvelServer::GetStopper() {
    return Impl().GetStopper();
}

ServerDiagnostics& KorvelServer::GetServerDiagnostics() {
    return Impl().GetServerDiagnostics();
}

ServerSensorStats& KorvelServer::GetServerSensorStats() {
    return Impl().GetServerSensorStats();
}

DatabaseConnectionPool& KorvelServer::GetDatabaseConnectionPool() {
    return Impl().GetDatabaseConnectionPool();
}

DatabaseConnectionPool& KorvelServer::GetArchiveDatabaseConnectionPool() {
    return Impl().GetArchiveDatabaseConnectionPool();
}

DatabaseCleaner& KorvelServer::GetDatabaseCleaner() {
    return Impl().GetDatabaseCleaner();
}

SocketAddress const& KorvelServer::GetServerAddress() {
    return Impl().GetServerAddress();
}

void KorvelServer::RefreshConfiguration() {
    Impl().RefreshConfiguration();
}

KorvelServer& GetKorvelServer() {
    static KorvelServer server;
    return server;
}
