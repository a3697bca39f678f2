// HTTPServer.cpp - start, accept, routing, the handler pools and their cleanup, stop.

#include "HTTP/HTTPServer.h"

#include "Cryptosystem/SSLContext.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "HTTP/HTTPHandler.h"
#include "HTTP/HTTPResponse.h"
#include "HTTP/HTTPServerConfig.h"
#include "Network/SSLPipe.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/StopInterface.h"

HTTPServer::HTTPServer( HTTPServerConfig& config,
                        Clock& clock,
                        ThreadModel& threadModel,
                        Network& network,
                        StopInterface& stop,
                        ConnectionAcceptingPump& ip4Pump,
                        ConnectionAcceptingPump& ip6Pump,
                        StreamPumpFactory& pumpFactory,
                        SocketAddress const& ip4Address,
                        SocketAddress const& ip6Address )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_network( network ),
      m_jobQueue( clock, threadModel, "ModuleServer", config.GetWorkerThreadCount(), 60 ),
      m_handlerCount( 0 ),
      m_lastHandlerId( 0 ),
      m_cleanupInProgress( 0 ),
      m_useIP6( true ),
      m_ip4AcceptingPump( ip4Pump ),
      m_ip6AcceptingPump( ip6Pump ),
      m_streamPumpFactory( pumpFactory ),
      m_config( config ),
      m_ip4Address( ip4Address ),
      m_ip6Address( ip6Address ),
      m_stop( stop ),
      m_connections( 0 ),
      m_maxBodySize( HTTPParser::kDefaultMaxBodySize ),
      m_headerDeadlines( clock, threadModel ),
      m_routeSlots( config.GetWorkerThreadCount() ) {}

HTTPServer::~HTTPServer() {
    Shutdown();
    WaitForJobs();
    for ( HTTPHandler* handler : m_busyHandlers.Flush() ) {
        delete handler;
    }
    for ( HTTPHandler* handler : m_readyHandlers.Flush() ) {
        delete handler;
    }
}

// A route still running after the queue stopped would outlive its handler.
void HTTPServer::WaitForJobs() {
    MonotonicTime const start = m_clock.NowMonotonic();
    for ( ;; ) {
        std::vector<HTTPHandler*> const busy = m_busyHandlers.Flush();
        bool outstanding = false;
        for ( HTTPHandler* handler : busy ) {
            outstanding = outstanding || handler->GetJobCount() > 0;
            m_busyHandlers.Push( Owned<HTTPHandler*, DisposeByDeleting>( handler ) );
        }
        if ( !outstanding ) {
            return;
        }
        if ( ( m_clock.NowMonotonic() - start ).Seconds() > 60 ) {
            KORVEL_LOG( 0, "HTTPServer: handlers still have jobs after 60 seconds." );
            return;
        }
        m_clock.SleepFor( 0.01 );
    }
}

void HTTPServer::RegisterRoute( std::string const& path, Route const& route ) {
    m_routes[path] = route;
}

void HTTPServer::AddReadyHandler() {
    m_handlerCount.fetch_add( 1 );
    unsigned const id = m_lastHandlerId.fetch_add( 1 ) + 1;
    m_readyHandlers.Push( Owned<HTTPHandler*, DisposeByDeleting>(
        new HTTPHandler( *this, m_threadModel, m_clock, m_sslContext, id ) ) );
}

void HTTPServer::Start() {
    m_config.RefreshConfig();
    if ( m_useTLS && !m_sslContext ) {
        try {
            m_sslContext.reset( KorvelCryptosystem()->NewSSLContext(
                m_config.GetSSLContextConfiguration(), false ) );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to initialize SSL context: " << WhatOfCaughtException() );
            throw;
        }
        KORVEL_ASSERT( m_sslContext );
    }
    auto accept = [this]( SocketAddress const& peer, OwnedStreamSocket socket ) {
        return Accept( peer, std::move( socket ) );
    };
    try {
        m_ip4AcceptingPump.Start( m_ip4Address, accept, 1024 );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to bind IP4 listening socket: " << WhatOfCaughtException() );
        throw;
    }
    if ( m_useIP6 ) {
        try {
            m_ip6AcceptingPump.Start( m_ip6Address, accept, 1024 );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to bind IP6 listening socket: " << WhatOfCaughtException() );
            m_useIP6 = false;
        }
    }
    m_jobQueue.SetMaxQueuedJobs( m_config.GetMaxQueuedJobs() );
    m_jobQueue.Start();
    m_headerDeadlines.Start();
    for ( unsigned i = 0; i < kInitialHandlers; ++i ) {
        AddReadyHandler();
    }
}

