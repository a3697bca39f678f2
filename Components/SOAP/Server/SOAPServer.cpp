// SOAPServer.cpp - construction, start, stop and reset of the API server, its accessors, and the
// handler pool on accepted connections.

#include "SOAP/Server/SOAPServer.h"

#include <netinet/in.h>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Config/AppConfig.h"
#include "Cryptosystem/Keys.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/HostName.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"
#include "Network/ClientAddress.h"
#include "Network/IOCPNetwork.h"
#include "Network/StreamPump.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/ThreadNames.h"
#include "SOAP/Commands/SOAPCommandMap.h"
#include "SOAP/Server/SOAPHandler.h"
#include "SOAP/Server/SOAPSettings.h"
#include "Server/Database/DatabaseConnectionPool.h"
#include "Server/Settings/SettingsCache.h"
#include "Topology/NetworkConfig.h"

namespace {

std::atomic<std::uint32_t> g_loadedLatch{ 0 };

}  // namespace

SOAPServer::SOAPServer( Clock& clock,
                        ThreadModel& threadModel,
                        AppConfig& appConfig,
                        DatabaseConnectionPool& databasePool,
                        DatabaseConnectionPool& archiveDatabasePool,
                        SQLStringHashes& stringHashes,
                        Network& network,
                        NetworkConfig& networkConfig,
                        SocketAddress const& listenAddress,
                        SocketAddress const& listenAddressIPv6,
                        ConnectionAcceptingPump& acceptingPump,
                        ConnectionAcceptingPump& acceptingPumpIPv6,
                        StreamPumpFactory& streamPumpFactory,
                        std::string const& systemStatusPath,
                        bool useSSL,
                        bool useCompression,
                        StopEvent& stopEvent,
                        Pseudorandomizer& random,
                        ServerDiagnostics& serverDiagnostics,
                        unsigned workerThreads,
                        SettingsCache& settingsCache,
                        SOAPServerTLSSettings tls )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_appConfig( appConfig ),
      m_databasePool( databasePool ),
      m_archiveDatabasePool( archiveDatabasePool ),
      m_stringHashes( stringHashes ),
      m_network( network ),
      m_networkConfig( networkConfig ),
      m_stopEvent( stopEvent ),
      m_listenAddress( listenAddress ),
      m_listenAddressIPv6( listenAddressIPv6 ),
      m_acceptingPump( acceptingPump ),
      m_acceptingPumpIPv6( acceptingPumpIPv6 ),
      m_streamPumpFactory( streamPumpFactory ),
      m_settingsCache( settingsCache ),
      m_useIPv6( &listenAddressIPv6.Family() != &NoSocketAddressFamily() ),
      m_jobQueue( clock, threadModel, "SOAPServer", workerThreads, 60 ),
      m_useSSL( useSSL ),
      m_useCompression( useCompression ),
      m_infoPageLock( threadModel.NewReadWriteLock() ),
      m_maxSOAPResponseSize( GetMaxSOAPResponseSize( settingsCache ) ),
      m_addressLock( threadModel.NewReadWriteLock() ),
      m_defaultHeadersLock( threadModel.NewReadWriteLock() ),
      m_urlMap( MakeSOAPURLMap() ),
      m_bruteForceLock( threadModel, clock ),
      m_privateKey( tls.privateKey != nullptr ? tls.privateKey->NewClone() : nullptr ),
      m_certificatePath( std::move( tls.certificatePath ) ),
      m_cipherSuite( std::move( tls.cipherSuite ) ),
      m_honorCipherOrder( tls.honorCipherOrder ),
      m_serverDiagnostics( serverDiagnostics ),
      m_moduleServerConfig( appConfig, threadModel ),
      m_metadataCache( threadModel, clock, stopEvent ),
      m_packageCache( threadModel, clock, stopEvent ),
      m_sensorCache( threadModel, clock, stopEvent ),
      m_groupDataCache( threadModel, clock, stopEvent ),
      m_questionHistoryCache( threadModel, clock, stopEvent ),
      m_activeQuestionCache( threadModel, clock, stopEvent ),
      m_requestCache( clock, threadModel, *this ),
      m_systemStatusCache( threadModel, clock, systemStatusPath, stopEvent ),
      m_pluginCache( threadModel, clock, stopEvent ),
      m_pluginScheduler( threadModel, clock, stopEvent, *this ),
      m_processingTimesLock( threadModel.NewReadWriteLock() ),
      m_soapConfig( appConfig ),
      m_fileUploadManager( threadModel,
                           clock,
                           stopEvent,
                           m_soapConfig.soap_upload_folder_path,
                           networkConfig.GetBaseFolder(),
                           m_soapConfig.content_upload_path,
                           random.GetWord() ) {
    m_random.Reset( random.GetWord() );
    RegisterSOAPCommands();
    m_acceptMutex = threadModel.NewMutex( true );
    m_factoryMutex = threadModel.NewMutex( true );
    RegisterDiagnostics();
    try {
        m_version = m_appConfig.GetStringOr( "Version", "" );
        UpdateConsoleSettings( m_stopEvent );
    } catch ( ... ) {
    }
    m_lastResetTime = m_clock.Now();
}

