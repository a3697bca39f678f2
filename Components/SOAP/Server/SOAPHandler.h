// SOAPHandler.h - one connection of the API at a time: receiving its requests, queueing them as
// jobs, processing them in order, and the reset between connections.

#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/StreamPump.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/TimeDifference.h"

class AutoSafeDetachableStream;
class Clock;
class HTTPHeaders;
class HTTPRequest;
class HTTPResponse;
class MessageEndpoint;
class SOAPServer;
class SOAPSessionData;
class SOAPStreamPumpConfig;
class SSLContext;
class SSLPipeStream;
class StreamPumpConfig;
class ThreadModel;

// Serves one connection at a time and is reused for the next. Received bytes are cut into
// requests; a request whose head grows past the size limits, or that the parser refuses, is
// answered 400 (or the parser's status) and ends the connection. Complete requests, at most
// kMaxPendingRequests of them, wait in order and one job at a time processes them on the
// server's request queue, so answers leave in request order.
//
// Each connection is one generation: a reset starts the next, and a job works only on the
// requests of the generation it was added for, so a job still running after its handler was
// reclaimed never takes, answers or drops requests of the next connection. A handler with a job
// outstanding is not ready, and so is neither handed out nor deleted.
//
// The mutex guards the queue, the endpoint, the pump settings, the times and the reset; it is
// held while a job is added and while a 503 is sent from Receive, never while a request is
// processed. The identifier has its own lock.
class SOAPHandler : public StopInterface, public StreamPump::Stream {
public:
    static constexpr std::size_t kMaxRequestLineSize = 10 * 1024;
    static constexpr std::size_t kMaxIncompleteRequestSize = 20 * 1024;
    static constexpr std::size_t kMaxPendingRequests = 16;

    SOAPHandler( Clock& clock,
                 ThreadModel& threadModel,
                 SOAPServer& server,
                 std::shared_ptr<SSLContext> sslContext,
                 std::shared_ptr<SSLContext> clientAuthSSLContext );
    ~SOAPHandler() override;

    SOAPHandler( SOAPHandler const& ) = delete;
    SOAPHandler& operator=( SOAPHandler const& ) = delete;

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;
    // The connection ended with requests still queued, or the server stopped.
    bool IsStopped() const override;

    // Whether the handler may take a new connection; resets it when its connection has ended
    // or stayed silent longer than the time-out.
    bool IsReady( TimeDifference timeout );

    void ClearReadyFlag() { m_ready.exchange( 0 ); }

    void SetReadyFlag() { m_ready.exchange( 1 ); }

    // True when the handler is free again.
    bool Reset();

    // What the connection's pump drives: the TLS pipe for the requirement, or the plain stream
    // when the server runs without TLS.
    std::shared_ptr<StreamPump::Stream> NewSSLStream( bool clientAuth );
    void SetupPumpConfig( std::shared_ptr<StreamPumpConfig> config, TimeDifference timeout );
    void SetUseNTLM( bool use );

    void RunSOAPRequest( std::uint64_t generation );
    void FailSOAPRequest( std::uint64_t generation, std::string const& reason );
    void DoHandleRequest( std::uint64_t generation );
    // True when the file has been sent.
    bool HandleExportRequest( MessageEndpoint& endpoint,
                              SOAPSessionData& session,
                              std::vector<std::string> const& elements );

    void GenerateUID();
    std::string GetUID() const;
    void ClearUID();

    void DoSend( MessageEndpoint& endpoint, Range<std::uint8_t const*> data, StopInterface& stop );
    void SendData( MessageEndpoint& endpoint,
                   Range<std::uint8_t const*> data,
                   StopInterface& stop );
    void DoSend( MessageEndpoint& endpoint, HTTPResponse& response, StopInterface& stop );
    static void AddNoCacheHeaders( HTTPHeaders& headers );

    // The redacted form of a received block in the log.
    static std::string RedactForLog( std::string const& text );
    // A single-use token replays its stored request once: it never reaches a log.
    static std::string RedactTokens( std::string const& text );

    // Jobs added and not yet finished, of any generation.
    unsigned GetOutstandingJobCount() const;

private:
    void QueueRequest( std::shared_ptr<HTTPRequest> request,
                       MessageEndpoint& endpoint,
                       std::string const& uid );
    std::shared_ptr<HTTPRequest> FreshRequest() const;
    bool NextRequest( std::uint64_t generation, bool& current );
    void EndJob( bool current );
    // Under the mutex.
    void MakeStreams();
    // The limits of an incomplete request; true when the connection must end.
    bool CheckIncompleteRequest( MessageEndpoint& endpoint, std::string const& uid );
    void RefuseRequest( MessageEndpoint& endpoint,
                        std::string const& uid,
                        int status,
                        std::string const& logText,
                        std::string const& body );
    // Processing of one request by its path, once prepared.
    void Dispatch( SOAPSessionData& session,
                   MessageEndpoint& endpoint,
                   std::string const& uid,
                   std::vector<std::string>& elements );
    bool ProcessSingleUseRequest( SOAPSessionData& session,
                                  MessageEndpoint& endpoint,
                                  std::string const& uid );

    std::shared_ptr<HTTPRequest> m_request;
    std::deque<std::shared_ptr<HTTPRequest>> m_pendingRequests;
    std::atomic<std::uint32_t> m_ready{ 0 };
    SOAPServer& m_server;
    ThreadModel& m_threadModel;
    Clock& m_clock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_uidLock;
    std::string m_uid;
    std::atomic<std::uint32_t> m_clientCertVerified{ 0 };
    std::unique_ptr<AutoSafeDetachableStream> m_detachableStream;
    std::shared_ptr<SSLContext> m_sslContext;
    std::shared_ptr<SSLContext> m_clientAuthSSLContext;
    std::shared_ptr<SSLPipeStream> m_sslPipe;
    std::shared_ptr<SSLPipeStream> m_sslPipeClientAuth;
    std::shared_ptr<MessageEndpoint> m_endpoint;
    std::shared_ptr<SOAPStreamPumpConfig> m_pumpConfig;
    TimeDifference m_inactivityTimeout;
    std::atomic<std::uint32_t> m_useNTLM{ 0 };
    std::atomic<std::uint32_t> m_useBasicAuth{ 1 };
    std::atomic<std::uint32_t> m_stopped{ 0 };
    MonotonicTime m_stopTime;
    MonotonicTime m_lastActivityTime;
    std::atomic<std::uint32_t> m_usingClientAuth{ 0 };
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    // Bytes fed to m_request since it began.
    std::uint64_t m_requestBytes = 0;
    // A request was refused: the connection ends once the answer has left.
    std::atomic<bool> m_closing{ false };
    std::uint64_t m_generation = 0;
    unsigned m_outstandingJobs = 0;
};
