// SOAPHandler.cpp - receiving, queueing and running one connection's requests, readiness and
// the reset between connections.

#include "SOAP/Server/SOAPHandler.h"

#include <utility>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "HTTP/HTTPRequest.h"
#include "HTTP/HTTPResponse.h"
#include "Network/MessageEndpoint.h"
#include "Network/SSLPipe.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Clock.h"
#include "Runtime/RandomString.h"
#include "Runtime/ThreadModel.h"
#include "Runtime/Timer.h"
#include "SOAP/Server/SOAPServer.h"
#include "SOAP/Server/SOAPSettings.h"

SOAPHandler::SOAPHandler( Clock& clock,
                          ThreadModel& threadModel,
                          SOAPServer& server,
                          std::shared_ptr<SSLContext> sslContext,
                          std::shared_ptr<SSLContext> clientAuthSSLContext )
    : m_server( server ),
      m_threadModel( threadModel ),
      m_clock( clock ),
      m_uidLock( threadModel.NewReadWriteLock() ),
      m_sslContext( std::move( sslContext ) ),
      m_clientAuthSSLContext( std::move( clientAuthSSLContext ) ),
      m_mutex( threadModel.NewMutex( false ) ) {
    m_request = FreshRequest();
    {
        MutexLock const lock = LockMutex( *m_mutex );
        MakeStreams();
    }
    SetUseNTLM( GetSOAPUseNTLM( m_server.GetSettingsCache() ) );
    m_useBasicAuth.exchange( GetSOAPUseBasicAuth( m_server.GetSettingsCache() ) ? 1 : 0 );
    KORVEL_LOG(
        90, ( m_useNTLM.load() != 0 ? "SOAPHandler using NTLM." : "SOAPHandler not using NTLM." ) );
    KORVEL_LOG( 90, ( m_useBasicAuth.load() != 0 ? "SOAPHandler using Basic Auth."
                                                 : "SOAPHandler not using Basic Auth." ) );
}

SOAPHandler::~SOAPHandler() {
    // No late block of a connection reaches the handler once its stream is detached.
    m_detachableStream.reset();
}

void SOAPHandler::MakeStreams() {
    m_detachableStream = std::make_unique<AutoSafeDetachableStream>(
        static_cast<StreamPump::Stream&>( *this ), m_threadModel );
    m_sslPipe.reset();
    m_sslPipeClientAuth.reset();
    if ( m_sslContext ) {
        m_sslPipe = std::make_shared<SSLPipeStream>(
            m_clock, m_threadModel, m_detachableStream->GetStream(), m_sslContext );
    }
    if ( m_clientAuthSSLContext ) {
        m_sslPipeClientAuth = std::make_shared<SSLPipeStream>(
            m_clock, m_threadModel, m_detachableStream->GetStream(), m_clientAuthSSLContext );
    }
}

std::shared_ptr<HTTPRequest> SOAPHandler::FreshRequest() const {
    auto request = std::make_shared<HTTPRequest>();
    request->SetMaxBodySize( GetMaxSOAPRequestBodySize( m_server.GetSettingsCache() ) );
    // The handler applies its own limits to the request line and the head; the parser's line
    // bound must not cut in first.
    request->SetMaxLineSize( kMaxIncompleteRequestSize );
    return request;
}

bool SOAPHandler::IsStopped() const {
    return m_stopped.load() != 0 || m_server.IsStopped();
}

void SOAPHandler::GenerateUID() {
    std::string uid = RandomString( 8 );
    WriteLock const lock = LockForWriting( *m_uidLock );
    m_uid = std::move( uid );
}

std::string SOAPHandler::GetUID() const {
    ReadLock const lock = LockForReading( *m_uidLock );
    return m_uid;
}

void SOAPHandler::ClearUID() {
    WriteLock const lock = LockForWriting( *m_uidLock );
    m_uid.clear();
}

void SOAPHandler::SetUseNTLM( bool use ) {
    m_useNTLM.exchange( use && !m_server.GetAuthenticator().UsingAuthPlugin() ? 1 : 0 );
}