SOAPServer::~SOAPServer() {
    CleanHandlers( true );
    // A job still on its way would reach a deleted handler.
    MonotonicTime const start = m_clock.NowMonotonic();
    std::vector<SOAPHandler*> const active = m_activeHandlers.Flush();
    for ( SOAPHandler* handler : active ) {
        while ( handler->GetOutstandingJobCount() != 0 &&
                ( m_clock.NowMonotonic() - start ).Seconds() < 60 ) {
            m_clock.SleepFor( 0.01 );
        }
        delete handler;
    }
}

void SOAPServer::Start() {
    if ( m_running.load() != 0 ) {
        KORVEL_LOG( 10, "Attempted to start SOAP server while it's still running." );
        return;
    }
    m_stopped.exchange( 0 );
    KORVEL_LOG( 80, "SOAPServer starting." );
    InitializeSSL();
    auto const accept = [this]( SocketAddress const& peer, OwnedStreamSocket socket ) {
        return Accept( peer, std::move( socket ) );
    };
    try {
        m_acceptingPump.Start( m_listenAddress, accept, 1024 );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to bind SOAP listening socket, "
                           << WhatOfCaughtException()
                           << " -- possibly the SOAP ServerName setting is incorrect." );
        throw;
    }
    if ( m_useIPv6 ) {
        try {
            m_acceptingPumpIPv6.Start( m_listenAddressIPv6, accept, 1024 );
        } catch ( ... ) {
            KORVEL_LOG( 0,
                        "Failed to bind SOAP IPv6 listening socket: " << WhatOfCaughtException() );
            m_useIPv6 = false;
        }
    }
    try {
        DatabaseConnectionPool::Connection connection = m_databasePool.GetConection();
        UpdateUploadHostsTable( *connection, m_appConfig.GetStringOr( "ServerClusterName", "" ),
                                GetListenPort() );
    } catch ( ... ) {
        KORVEL_LOG( 40, "Error in UpdateUploadHostsTable: " << WhatOfCaughtException() );
    }
    try {
        CleanExportsFolder();
    } catch ( ... ) {
        KORVEL_LOG( 40, "Error in CleanExportsFolder: " << WhatOfCaughtException() );
    }
    StartCacheRefreshing();
    for ( unsigned i = 0; i < kInitialHandlers; ++i ) {
        m_readyHandlers.Push( Owned<SOAPHandler*, DisposeByDeleting>( NewHandler() ) );
    }
    try {
        UpdateConsoleSettings( m_stopEvent );
    } catch ( ... ) {
        KORVEL_LOG( 40, "Updating SOAP server settings: " << WhatOfCaughtException() );
    }
    KORVEL_LOG( 80, "SOAPServer started." );
    m_running.exchange( 1 );
}