bool HTTPServer::Accept( SocketAddress const& peer, OwnedStreamSocket socket ) {
    KORVEL_LOG( 60, "HTTPServer accepted connection from " << peer.ToString() );
    if ( m_stop.IsStopped() ) {
        socket.Reset();
        return false;
    }
    // Each connection holds a pump thread: beyond the limit, connections are refused at once.
    if ( m_connections.fetch_add( 1 ) >= m_connectionLimit ) {
        m_connections.fetch_sub( 1 );
        KORVEL_LOG( 10, "HTTPServer connection limit of " << m_connectionLimit
                                                          << " reached; closing connection from "
                                                          << peer.ToString() );
        socket.Reset();
        return false;
    }
    Owned<HTTPHandler*, DisposeByDeleting> handler = m_readyHandlers.Pop();
    if ( handler.Get() == nullptr ) {
        if ( m_readyHandlers.Count() < m_busyHandlers.Count() ) {
            CleanupHandlers( false );
        }
        handler = m_readyHandlers.Pop();
    }
    if ( handler.Get() == nullptr ) {
        std::uint32_t const total = m_handlerCount.fetch_add( 1 ) + 1;
        unsigned const id = m_lastHandlerId.fetch_add( 1 ) + 1;
        KORVEL_LOG( 40, "Creating new HTTPHandler, total: " << total );
        handler.Reset( new HTTPHandler( *this, m_threadModel, m_clock, m_sslContext, id ) );
    }
    HTTPHandler& attached = *handler;
    std::uint64_t const connection = attached.SetNotReady();
    KORVEL_LOG( 60, "HTTPServer handing request with " << attached.GetHandlerName() );
    try {
        StreamPump* const pump = m_streamPumpFactory.GetStreamPump();
        StreamSocket* const raw = socket.Get();
        pump->Start( std::move( socket ), peer, TimeDifference( m_config.GetPumpTimeoutSeconds() ),
                     attached.GetStream() );
        attached.SetConnectionSocket( connection, raw );
    } catch ( ... ) {
        KORVEL_LOG( 0, "HTTPServer could not start a pump: " << WhatOfCaughtException() );
        attached.EndConnection();
    }
    // Filed as busy only once this thread is done with it: a connection that ends at once leaves
    // the handler ready, and a cleanup with reset deletes the ready handlers it finds there.
    m_busyHandlers.Push( std::move( handler ) );
    return false;
}

bool HTTPServer::RouteRequest( MessageEndpoint& endpoint,
                               HTTPRequest const& request,
                               HTTPResponse& response ) {
    auto const found = m_routes.find( request.GetTopLevelPath() );
    if ( found != m_routes.end() ) {
        return found->second( endpoint, request, response );
    }
    response.m_statusCode = HTTP::NotFound;
    response.m_body = "Not Found";
    return true;
}

void HTTPServer::CleanupHandlers( bool reset ) {
    std::uint32_t const wasRunning = m_cleanupInProgress.exchange( 1 );
    if ( !reset && m_busyHandlers.Count() == 0 ) {
        if ( wasRunning == 0 ) {
            m_cleanupInProgress.store( 0 );
        }
        return;
    }
    if ( wasRunning != 0 ) {
        return;
    }
    if ( reset ) {
        KORVEL_LOG( 40, "Resetting HTTP handlers." );
    } else {
        KORVEL_LOG( 40, "Cleaning up HTTP handlers." );
    }
    std::vector<HTTPHandler*> const busy = m_busyHandlers.Flush();
    unsigned recycled = 0;
    unsigned deleted = 0;
    for ( HTTPHandler* handler : busy ) {
        Owned<HTTPHandler*, DisposeByDeleting> owned( handler );
        if ( handler->IsReady() ) {
            if ( reset && handler->IsReady() ) {
                owned.Reset();
                m_handlerCount.fetch_sub( 1 );
                ++deleted;
            } else {
                m_readyHandlers.Push( std::move( owned ) );
                ++recycled;
            }
        } else {
            m_busyHandlers.Push( std::move( owned ) );
        }
    }
    KORVEL_LOG( 40, "Recycled " << recycled << " out of " << busy.size() << " busy handlers." );
    if ( reset ) {
        for ( HTTPHandler* handler : m_readyHandlers.Flush() ) {
            delete handler;
            m_handlerCount.fetch_sub( 1 );
            ++deleted;
        }
        while ( m_handlerCount.load() <= 31 ) {
            AddReadyHandler();
        }
        KORVEL_LOG( 40, "Deleted " << deleted << " handlers during reset." );
    }
    m_cleanupInProgress.store( 0 );
}

// The listeners stop before the pumps: once their threads are joined no Accept can start a
// pump while the factory stops them.
void HTTPServer::Stop() {
    m_jobQueue.Stop( TimeDifference( 60 ) );
    m_ip4AcceptingPump.Stop();
    if ( m_useIP6 ) {
        m_ip6AcceptingPump.Stop();
    }
    m_streamPumpFactory.Stop();
    m_headerDeadlines.Stop();
}

void HTTPServer::Shutdown() {
    Stop();
    for ( HTTPHandler* handler : m_readyHandlers.Flush() ) {
        Owned<HTTPHandler*, DisposeByDeleting> owned( handler );
        handler->Reset();
        m_handlerCount.fetch_sub( 1 );
    }
}

void HTTPServer::GetDiagnostics( ServerDiagnosticData& data ) const {
    data.AddKeyValue( "Handlers", static_cast<unsigned>( m_readyHandlers.Count() ) );
    data.AddKeyValue( "Busy Handlers", static_cast<unsigned>( m_busyHandlers.Count() ) );
    m_jobQueue.GetDiagnostics( data );
}

bool HTTPServer::AddJob( std::function<void()> run,
                         std::function<void( std::string const& )> fail ) {
    return m_jobQueue.AddJob( std::move( run ), std::move( fail ) );
}

unsigned HTTPServer::GetCurrentJobCount() const {
    return m_jobQueue.GetCurrentJobCount() + m_routesHere.load();
}

bool HTTPServer::TryTakeRouteSlot() {
    if ( !m_jobQueue.IsRunning() ) {
        return false;
    }
    if ( m_routesHere.fetch_add( 1 ) < m_routeSlots ) {
        return true;
    }
    m_routesHere.fetch_sub( 1 );
    return false;
}

void HTTPServer::ReleaseRouteSlot() {
    m_routesHere.fetch_sub( 1 );
}

bool HTTPServer::IsStopped() const {
    return m_stop.IsStopped();
}

void HTTPServer::ConnectionEnded() {
    m_connections.fetch_sub( 1 );
}