std::shared_ptr<StreamPump::Stream> SOAPHandler::NewSSLStream( bool clientAuth ) {
    m_usingClientAuth.exchange( clientAuth ? 1 : 0 );
    MutexLock const lock = LockMutex( *m_mutex );
    if ( clientAuth ) {
        KORVEL_ASSERT( m_sslPipeClientAuth );
        return m_sslPipeClientAuth;
    }
    if ( m_sslPipe ) {
        return m_sslPipe;
    }
    return m_detachableStream->GetStream();
}

void SOAPHandler::SetupPumpConfig( std::shared_ptr<StreamPumpConfig> config,
                                   TimeDifference timeout ) {
    MutexLock const lock = LockMutex( *m_mutex );
    m_pumpConfig = std::make_shared<SOAPStreamPumpConfig>( std::move( config ) );
    m_inactivityTimeout = timeout;
}

unsigned SOAPHandler::GetOutstandingJobCount() const {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_outstandingJobs;
}

std::string SOAPHandler::RedactForLog( std::string const& text ) {
    struct {
        char const* pattern;
        char const* replacement;
    } const rules[] = {
        { "session:.*\n", "session:" },
        { "<session>.*</session>", "<session>...</session>" },
        { "<password>.*</password>", "<password>...</password>" },
        { "<ldap_password>.*</ldap_password>", "<ldap_password>...</ldap_password>" },
        { "password:[^\n]*\n", "password:...\n" },
        { "www-authenticate:[^\n]*\n", "www-authenticate:...\n" },
        { "authorization:[^\n]*\n", "authorization:...\n" },
    };

    std::string redacted = text;
    for ( auto const& rule : rules ) {
        // The dot also matches line ends.
        std::string pattern = rule.pattern;
        for ( std::size_t at = pattern.find( ".*" ); at != std::string::npos;
              at = pattern.find( ".*", at + 9 ) ) {
            pattern.replace( at, 2, "[\\s\\S]*" );
        }
        redacted = ReplaceRegEx( redacted, pattern, rule.replacement, true );
    }
    return RedactTokens( redacted );
}

std::string SOAPHandler::RedactTokens( std::string const& text ) {
    return ReplaceRegEx( text, "token=[^&\\s#]*", "token=<redacted>", true );
}

int SOAPHandler::Receive( Range<std::uint8_t const*> data,
                          MessageEndpoint& endpoint,
                          StopInterface* ) {
    if ( data.empty() ) {
        Reset();
        return 1;
    }
    if ( GetUID().empty() ) {
        GenerateUID();
    }
    std::string const uid = GetUID();
    // What follows a refused request is dropped until the connection's end arrives.
    if ( m_closing ) {
        return 0;
    }
    try {
        {
            MutexLock const lock = LockMutex( *m_mutex );
            m_lastActivityTime = m_clock.NowMonotonic();
            if ( !m_endpoint ) {
                m_endpoint = endpoint.GetSharedEndpoint();
            }
        }
        KORVEL_LOG( 90, "SOAPHandler: SOAPRequest[ "
                            << uid
                            << "]: " << RedactForLog( std::string( data.begin(), data.end() ) ) );
        // Bytes after a complete request begin the next one.
        SplitRange<std::uint8_t const*> rest( data );
        while ( !rest.Aft().empty() ) {
            if ( !m_request ) {
                m_request = FreshRequest();
                m_requestBytes = 0;
            }
            if ( m_requestBytes == 0 ) {
                // The body limit in force when a request begins.
                m_request->SetMaxBodySize(
                    GetMaxSOAPRequestBodySize( m_server.GetSettingsCache() ) );
            }
            std::size_t const offered = rest.Aft().size();
            try {
                m_request->Read( rest.Aft() );
            } catch ( HTTPParseError const& e ) {
                m_requestBytes += offered;
                if ( !CheckIncompleteRequest( endpoint, uid ) ) {
                    RefuseRequest( endpoint, uid, e.Status(), e.what(),
                                   HTTP::GetStatusString( e.Status() ) );
                }
                return 0;
            }
            std::size_t const consumed = m_request->GetConsumedCount();
            m_requestBytes += consumed;
            rest.Advance( consumed );
            if ( m_request->m_state != HTTPParser::ReadComplete ) {
                if ( CheckIncompleteRequest( endpoint, uid ) ) {
                    return 0;
                }
                KORVEL_LOG( 90, "SOAPHandler[" << uid << "]:: DoHandleRequest2: "
                                               << " msgEndpointPtr==" << &endpoint
                                               << " request not complete" );
                break;
            }
            std::shared_ptr<HTTPRequest> complete = std::exchange( m_request, FreshRequest() );
            m_requestBytes = 0;
            {
                MutexLock const lock = LockMutex( *m_mutex );
                if ( m_pendingRequests.size() >= kMaxPendingRequests ) {
                    KORVEL_LOG( 0, "SOAPHandler[" << uid << "]: more than " << kMaxPendingRequests
                                                  << " requests queued on the connection; "
                                                     "closing it." );
                    m_closing = true;
                    return 1;
                }
            }
            QueueRequest( std::move( complete ), endpoint, uid );
        }
    } catch ( ... ) {
        KORVEL_LOG( 70, "SOAPHandler[" << uid << "]: HandleRequest: "
                                       << " msgEndpointPtr==" << &endpoint
                                       << " caught exception: " << WhatOfCaughtException() );
        throw;
    }
    return 0;
}

