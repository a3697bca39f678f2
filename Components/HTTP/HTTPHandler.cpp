// HTTPHandler.cpp - receiving, queueing and answering one connection's requests, and the reset
// between connections.

#include "HTTP/HTTPHandler.h"

#include <utility>
#include <vector>

#include "Cryptosystem/SSLContext.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "HTTP/HTTPResponse.h"
#include "HTTP/HTTPServer.h"
#include "Network/MessageEndpoint.h"
#include "Network/SSLPipe.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

HTTPHandler::HTTPHandler( HTTPServer& server,
                          ThreadModel& threadModel,
                          Clock& clock,
                          std::shared_ptr<SSLContext> sslContext,
                          unsigned id )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_id( id ),
      m_name( "HTTPHandler[" + std::to_string( id ) + "]" ),
      m_sslContext( std::move( sslContext ) ),
      m_server( server ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_request = FreshRequest();
    MakeStreams( lock );
}

HTTPHandler::~HTTPHandler() {
    KORVEL_LOG( 80, "Destroying " << m_name );
    m_server.HeaderDeadlines().Forget( *this );
    // No further bytes reach the handler once the wrapper is gone.
    m_detachable.reset();
}

void HTTPHandler::MakeStreams( MutexLock const& ) {
    auto detachable = std::make_unique<AutoSafeDetachableStream>( *this, m_threadModel );
    m_detachable = std::move( detachable );
    if ( m_sslContext ) {
        m_sslStream = std::make_shared<SSLPipeStream>( m_clock, m_threadModel,
                                                       m_detachable->GetStream(), m_sslContext );
    }
}

HTTPRequest HTTPHandler::FreshRequest() const {
    HTTPRequest request;
    request.SetMaxBodySize( m_server.GetMaxBodySize() );
    return request;
}

bool HTTPHandler::IsReady() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_ready != 0;
}

std::uint64_t HTTPHandler::SetNotReady() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_ready = 0;
    m_attached = true;
    m_socket = nullptr;
    // The first request's header deadline counts from the connection's start.
    m_requestStarted = true;
    m_requestStart = m_clock.NowMonotonic();
    return ++m_connection;
}

void HTTPHandler::SetConnectionSocket( std::uint64_t connection, StreamSocket* socket ) {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( !m_attached || connection != m_connection ) {
        return;
    }
    m_socket = socket;
    KeepDeadline( lock );
}

namespace {

bool ReadingHead( HTTPRequest const& request ) {
    return request.m_state == HTTPParser::ReadingRequestLine ||
           request.m_state == HTTPParser::ReadingHeaders;
}

}  // namespace

// A request that arrives whole in one receive never reaches the deadline thread.
void HTTPHandler::KeepDeadline( MutexLock const& ) {
    if ( m_attached && m_socket != nullptr && m_requestStarted && ReadingHead( m_request ) ) {
        if ( !m_deadlineArmed || m_armedStart != m_requestStart ) {
            m_server.HeaderDeadlines().Set( *this, m_requestStart + m_server.GetHeaderDeadline() );
            m_deadlineArmed = true;
            m_armedStart = m_requestStart;
        }
    } else if ( m_deadlineArmed ) {
        m_server.HeaderDeadlines().Cancel( *this );
        m_deadlineArmed = false;
    }
}

void HTTPHandler::HeaderDeadlinePassed() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_deadlineArmed = false;
    if ( !m_attached || m_socket == nullptr || !m_requestStarted || !ReadingHead( m_request ) ) {
        return;
    }
    if ( m_clock.NowMonotonic() < m_requestStart + m_server.GetHeaderDeadline() ) {
        KeepDeadline( lock );
        return;
    }
    KORVEL_LOG( 10, m_name << " header deadline passed; closing the connection." );
    // The pump sees the end of the stream at once and tells the handler as for any close.
    StreamSocket* const socket = std::exchange( m_socket, nullptr );
    try {
        socket->Shutdown();
    } catch ( ... ) {
        KORVEL_LOG( 40,
                    m_name << " could not shut the connection down: " << WhatOfCaughtException() );
    }
}

std::shared_ptr<SSLPipeStream> HTTPHandler::GetSSLStream() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_sslStream;
}

std::shared_ptr<StreamPump::Stream> HTTPHandler::GetStream() const {
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_sslStream ) {
        return m_sslStream;
    }
    return m_detachable->GetStream();
}

unsigned HTTPHandler::GetJobCount() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_jobCount;
}