void SOAPServer::Stop() {
    KORVEL_LOG( 80, "SOAPServer stopping." );
    m_stopped.exchange( 1 );
    StopCacheRefreshing();
    m_acceptingPump.Stop();
    if ( m_useIPv6 ) {
        m_acceptingPumpIPv6.Stop();
    }
    Reset();
    KORVEL_LOG( 80, "SOAPServer stoppped." );
    m_running.exchange( 0 );
}

void SOAPServer::Restart() {
    Stop();
    Start();
}

void SOAPServer::Reset() {
    KORVEL_LOG( 0, "SOAP:Try stopping factory" );
    try {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        m_streamPumpFactory.Stop();
        KORVEL_LOG( 0, "SOAP:Stop factory" );
    } catch ( ... ) {
        KORVEL_LOG( 0, "SOAP:Failed to Stop factory " << WhatOfCaughtException() );
    }
    CleanHandlers( true );
    try {
        MutexLock const lock = LockMutex( *m_factoryMutex );
        m_streamPumpFactory.Reset();
        KORVEL_LOG( 0, "SOAP:Reset factory" );
    } catch ( ... ) {
        KORVEL_LOG( 0, "SOAP:Failed to reset factory " << WhatOfCaughtException() );
    }
    m_lastResetTime = m_clock.Now();
}

bool SOAPServer::IsStopped() const {
    return m_stopEvent.IsStopped() || m_stopped.load() != 0;
}

bool SOAPServer::IsLoaded() {
    if ( g_loadedLatch.load() != 0 ) {
        return true;
    }
    // Every cache is asked, so that each one still loading says so.
    bool loaded = true;
    if ( !m_authenticator.IsLoaded() ) {
        KORVEL_LOG( 80, "SOAPAuthenticator not loaded yet." );
        loaded = false;
    }
    for ( bool const cacheLoaded :
          { m_userCache.IsLoaded(), m_groupDataCache.IsLoaded(), m_sensorCache.IsLoaded(),
            m_systemStatusCache.IsLoaded(), m_packageCache.IsLoaded() } ) {
        loaded = loaded && cacheLoaded;
    }
    if ( loaded ) {
        g_loadedLatch.exchange( 1 );
    }
    return loaded;
}

void SOAPServer::SetCachesLoadedForTesting( bool loaded ) {
    m_userCache.SetLoadedForTesting( loaded );
    m_groupDataCache.SetLoadedForTesting( loaded );
    m_sensorCache.SetLoadedForTesting( loaded );
    m_packageCache.SetLoadedForTesting( loaded );
}

void SOAPServer::ResetLoadedLatchForTesting() {
    g_loadedLatch.exchange( 0 );
}

bool SOAPServer::GetErrorFlag() const {
    if ( m_errorFlagForTesting.load() != 0 || m_acceptingPump.GetErrorFlag() ) {
        return true;
    }
    return m_useIPv6 && m_acceptingPumpIPv6.GetErrorFlag();
}

void SOAPServer::ClearErrorFlag() {
    int raised = 1;
    m_errorFlagForTesting.compare_exchange_strong( raised, 0 );
    m_acceptingPump.ClearErrorFlag();
    if ( m_useIPv6 ) {
        m_acceptingPumpIPv6.ClearErrorFlag();
    }
}

// The queue first, so that requests run while the caches load.
void SOAPServer::StartCacheRefreshing() {
    m_jobQueue.Start();
    for ( SOAPCacheRefresher* refresher : SelfRefreshingCaches() ) {
        refresher->Start();
    }
    m_pluginScheduler.StartPluginThread();
    m_requestCache.SetMaxSnapshots( m_settingsCache.GetUInt32SettingValue(
        "soap_max_snapshot_count", m_requestCache.GetMaxSnapshots() ) );
}

// The queue last, after everything that may still add work to it.
void SOAPServer::StopCacheRefreshing() {
    for ( SOAPCacheRefresher* refresher : SelfRefreshingCaches() ) {
        refresher->Stop();
    }
    m_pluginScheduler.StopPluginThread();
    m_jobQueue.Stop( TimeDifference( 60 ) );
}