bool SOAPHandler::CheckIncompleteRequest( MessageEndpoint& endpoint, std::string const& uid ) {
    HTTPParser::ReadState const state = m_request->m_state;
    bool const inHead =
        state == HTTPParser::ReadingRequestLine || state == HTTPParser::ReadingHeaders;
    if ( inHead && m_requestBytes > kMaxIncompleteRequestSize ) {
        RefuseRequest( endpoint, uid, HTTP::BadRequest,
                       "400 Bad Request: request exceeded 20K limit",
                       "Request exceeded 20K limit." );
        return true;
    }
    if ( state == HTTPParser::ReadingRequestLine && m_requestBytes > kMaxRequestLineSize ) {
        RefuseRequest( endpoint, uid, HTTP::BadRequest,
                       "400 Bad Request: first line exceeded 10K limit",
                       "First line exceeded 10K limit" );
        return true;
    }
    return false;
}

// The request under way cannot be read on: answering it and going on would let a client send
// any amount before it authenticates, so the connection ends. It ends after the answer has left
// (ending it at once would drop the answer, and closing with unread input would reset it).
void SOAPHandler::RefuseRequest( MessageEndpoint& endpoint,
                                 std::string const& uid,
                                 int status,
                                 std::string const& logText,
                                 std::string const& body ) {
    KORVEL_LOG( 0, "SOAPHandler[" << uid << "]:: " << logText );
    HTTPResponse response( static_cast<HTTP::StatusCode>( status ), body );
    response.m_headers.SetHeader( HTTPHeaders::Connection, "close" );
    m_closing = true;
    try {
        DoSend( endpoint, response, *this );
        endpoint.Shutdown();
    } catch ( ... ) {
        KORVEL_LOG( 40,
                    "SOAPHandler[" << uid << "]: could not answer: " << WhatOfCaughtException() );
    }
}