int HTTPHandler::Receive( Range<std::uint8_t const*> data,
                          MessageEndpoint& endpoint,
                          StopInterface* ) {
    if ( data.empty() ) {
        EndConnection();
        return 1;
    }
    std::vector<HTTPRequest> complete;
    bool wasReady = false;
    bool late = false;
    HTTP::StatusCode refusal = HTTP::StatusUnknown;
    std::string why;
    std::string state;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        wasReady = m_ready != 0;
        m_ready = 0;
        if ( !m_endpoint ) {
            m_endpoint = endpoint.GetSharedEndpoint();
        }
        MonotonicTime const now = m_clock.NowMonotonic();
        if ( !m_requestStarted ) {
            m_requestStarted = true;
            m_requestStart = now;
        }
        // Requests completed in this call start within it, so only the first can be late.
        if ( ReadingHead( m_request ) &&
             ( now - m_requestStart ).Seconds() > m_server.GetHeaderDeadline().Seconds() ) {
            late = true;
        } else {
            try {
                ReadPipelinedRequests( m_request, data, complete );
            } catch ( HTTPParseError const& e ) {
                refusal = e.Status();
                why = e.what();
            } catch ( ... ) {
                refusal = HTTP::BadRequest;
                why = WhatOfCaughtException();
            }
            if ( !complete.empty() ) {
                m_requestStarted = m_request.HasStarted();
                m_requestStart = now;
            }
        }
        state = m_request.GetStateString();
        KeepDeadline( lock );
    }
    KORVEL_LOG( 60, m_name << ( wasReady ? " Received continued request of size: "
                                         : " Received new request of size: " )
                           << data.size() );
    try {
        for ( auto& request : complete ) {
            if ( AddRequestJob( std::move( request ) ) ) {
                continue;
            }
            unsigned const jobs = m_server.GetCurrentJobCount();
            KORVEL_LOG( 0, m_name << " 503 Service Unavailable: Server is busy.  Job couldn't be "
                                     "added to queue. Current jobs: "
                                  << jobs );
            HTTPResponse busy( HTTP::ServiceUnavailable,
                               "Service unavailable.  Module server is busy handling requests. "
                               "Current request count: " +
                                   std::to_string( jobs ) );
            busy.StreamResponse( endpoint );
        }
        AnswerHere();
        if ( late ) {
            RefuseInput( endpoint, HTTP::RequestTimeout, "header deadline passed" );
            return 1;
        }
        if ( refusal != HTTP::StatusUnknown ) {
            RefuseInput( endpoint, refusal, why );
            return 1;
        }
        if ( GetJobCount() > kMaxWaitingRequests ) {
            KORVEL_LOG( 10, m_name << " too many waiting requests; closing the connection." );
            EndConnection();
            return 1;
        }
    } catch ( ... ) {
        KORVEL_LOG(
            40, m_name << " - Exception occured processing request: " << WhatOfCaughtException() );
        // A kept job still answers (or fails to) and gives its slot back: its count would
        // otherwise hold the handler's reset off for good.
        try {
            AnswerHere();
        } catch ( ... ) {
        }
        throw;
    }
    if ( complete.empty() ) {
        KORVEL_LOG( 60, m_name << " request incomplete. State: " << state );
    }
    return 0;
}

void HTTPHandler::RefuseInput( MessageEndpoint& endpoint,
                               HTTP::StatusCode status,
                               std::string const& why ) {
    KORVEL_LOG( 10,
                m_name << " refused request with " << static_cast<int>( status ) << ": " << why );
    try {
        HTTPResponse response( status, HTTP::GetStatusString( status ) );
        response.m_headers.AddHeader( HTTPHeaders::Connection, "close" );
        response.StreamResponse( endpoint );
    } catch ( ... ) {
        KORVEL_LOG( 40, m_name << " could not answer: " << WhatOfCaughtException() );
    }
    EndConnection();
}

void HTTPHandler::EndConnection() {
    bool wasAttached = false;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        wasAttached = m_attached;
        m_attached = false;
        m_socket = nullptr;
        KeepDeadline( lock );
    }
    // Once reset the handler is ready, and a cleanup may delete it: nothing of it is read after.
    HTTPServer& server = m_server;
    Reset();
    if ( wasAttached ) {
        server.ConnectionEnded();
    }
}

bool HTTPHandler::AddRequestJob( HTTPRequest request ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_queuedRequests.push_back( std::move( request ) );
    if ( m_jobCount > 0 ) {
        // The outstanding job answers this one after those before it.
        ++m_jobCount;
        return true;
    }
    ++m_jobCount;
    if ( m_server.TryTakeRouteSlot() ) {
        m_answerHere = true;
        return true;
    }
    bool const added = m_server.AddJob(
        [this] { RunRequest(); }, [this]( std::string const& reason ) { FailRequest( reason ); } );
    if ( !added ) {
        --m_jobCount;
        m_queuedRequests.pop_back();
    }
    return added;
}