std::vector<SOAPCacheRefresher*> SOAPServer::SelfRefreshingCaches() {
    return { &m_groupDataCache,      &m_sensorCache,          &m_packageCache,  &m_pluginScheduler,
             &m_activeQuestionCache, &m_questionHistoryCache, &m_metadataCache, &m_pluginCache };
}

void SOAPServer::UpdateConsoleSettings( StopInterface& ) {
    m_maxSOAPResponseSize.exchange( GetMaxSOAPResponseSize( m_settingsCache ) );
    m_handlerTimeoutMinutes.exchange( GetSOAPHandlerTimeoutMinutes( m_settingsCache ) );
    UpdateInactivityTimeout();
}

void SOAPServer::CleanExportsFolder() {
    namespace fs = boost::filesystem;
    long const cutoff = AbsoluteTime_to_time_t(
        m_clock.Now() - TimeDifference( m_networkConfig.exportExpirationMinutes.Get() * 60.0 ) );
    fs::path const folder( GetExportPath() );
    if ( folder.empty() || !fs::exists( folder ) ) {
        return;
    }
    for ( fs::directory_iterator user( folder ), end; user != end; ++user ) {
        unsigned id = 0;
        if ( !fs::is_directory( user->status() ) ||
             !GetObjectFromString( user->path().filename().string(), id ) || id == 4294967295u ) {
            continue;
        }
        for ( fs::directory_iterator entry( user->path() ); entry != end; ++entry ) {
            std::string const extension = entry->path().extension().string();
            unsigned stem = 0;
            if ( !EqualIgnoringCase( extension, ".csv" ) &&
                 !EqualIgnoringCase( extension, ".status" ) &&
                 !EqualIgnoringCase( extension, ".qids" ) ) {
                continue;
            }
            if ( !GetObjectFromString( entry->path().stem().string(), stem ) ||
                 stem == 4294967295u ) {
                continue;
            }
            boost::system::error_code error;
            std::time_t const written = fs::last_write_time( entry->path(), error );
            if ( error || !( static_cast<long>( written ) < cutoff ) ) {
                continue;
            }
            fs::remove( entry->path(), error );
        }
    }
}

bool SOAPServer::Accept( SocketAddress const& peer, OwnedStreamSocket socket ) {
    if ( GetCurrentThreadName().empty() ) {
        RegisterThreadName( "SOAPServer::Accept" );
    }
    KORVEL_LOG( 80, "SOAPServer accepting connection from " << peer.ToString() );
    {
        MutexLock const lock = LockMutex( *m_acceptMutex );
        if ( m_stopped.load() != 0 || IsStopped() ) {
            socket.Reset();
            return false;
        }
    }
    try {
        StreamPump* const pump = m_streamPumpFactory.GetStreamPump();
        AcceptWithPump( peer, std::move( socket ), *pump );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to accept SOAP connection: " << WhatOfCaughtException() );
        socket.Reset();
    }
    return false;
}

void SOAPServer::AcceptWithPump( SocketAddress const& peer,
                                 OwnedStreamSocket socket,
                                 StreamPump& pump ) {
    SOAPHandler* const handler = GetHandler();
    if ( handler == nullptr ) {
        m_refusedConnections.fetch_add( 1 );
        KORVEL_LOG( 10, "SOAPServer connection limit of "
                            << GetMaxSOAPConnections( m_settingsCache )
                            << " reached; closing connection from " << peer.ToString() );
        socket.Reset();
        return;
    }
    // The time-out a connection starts with is bounded like the one of each request.
    TimeDifference const timeout =
        BoundPumpTimeout( m_settingsCache, TimeDifference( m_inactivityTimeoutSeconds.load() ) );
    handler->SetupPumpConfig( pump.GetSharedConfig(), timeout );
    ClientAddress const address( peer, peer );
    std::shared_ptr<StreamPump::Stream> stream =
        handler->NewSSLStream( EndpointRequiresClientAuth( address ) );
    pump.Start( std::move( socket ), peer, timeout, std::move( stream ) );
}