void SOAPHandler::QueueRequest( std::shared_ptr<HTTPRequest> request,
                                MessageEndpoint& endpoint,
                                std::string const& uid ) {
    std::string const url = request->GetURL();
    MutexLock lock = LockMutex( *m_mutex );
    m_pendingRequests.push_back( std::move( request ) );
    if ( m_pendingRequests.size() > 1 ) {
        KORVEL_LOG( 80, "SOAPHandler["
                            << uid << "]: SOAPRequest already pending, not adding another job." );
        return;
    }
    KORVEL_LOG( 80, "New SOAPRequest being added to job queue." );
    std::uint64_t const generation = m_generation;
    ++m_outstandingJobs;
    bool const added = m_server.AddJob( [this, generation] { RunSOAPRequest( generation ); },
                                        [this, generation]( std::string const& reason ) {
                                            FailSOAPRequest( generation, reason );
                                        } );
    if ( added ) {
        return;
    }
    if ( url == "/info" || url == "/info.json" ) {
        lock.Reset();
        KORVEL_LOG(
            80, "SOAPHandler[" << uid << "]: Running info page SOAP request outside of queue." );
        RunSOAPRequest( generation );
        return;
    }
    --m_outstandingJobs;
    unsigned const jobs = m_server.GetCurrentJobCount();
    std::string body;
    if ( m_server.IsLoaded() && m_server.IsJobQueueRunning() ) {
        KORVEL_LOG( 0, "SOAPHandler["
                           << uid
                           << "]: 503 Service Unavailable: Server is busy.  Job couldn't be added "
                              "to queue. Current jobs: "
                           << jobs );
        body = "Service unavailable.  Server is busy handling requests. Current request count: " +
               std::to_string( jobs );
    } else {
        body = "Service unavailable.  Server is starting.";
    }
    HTTPResponse busy( HTTP::ServiceUnavailable, body );
    try {
        DoSend( endpoint, busy, *this );
    } catch ( ... ) {
        m_pendingRequests.pop_front();
        throw;
    }
    m_pendingRequests.pop_front();
}

void SOAPHandler::RunSOAPRequest( std::uint64_t generation ) {
    bool failed = false;
    bool current = true;
    for ( ;; ) {
        std::string const uid = GetUID();
        if ( m_stopped.load() == 0 && !failed ) {
            Timer timer;
            timer.Start( m_clock );
            KORVEL_LOG( 90, "SOAPHandler[" << uid << "]: RunSOAPRequest start." );
            try {
                DoHandleRequest( generation );
                KORVEL_LOG( 70, "SOAPHandler[" << uid
                                               << "]: RunSOAPRequest done. Request Duration: "
                                               << timer.RunningTime( m_clock ).Seconds() / 0.001 );
            } catch ( ... ) {
                KORVEL_LOG( 10, "SOAPHandler[" << uid << "]: RunSOAPRequest failed: "
                                               << WhatOfCaughtException() );
                failed = true;
            }
        }
        if ( !NextRequest( generation, current ) ) {
            break;
        }
    }
    EndJob( current );
}

void SOAPHandler::FailSOAPRequest( std::uint64_t generation, std::string const& reason ) {
    bool current = true;
    for ( ;; ) {
        if ( m_stopped.load() == 0 ) {
            try {
                std::shared_ptr<MessageEndpoint> endpoint;
                {
                    MutexLock const lock = LockMutex( *m_mutex );
                    endpoint = m_endpoint;
                }
                KORVEL_ASSERT( endpoint );
                KORVEL_LOG( 0, "SOAPHandler: 503 Service Unavailable: " << reason );
                HTTPResponse response( HTTP::ServiceUnavailable,
                                       "Service unavailable.  " + reason );
                DoSend( *endpoint, response, *this );
            } catch ( ... ) {
                KORVEL_LOG( 10,
                            "SOAPHandler: FailSOAPRequest failed: " << WhatOfCaughtException() );
            }
        }
        if ( !NextRequest( generation, current ) ) {
            break;
        }
    }
    EndJob( current );
}

// Removes the request just handled and tells whether another waits. The decision is taken
// under the mutex on the queue as it is then; a reclaimed handler may serve another connection
// by now, and its queue is not this job's.
bool SOAPHandler::NextRequest( std::uint64_t generation, bool& current ) {
    MutexLock const lock = LockMutex( *m_mutex );
    current = generation == m_generation;
    if ( !current || m_pendingRequests.empty() ) {
        return false;
    }
    m_pendingRequests.pop_front();
    return !m_pendingRequests.empty();
}