void HTTPHandler::AnswerHere() {
    {
        MutexLock const lock = LockMutex( *m_mutex );
        if ( !std::exchange( m_answerHere, false ) ) {
            return;
        }
    }

    struct Release {
        HTTPServer& server;

        ~Release() { server.ReleaseRouteSlot(); }
    } const release{ m_server };

    RunRequest();
}

void HTTPHandler::Answer( MessageEndpoint& endpoint, HTTPRequest const& request ) {
    try {
        HTTPResponse response( request, true );
        try {
            m_server.RouteRequest( endpoint, request, response );
        } catch ( ... ) {
            KORVEL_LOG( 40, m_name << " route failed: " << WhatOfCaughtException() );
        }
        if ( !response.HasSentData() ) {
            response.StreamResponse( endpoint );
        }
    } catch ( ... ) {
        KORVEL_LOG( 40, m_name << " could not answer: " << WhatOfCaughtException() );
    }
}

// The job: answers every waiting request in order; the count drops only once none is left,
// under the same lock in which Receive decides whether to add a job.
void HTTPHandler::RunRequest() {
    for ( ;; ) {
        HTTPRequest request;
        bool resetPending = false;
        std::shared_ptr<MessageEndpoint> endpoint;
        {
            MutexLock const lock = LockMutex( *m_mutex );
            if ( m_queuedRequests.empty() ) {
                m_jobCount = 0;
                resetPending = m_resetPending != 0;
                if ( !resetPending ) {
                    return;
                }
            } else {
                request = std::move( m_queuedRequests.front() );
                m_queuedRequests.pop_front();
                resetPending = m_resetPending != 0;
                endpoint = m_endpoint;
                if ( resetPending ) {
                    continue;  // the connection is gone: nobody to answer
                }
            }
        }
        if ( resetPending ) {
            try {
                Reset();
            } catch ( ... ) {
            }
            return;
        }
        KORVEL_ASSERT( endpoint );
        Answer( *endpoint, request );
        MutexLock const lock = LockMutex( *m_mutex );
        if ( m_jobCount > 0 ) {
            --m_jobCount;
        }
    }
}

void HTTPHandler::FailRequest( std::string const& reason ) {
    for ( ;; ) {
        bool resetPending = false;
        std::shared_ptr<MessageEndpoint> endpoint;
        {
            MutexLock const lock = LockMutex( *m_mutex );
            resetPending = m_resetPending != 0;
            if ( m_queuedRequests.empty() ) {
                m_jobCount = 0;
                if ( !resetPending ) {
                    return;
                }
            } else {
                m_queuedRequests.pop_front();
                if ( m_jobCount > 0 ) {
                    --m_jobCount;
                }
                endpoint = m_endpoint;
                if ( resetPending ) {
                    continue;
                }
            }
        }
        if ( resetPending ) {
            try {
                Reset();
            } catch ( ... ) {
            }
            return;
        }
        KORVEL_ASSERT( endpoint );
        KORVEL_LOG( 0, m_name << " 503 Service Unavailable: " << reason );
        try {
            HTTPResponse( HTTP::ServiceUnavailable, "Service unavailable. " + reason )
                .StreamResponse( *endpoint );
        } catch ( ... ) {
        }
    }
}

bool HTTPHandler::Reset() {
    // The old wrapper is detached after the mutex is released: detaching waits for a Receive in
    // progress, which may be waiting for this mutex.
    std::unique_ptr<AutoSafeDetachableStream> old;
    MutexLock const lock = LockMutex( *m_mutex );
    if ( m_ready != 0 ) {
        KORVEL_LOG( 60, m_name << " does not need to reset." );
        return true;
    }
    KORVEL_LOG( 40, m_name << " Resetting handler for reuse." );
    if ( m_jobCount != 0 ) {
        KORVEL_LOG( 40, m_name << " has deferred the reset." );
        m_resetPending = 1;
        return false;
    }
    KORVEL_LOG( 40, m_name << " has been reset." );
    m_endpoint.reset();
    m_request = FreshRequest();
    m_queuedRequests.clear();
    m_resetPending = 0;
    m_requestStarted = false;
    old = std::move( m_detachable );
    MakeStreams( lock );
    m_ready = 1;
    return true;
}

bool HTTPHandler::IsStopped( StopInterface* stop ) const {
    if ( m_server.IsStopped() ) {
        return true;
    }
    return stop != nullptr && stop->IsStopped();
}

void HTTPHandler::SendData( MessageEndpoint& endpoint, Range<std::uint8_t const*> data ) {
    endpoint.Send( data );
}
