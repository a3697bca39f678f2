// HTTPHandler.cpp - receiving, queueing and answering one connection's requests, and the reset
// between connections.

#include "HTTP/HTTPHandler.h"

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

void HTTPHandler::SetNotReady() {
    MutexLock const lock = LockMutex( *m_mutex );
    m_ready = 0;
    m_attached = true;
    // The first request's header deadline counts from the connection's start.
    m_requestStarted = true;
    m_requestStart = m_clock.NowMonotonic();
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
        SplitRange<std::uint8_t const*> rest( data );
        while ( !rest.Aft().empty() ) {
            if ( !m_requestStarted ) {
                m_requestStarted = true;
                m_requestStart = now;
            }
            if ( m_request.m_state == HTTPParser::ReadingRequestLine ||
                 m_request.m_state == HTTPParser::ReadingHeaders ) {
                if ( ( now - m_requestStart ).Seconds() > m_server.GetHeaderDeadline().Seconds() ) {
                    late = true;
                    break;
                }
            }
            try {
                m_request.Read( rest.Aft() );
            } catch ( HTTPParseError const& e ) {
                refusal = e.Status();
                why = e.what();
                break;
            } catch ( ... ) {
                refusal = HTTP::BadRequest;
                why = WhatOfCaughtException();
                break;
            }
            rest.Advance( m_request.GetConsumedCount() );
            if ( m_request.m_state != HTTPParser::ReadComplete ) {
                break;
            }
            complete.push_back( std::move( m_request ) );
            m_request = FreshRequest();
            m_requestStarted = false;
        }
        state = m_request.GetStateString();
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
    }
    Reset();
    if ( wasAttached ) {
        m_server.ConnectionEnded();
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
    bool const added = m_server.AddJob(
        [this] { RunRequest(); }, [this]( std::string const& reason ) { FailRequest( reason ); } );
    if ( !added ) {
        --m_jobCount;
        m_queuedRequests.pop_back();
    }
    return added;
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
