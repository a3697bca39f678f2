// HTTPHandler.h - one pooled connection handler of the HTTP server: parses a connection's
// requests, queues them as jobs and answers them in order.

#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>

#include "Foundation/Owned.h"
#include "HTTP/HTTPRequest.h"
#include "Network/StreamPump.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"

class AutoSafeDetachableStream;
class Clock;
class HTTPServer;
class SSLContext;
class SSLPipeStream;
class ThreadModel;

// Serves one connection at a time and is reset for the next. Received bytes (clear text, after
// the handler's own TLS stream when it has a context) are parsed; complete requests, pipelined
// ones included, wait in order and are answered one after another by a single job, so answers
// leave in request order. The job runs on the server's queue, or at once on the connection's
// thread when the server grants a route slot. Refused input is answered with its status
// and ends the connection. A request's header block must be complete within the server's header
// deadline, counted from the connection's start for the first request and from its first byte
// for later ones: bytes arriving late are answered 408, and a client that falls silent is cut at
// the deadline by the server's deadline thread. A reset asked for while a job is outstanding is
// completed by that job when the handler's job count reaches 0.
//
// The mutex guards the flags, counters, requests, endpoint and streams; it is never held while
// a route runs or a response is sent.
class HTTPHandler : public StreamPump::Stream {
public:
    // More complete requests than this waiting on one connection end the connection.
    static constexpr std::size_t kMaxWaitingRequests = 32;

    HTTPHandler( HTTPServer& server,
                 ThreadModel& threadModel,
                 Clock& clock,
                 std::shared_ptr<SSLContext> sslContext,
                 unsigned id );
    ~HTTPHandler() override;

    HTTPHandler( HTTPHandler const& ) = delete;
    HTTPHandler& operator=( HTTPHandler const& ) = delete;

    std::string const& GetHandlerName() const { return m_name; }

    bool IsReady() const;
    // Called by the server when it gives the handler a connection; returns the connection's
    // number for SetConnectionSocket.
    std::uint64_t SetNotReady();
    // The socket of that connection once its pump holds it (ignored when the handler has moved
    // on). It stays valid while the handler is attached to the connection: the pump tells the
    // handler of the end before it frees the socket.
    void SetConnectionSocket( std::uint64_t connection, StreamSocket* socket );
    // Called by the server's deadline thread: shuts the socket down when the request being read
    // is still in its header block at the deadline, so the pump ends the connection.
    void HeaderDeadlinePassed();
    // Null without a TLS context.
    std::shared_ptr<SSLPipeStream> GetSSLStream() const;
    // What the connection's pump drives: the TLS stream, or the plain detachable stream.
    std::shared_ptr<StreamPump::Stream> GetStream() const;
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;
    // Appends a complete request; adds the job that answers waiting requests when none is
    // outstanding, or keeps it for AnswerHere when the server grants a route slot. False when
    // the queue refused that job, the request then taken back.
    bool AddRequestJob( HTTPRequest request );
    // Runs a job kept by AddRequestJob on the calling thread and releases its slot.
    void AnswerHere();
    void RunRequest();
    void FailRequest( std::string const& reason );
    bool Reset();
    bool IsStopped( StopInterface* stop ) const;
    void SendData( MessageEndpoint& endpoint, Range<std::uint8_t const*> data );
    unsigned GetJobCount() const;
    // The connection is over: the server counts it out once, and the handler resets.
    void EndConnection();

private:
    void MakeStreams( MutexLock const& lock );
    void Answer( MessageEndpoint& endpoint, HTTPRequest const& request );
    void RefuseInput( MessageEndpoint& endpoint, HTTP::StatusCode status, std::string const& why );
    HTTPRequest FreshRequest() const;
    // Arms or cancels the deadline thread's entry to match the request being read.
    void KeepDeadline( MutexLock const& lock );

    ThreadModel& m_threadModel;
    Clock& m_clock;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    unsigned const m_id;
    std::string const m_name;
    std::uint32_t m_resetPending = 0;
    std::uint32_t m_ready = 1;
    std::uint32_t m_jobCount = 0;
    bool m_attached = false;
    bool m_requestStarted = false;
    // A job was granted a route slot and waits for AnswerHere.
    bool m_answerHere = false;
    MonotonicTime m_requestStart;
    // What the deadline thread holds for this handler: the start it counts from, if any.
    bool m_deadlineArmed = false;
    MonotonicTime m_armedStart;
    std::uint64_t m_connection = 0;
    StreamSocket* m_socket = nullptr;
    std::unique_ptr<AutoSafeDetachableStream> m_detachable;
    std::shared_ptr<SSLContext> m_sslContext;
    std::shared_ptr<SSLPipeStream> m_sslStream;
    std::shared_ptr<MessageEndpoint> m_endpoint;
    HTTPRequest m_request;
    std::deque<HTTPRequest> m_queuedRequests;
    HTTPServer& m_server;
};