SOAPHandler* SOAPServer::NewHandler() {
    m_handlerCount.fetch_add( 1 );
    try {
        return new SOAPHandler( m_clock, m_threadModel, *this, m_sslContext,
                                m_clientAuthSSLContext );
    } catch ( ... ) {
        m_handlerCount.fetch_sub( 1 );
        throw;
    }
}

void SOAPServer::DeleteHandler( SOAPHandler* handler ) {
    delete handler;
    m_handlerCount.fetch_sub( 1 );
}

SOAPHandler* SOAPServer::GetHandler() {
    Owned<SOAPHandler*, DisposeByDeleting> handler = m_readyHandlers.Pop();
    if ( handler.Get() == nullptr ) {
        if ( m_readyHandlers.Count() < m_activeHandlers.Count() ) {
            CleanHandlers( false );
        }
        handler = m_readyHandlers.Pop();
    }
    if ( handler.Get() == nullptr ) {
        if ( m_handlerCount.load() >= GetMaxSOAPConnections( m_settingsCache ) ) {
            return nullptr;
        }
        KORVEL_LOG( 40, "Creating new SOAPHandler.  Handler count: " << m_readyHandlers.Count() );
        handler.Reset( NewHandler() );
    }
    handler->ClearReadyFlag();
    SOAPHandler* const taken = handler.Get();
    m_activeHandlers.Push( std::move( handler ) );
    return taken;
}

void SOAPServer::CleanHandlers( bool deleteFinished ) {
    if ( !deleteFinished && m_cleaningHandlers.exchange( 1 ) != 0 ) {
        return;
    }
    std::vector<SOAPHandler*> working;
    try {
        KORVEL_LOG( 60, "Cleaning SOAP handlers." );
        TimeDifference const limit( m_handlerTimeoutMinutes.load() * 60.0 );
        if ( !deleteFinished ) {
            if ( m_activeHandlers.Count() != 0 ) {
                working = m_activeHandlers.Flush();
                std::size_t const n = working.size();
                unsigned recycled = 0;
                while ( !working.empty() ) {
                    SOAPHandler* const handler = working.back();
                    bool const ready = handler->IsReady( limit );
                    working.pop_back();
                    Owned<SOAPHandler*, DisposeByDeleting> owned( handler );
                    if ( ready ) {
                        m_readyHandlers.Push( std::move( owned ) );
                        ++recycled;
                    } else {
                        m_activeHandlers.Push( std::move( owned ) );
                    }
                }
                KORVEL_LOG( 60, "Recycled " << recycled << " out of " << n << " handlers." );
            }
        } else {
            unsigned deleted = 0;
            working = m_activeHandlers.Flush();
            while ( !working.empty() ) {
                SOAPHandler* const handler = working.back();
                bool const ready = handler->IsReady( limit );
                working.pop_back();
                if ( ready ) {
                    DeleteHandler( handler );
                    ++deleted;
                } else {
                    m_activeHandlers.Push( Owned<SOAPHandler*, DisposeByDeleting>( handler ) );
                }
            }
            for ( SOAPHandler* handler : m_readyHandlers.Flush() ) {
                DeleteHandler( handler );
                ++deleted;
            }
            KORVEL_LOG( 60, "Deleted " << deleted << " handlers." );
        }
    } catch ( ... ) {
        KORVEL_LOG( 20, "Exception while cleaning SOAP handlers: " << WhatOfCaughtException() );
        // Handlers of the pass that were not sorted yet stay in the pool.
        for ( SOAPHandler* handler : working ) {
            m_activeHandlers.Push( Owned<SOAPHandler*, DisposeByDeleting>( handler ) );
        }
    }
    m_cleaningHandlers.exchange( 0 );
}