// A connection that ended while the job ran is reset by the job.
void SOAPHandler::EndJob( bool current ) {
    bool stopped = false;
    {
        MutexLock const lock = LockMutex( *m_mutex );
        --m_outstandingJobs;
        stopped = current && m_stopped.load() != 0;
    }
    if ( stopped ) {
        try {
            Reset();
        } catch ( ... ) {
        }
    }
}

bool SOAPHandler::Reset() {
    // The old stream is destroyed once the mutex is released: detaching it waits for a Receive
    // in progress, which may be waiting for the mutex.
    std::unique_ptr<AutoSafeDetachableStream> old;
    MutexLock lock = LockMutex( *m_mutex );
    m_pumpConfig.reset();
    if ( !m_pendingRequests.empty() ) {
        m_stopTime = m_clock.NowMonotonic();
        m_stopped.exchange( 1 );
        return false;
    }
    ++m_generation;
    m_pendingRequests = std::deque<std::shared_ptr<HTTPRequest>>();
    m_clientCertVerified.exchange( 0 );
    m_request = FreshRequest();
    m_requestBytes = 0;
    m_closing = false;
    m_stopped.exchange( 0 );
    SetUseNTLM( GetSOAPUseNTLM( m_server.GetSettingsCache() ) );
    old = std::move( m_detachableStream );
    MakeStreams();
    m_endpoint.reset();
    m_stopTime = MonotonicTime();
    m_lastActivityTime = MonotonicTime();
    SetReadyFlag();
    lock.Reset();
    ClearUID();
    return true;
}

bool SOAPHandler::IsReady( TimeDifference timeout ) {
    {
        MutexLock const lock = LockMutex( *m_mutex );
        // A job still running, of this connection or of one reclaimed before, keeps the handler.
        if ( m_outstandingJobs != 0 && ( m_ready.load() != 0 || m_pendingRequests.empty() ) ) {
            return false;
        }
    }
    if ( m_ready.load() != 0 ) {
        return true;
    }
    MutexLock lock = LockMutex( *m_mutex );
    if ( m_pendingRequests.empty() && m_stopped.load() != 0 ) {
        lock.Reset();
        return Reset();
    }
    MonotonicTime const now = m_clock.NowMonotonic();
    if ( m_stopTime.Seconds() != 0 && ( now - m_stopTime ).Seconds() > timeout.Seconds() ) {
        m_pendingRequests.clear();
        bool const jobRunning = m_outstandingJobs != 0;
        lock.Reset();
        bool const reset = Reset();
        return reset && !jobRunning;
    }
    if ( m_lastActivityTime.Seconds() == 0 ) {
        m_lastActivityTime = now;
        return false;
    }
    MonotonicTime const last = m_lastActivityTime;
    lock.Reset();
    if ( ( now - last ).Seconds() > timeout.Seconds() ) {
        return Reset();
    }
    return false;
}

void SOAPHandler::DoSend( MessageEndpoint& endpoint,
                          Range<std::uint8_t const*> data,
                          StopInterface& ) {
    KORVEL_LOG( 90, "SOAPHandler: DoSend: "
                        << " msgEndpointPtr==" << &endpoint << " datasize==" << data.size() );
    endpoint.Send( data );
}

void SOAPHandler::SendData( MessageEndpoint& endpoint,
                            Range<std::uint8_t const*> data,
                            StopInterface& stop ) {
    if ( !data.empty() ) {
        DoSend( endpoint, data, stop );
    }
}

void SOAPHandler::DoSend( MessageEndpoint& endpoint, HTTPResponse& response, StopInterface& ) {
    response.StreamResponse( endpoint );
}

void SOAPHandler::AddNoCacheHeaders( HTTPHeaders& headers ) {
    headers.AddHeader( "cache-control", "private, max-age=0, no-cache, no-store, must-revalidate" );
    headers.AddHeader( "pragma", "no-cache" );
}
