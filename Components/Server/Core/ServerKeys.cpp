// ServerKeys.cpp - loading the server's keys, and its start-up place in the cluster.

#include "Server/Core/ServerKeys.h"

#include <ostream>
#include <set>

#include "Config/AppConfig.h"
#include "Config/KeyLoaderSettings.h"
#include "Cryptosystem/KeyLoader.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Assertions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/HostName.h"
#include "Foundation/LogStream.h"
#include "Foundation/ProductNames.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "SOAP/Commands/SOAPConfig.h"
#include "Server/Config/ServerListenSettings.h"
#include "Server/Core/KorvelServerInitFailed.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Database/SQLCommand.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Topology/NetworkConfig.h"
#include "Topology/ProtocolNetworkConfig.h"

ServerKeys::ServerKeys() = default;
ServerKeys::ServerKeys( ServerKeys&& ) noexcept = default;
ServerKeys& ServerKeys::operator=( ServerKeys&& ) noexcept = default;
ServerKeys::~ServerKeys() = default;

namespace {

template <typename Key>
Owned<Key*, DisposeByDeleting> Adopted( Owned<Key*> key ) {
    return Owned<Key*, DisposeByDeleting>( key.Release() );
}

}  // namespace

void ServerKeys::Load( AppConfig& config,
                       Clock& clock,
                       ThreadModel& threadModel,
                       std::string const& configFolder,
                       ConnectionFactory& connectionFactory ) {
    KeyLoader& loader = *m_keyLoader;
    SetPKCS11ConfigFromAppConfig( loader, config );
    std::string const base = configFolder + "/" + GetServerKeyNameString();
    // Each spec is a temporary, so its password is zeroed as soon as its key is loaded.
    m_korvelPrivateKey =
        Adopted( loader.LoadKey( AppConfigKeyLoadSpec( config, "PrivateKey", base + ".pvk" ) ) );
    KORVEL_ASSERT( m_korvelPrivateKey.Get() != NULL );
    m_korvelPublicKey = Adopted(
        loader.LoadPublicKey( AppConfigKeyLoadSpec( config, "PublicKey", base + ".pub" ) ) );
    KORVEL_ASSERT( m_korvelPublicKey.Get() != NULL );
    m_contentPrivateKey =
        Adopted( loader.LoadKey( AppConfigKeyLoadSpec( config, "ContentPrivateKey", "" ) ) );
    if ( m_contentPrivateKey.Get() == nullptr ) {
        KORVEL_LOG( 40, "Reusing default private key for content signing." );
        m_contentPrivateKey.Reset( m_korvelPrivateKey->NewClone() );
    }
    m_soapPrivateKey = Adopted( loader.LoadKey(
        AppConfigKeyLoadSpec( config, "SOAPKey", configFolder + "/SOAPServer.key" ) ) );
    m_protocolNetworkConfig.Reset(
        new ProtocolNetworkConfig( clock, threadModel, config, configFolder, *m_korvelPublicKey ) );
    m_protocolNetworkConfig->SetKorvelRootKey( *m_korvelPrivateKey );
    m_protocolNetworkConfig->LoadTLSServerIdentity( loader );
    m_protocolNetworkConfig->ConfigureConnectionsToServer( connectionFactory );
    KORVEL_LOG( 40, "Finished loading private keys." );
}

ServerKeys LoadPrivateKeys( AppConfig& config,
                            Clock& clock,
                            ThreadModel& threadModel,
                            std::string const& configFolder,
                            ConnectionFactory& connectionFactory ) {
    ServerKeys keys;
    keys.m_keyLoader.Reset( new KeyLoader( threadModel, configFolder ) );
    try {
        keys.Load( config, clock, threadModel, configFolder, connectionFactory );
    } catch ( ... ) {
        std::string const text = "Error initializing private keys: " + WhatOfCaughtException();
        KORVEL_LOG( 0, text );
        throw KorvelServerInitFailed( text );
    }
    KORVEL_LOG( 80, "Private key loaded." );
    KORVEL_LOG( 80, "Public key CRC: " << SOAPConfig( config ).public_key_crc );
    return keys;
}

namespace {

// One attempt: the baton flag (unchanged when no row comes back) and the servers table.
void AskDatabase( DatabaseConnectionPool& pool, ServerClusterState& state ) {
    DatabaseConnectionPool::Connection connector = pool.GetConection();
    MutexLock const lock = LockMutex( connector->GetMutex() );
    SAConnection& connection = connector->GetConnection( lock );

    SQLCommand baton( connection, SQLControlMessagePusher::BatonQuery() );
    baton.SetParam( "server_name", state.serverName );
    baton.Execute();
    while ( baton.FetchNext() ) {
        state.batonFlag = baton.Field( "baton_flag" ).asBool();
    }

    // Read whole before it replaces the list, so that a failed attempt adds no rows twice.
    std::vector<ServerData> servers;
    SQLCommand list( connection,
                     KorvelDatabaseQuery().All( "select name, heart_beat from servers", 0 ) );
    list.Execute();
    while ( list.FetchNext() ) {
        servers.push_back(
            ServerData{ list.GetString( "name" ), list.GetAbsoluteTime( "heart_beat" ) } );
    }
    state.servers = std::move( servers );
}

}  // namespace

ServerClusterState InitBatonAndServerNamelist( AppConfig& config,
                                               DatabaseConnectionPool& pool,
                                               NetworkConfig& networkConfig,
                                               StopEvent& stopper ) {
    ServerClusterState state;
    unsigned const port = ReadServerListenSettings( config ).serverPort;
    state.serverName =
        config.GetStringOr( "ServerClusterName", GetFQDN() + ":" + std::to_string( port ) );

    for ( ;; ) {
        KORVEL_LOG( 80, "Initialize Baton." );
        try {
            AskDatabase( pool, state );
            break;
        } catch ( ... ) {
            KORVEL_LOG( 0, "Exception thrown while getting initial server baton: "
                               << WhatOfCaughtException() << " Will try again in 60 seconds." );
        }
        if ( stopper.WaitFor( TimeDifference( 60 ) ) ) {
            throw StopException();
        }
    }
    KORVEL_LOG( 80, "Baton Initialized, baton_flag = " << ( state.batonFlag ? "true" : "false" ) );

    networkConfig.clusterBatonHeld.Set( state.batonFlag );
    networkConfig.serverName.Set( state.serverName );

    std::set<std::string> names;
    for ( ServerData const& server : state.servers ) {
        names.insert( server.name );
    }
    config.SetString( "TrustedHostList",
                      MakeNewHostList( config.GetStringOr( "TrustedHostList", "" ), names ) );
    config.SetString( "Version", ExecutableInfo::GetExeVersion() );
    return state;
}
