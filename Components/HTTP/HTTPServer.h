// HTTPServer.h - an HTTPS server with a route table keyed by the first path segment, pooled
// connection handlers and a job queue that runs the routes.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "HTTP/HTTPHeaderDeadlines.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Network/RecyclablePool.h"
#include "Network/SocketAddress.h"
#include "Runtime/ConcurrentJobQueue.h"
#include "Runtime/TimeDifference.h"

class Clock;
class HTTPHandler;
class HTTPRequest;
class HTTPResponse;
class HTTPServerConfig;
class MessageEndpoint;
class Network;
class ServerDiagnosticData;
class SSLContext;
class StopInterface;
class StreamPumpFactory;
class ThreadModel;

// Listens on one IPv4 and one IPv6 address (the server goes on without IPv6 when that listener
// cannot start), gives each connection a pooled handler driven by a stream pump, and runs every
// complete request as a job on its queue "ModuleServer", answered by the route of the request's
// top-level path (404 "Not Found" without one). While fewer routes run on connections' own threads
// than the queue has workers, a connection's thread answers its request itself instead: handing
// a short request to a parked worker costs a wake-up that is most of its time. So at most twice
// the worker count of routes run at once, and Stop waits for those on connections' threads.
// Connections beyond the connection limit are closed at once; a request's header block must be
// complete within the header deadline, which a thread of the server enforces on clients that fall
// silent. Routes are registered before Start and read without a lock; Accept runs on the acceptors'
// threads, routes on the queue's workers; Stop, Shutdown and destruction on the owner's thread.
class HTTPServer {
public:
    using Route = std::function<bool( MessageEndpoint&, HTTPRequest const&, HTTPResponse& )>;

    static constexpr unsigned kInitialHandlers = 32;
    static constexpr unsigned kDefaultConnectionLimit = 256;
    static constexpr double kDefaultHeaderDeadlineSeconds = 30;

    HTTPServer( HTTPServerConfig& config,
                Clock& clock,
                ThreadModel& threadModel,
                Network& network,
                StopInterface& stop,
                ConnectionAcceptingPump& ip4Pump,
                ConnectionAcceptingPump& ip6Pump,
                StreamPumpFactory& pumpFactory,
                SocketAddress const& ip4Address,
                SocketAddress const& ip6Address );
    ~HTTPServer();

    HTTPServer( HTTPServer const& ) = delete;
    HTTPServer& operator=( HTTPServer const& ) = delete;

    void RegisterRoute( std::string const& path, Route const& route );
    void Start();
    bool Accept( SocketAddress const& peer, OwnedStreamSocket socket );
    bool RouteRequest( MessageEndpoint& endpoint,
                       HTTPRequest const& request,
                       HTTPResponse& response );
    void CleanupHandlers( bool reset );
    void Stop();
    void Shutdown();
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    // Set before Start.
    void SetConnectionLimit( unsigned limit ) { m_connectionLimit = limit; }

    void SetHeaderDeadline( TimeDifference deadline ) { m_headerDeadline = deadline; }

    void SetMaxBodySize( std::uint64_t size ) { m_maxBodySize = size; }

    // How many routes may run on connections' own threads at once (the worker count unless
    // set); 0 runs every route on the queue.
    void SetConnectionThreadRoutes( unsigned n ) { m_routeSlots = n; }

    // Plain HTTP instead of TLS, for local interfaces.
    void SetUseTLS( bool use ) { m_useTLS = use; }

    // What handlers use.
    bool AddJob( std::function<void()> run, std::function<void( std::string const& )> fail );
    // Queued and running jobs, and routes running on connections' threads.
    unsigned GetCurrentJobCount() const;
    // A share of the workers' capacity for a route on the connection's own thread; false when
    // all are taken or the queue does not run. Each share taken is released once.
    bool TryTakeRouteSlot();
    void ReleaseRouteSlot();
    bool IsStopped() const;
    void ConnectionEnded();

    TimeDifference GetHeaderDeadline() const { return m_headerDeadline; }

    HTTPHeaderDeadlines& HeaderDeadlines() { return m_headerDeadlines; }

    std::uint64_t GetMaxBodySize() const { return m_maxBodySize; }

    unsigned GetConnectionCount() const { return m_connections.load(); }

private:
    void AddReadyHandler();
    void WaitForJobs();

    Clock& m_clock;
    ThreadModel& m_threadModel;
    Network& m_network;
    ConcurrentJobQueue m_jobQueue;
    std::map<std::string, Route> m_routes;
    std::atomic<std::uint32_t> m_handlerCount;
    std::atomic<std::uint32_t> m_lastHandlerId;
    std::atomic<std::uint32_t> m_cleanupInProgress;
    bool m_useIP6;
    ConnectionAcceptingPump& m_ip4AcceptingPump;
    ConnectionAcceptingPump& m_ip6AcceptingPump;
    StreamPumpFactory& m_streamPumpFactory;
    HTTPServerConfig& m_config;
    std::shared_ptr<SSLContext> m_sslContext;
    SocketAddress m_ip4Address;
    SocketAddress m_ip6Address;
    UnixInterlockedListOfPtrs<HTTPHandler> m_readyHandlers;
    UnixInterlockedListOfPtrs<HTTPHandler> m_busyHandlers;
    StopInterface& m_stop;
    std::atomic<std::uint32_t> m_connections;
    unsigned m_connectionLimit = kDefaultConnectionLimit;
    TimeDifference m_headerDeadline = kDefaultHeaderDeadlineSeconds;
    std::uint64_t m_maxBodySize;
    bool m_useTLS = true;
    HTTPHeaderDeadlines m_headerDeadlines;
    unsigned m_routeSlots;
    std::atomic<unsigned> m_routesHere{ 0 };
};