void SOAPServer::UpdateInactivityTimeout() {
    double const seconds =
        m_settingsCache.GetNumericSettingValue( "soap_pump_timeout_seconds", 300 );
    m_inactivityTimeoutSeconds.exchange( Nearby<std::uint32_t>( seconds ) );
}

bool SOAPServer::AddJob( std::function<void()> run,
                         std::function<void( std::string const& )> fail ) {
    return m_jobQueue.AddJob( std::move( run ), std::move( fail ) );
}

std::string SOAPServer::GetHTTPPath() const {
    return m_networkConfig.httpDir.Get();
}

std::string SOAPServer::GetExportPath() const {
    return m_networkConfig.exportDir.Get();
}

std::string SOAPServer::GetDownloadCachePath() const {
    return m_networkConfig.GetBaseFolder() + "/Cache";
}

bool SOAPServer::HoldsClusterBaton() const {
    return m_networkConfig.clusterBatonHeld.Get();
}

IOCPNetwork* SOAPServer::GetNetwork() {
    return dynamic_cast<IOCPNetwork*>( &m_network );
}

std::uint32_t SOAPServer::GetRandomNumber() {
    return m_random.GetWord();
}

std::string SOAPServer::GetAllowedAccessControlHeaders() const {
    MutexLock const lock = LockMutex( *m_acceptMutex );
    return m_allowedAccessControlHeaders;
}

bool SOAPServer::IsOriginAllowed( std::string const& origin ) {
    MutexLock const lock = LockMutex( *m_acceptMutex );
    return m_allowedOrigins.count( origin ) != 0;
}

void SOAPServer::SetAllowedOriginsForTesting( std::set<std::string> origins, std::string headers ) {
    MutexLock const lock = LockMutex( *m_acceptMutex );
    m_allowedOrigins = std::move( origins );
    m_allowedAccessControlHeaders = std::move( headers );
}

std::uint32_t SOAPServer::GetListenPort() {
    {
        ReadLock const lock = LockForReading( *m_addressLock );
        if ( m_listenPort != 4294967295u ) {
            return m_listenPort;
        }
    }
    WriteLock const lock = LockForWriting( *m_addressLock );
    m_listenPort = ntohs( GetAddressPort( m_listenAddress ) );
    return m_listenPort;
}

std::string SOAPServer::GetHostname() {
    {
        ReadLock const lock = LockForReading( *m_addressLock );
        if ( !m_hostname.empty() ) {
            return m_hostname;
        }
    }
    WriteLock const lock = LockForWriting( *m_addressLock );
    if ( m_hostname.empty() ) {
        m_hostname = GetFQDN();
    }
    return m_hostname;
}

std::string SOAPServer::GetInfoPagePath() const {
    ReadLock const lock = LockForReading( *m_infoPageLock );
    return m_infoPagePath;
}

void SOAPServer::SetDefaultHeaders( HTTPHeaders& headers ) {
    ReadLock const lock = LockForReading( *m_defaultHeadersLock );
    headers.AddHeaders( m_defaultHeaders );
}

std::string SOAPServer::WriteSOAPInfo() {
    return "<html><body><h1>SOAP Server</h1><p>Version: " + m_version +
           "</p><p>Handlers: " + std::to_string( m_readyHandlers.Count() ) + " ready, " +
           std::to_string( m_activeHandlers.Count() ) + " active</p></body></html>";
}

std::string SOAPServer::WriteDiagnosticJSON() {
    return "{\"handlers\":{\"ready\":" + std::to_string( m_readyHandlers.Count() ) +
           ",\"active\":" + std::to_string( m_activeHandlers.Count() ) +
           ",\"refused\":" + std::to_string( m_refusedConnections.load() ) + "}}";
}

std::string SOAPServer::WriteSensorStatsJSON() {
    return "{}";
}

std::string SOAPServer::WriteSOAPThreadInfo() {
    return "{\"jobs\":" + std::to_string( m_jobQueue.GetCurrentJobCount() ) + "}";
}
