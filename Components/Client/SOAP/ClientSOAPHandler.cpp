// ClientSOAPHandler.cpp - one connection of the local API endpoint.

#include "Client/SOAP/ClientSOAPHandler.h"

#include "Client/SOAP/ClientSOAPRequest.h"
#include "Client/SOAP/ClientSOAPServer.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Network/MessageEndpoint.h"
#include "Network/SSLPipe.h"
#include "Runtime/ThreadModel.h"

#define SOAP_HANDLER_LOG( level, tag, endpoint, ... )                                     \
    KORVEL_LOG( level, "ClientSOAPHandler: " tag ": msgEndpointPtr=="                     \
                           << static_cast<void const*>( endpoint ) << __VA_ARGS__ << std::endl )

namespace {

bool IsBlank( char c ) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The plain stream of one connection: hands the handler every delivery until the handler has
// finished with the connection, and never after, since the handler may by then serve another.
class ConnectionStream : public StreamPump::Stream {
public:
    explicit ConnectionStream( ClientSOAPHandler& handler ) : m_handler( handler ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        if ( !m_finished ) {
            m_finished = m_handler.HandleRequest( data, endpoint, stop );
        }
        return m_finished ? 1 : 0;
    }

    bool Finished() const { return m_finished; }

private:
    ClientSOAPHandler& m_handler;
    bool m_finished = false;
};

// The same behind the connection's TLS pipe: once the handler is done and the pipe has sent its
// close notify, the pump ends the connection.
class TLSConnectionStream : public StreamPump::Stream {
public:
    TLSConnectionStream( ClientSOAPHandler& handler,
                         Clock& clock,
                         ThreadModel& threadModel,
                         std::shared_ptr<SSLContext> context )
        : m_clear( std::make_shared<ConnectionStream>( handler ) ),
          m_pipe( clock, threadModel, m_clear, std::move( context ) ) {}

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override {
        int const result = m_pipe.Receive( data, endpoint, stop );
        return result != 0 || m_clear->Finished() ? 1 : 0;
    }

private:
    std::shared_ptr<ConnectionStream> m_clear;
    SSLPipeStream m_pipe;
};

}  // namespace

ClientSOAPHandler::ClientSOAPHandler( ThreadModel& threadModel, ClientSOAPServer& server )
    : m_mutex( threadModel.NewMutex( false ) ), m_threadModel( threadModel ), m_server( &server ) {}

ClientSOAPHandler::~ClientSOAPHandler() = default;

std::shared_ptr<StreamPump::Stream> ClientSOAPHandler::NewConnectionStream(
    Clock& clock,
    std::shared_ptr<SSLContext> context ) {
    if ( context ) {
        return std::make_shared<TLSConnectionStream>( *this, clock, m_threadModel,
                                                      std::move( context ) );
    }
    return std::make_shared<ConnectionStream>( *this );
}

bool ClientSOAPHandler::HandleRequest( Range<std::uint8_t const*> data,
                                       MessageEndpoint& endpoint,
                                       StopInterface* stop ) {
    SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint, " data.size==" << data.size() );
    IncrementPendingCount();
    bool result = false;
    try {
        bool done;
        if ( data.empty() ) {
            SOAP_HANDLER_LOG( 50, "DoHandleRequest", &endpoint,
                              " empty buffer => connection closed" );
            done = true;
        } else {
            done = DoHandleRequest2( std::string( data.begin(), data.end() ), endpoint, stop );
        }
        if ( done ) {
            SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint, " shutting down" );
            Finish( &endpoint );
            result = true;
        }
    } catch ( ... ) {
        SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint,
                          " CAUGHT EXCEPTION " << WhatOfCaughtException() );
        if ( DecrementPendingCount() == 0 && GetDeleteSelfFlag() ) {
            SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint, " DELETE THIS, RETURN TRUE" );
            delete this;
            return true;
        }
        SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint, " rethrow" );
        throw;
    }
    if ( DecrementPendingCount() == 0 && GetDeleteSelfFlag() ) {
        SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint, " delete self, return true" );
        delete this;
        return true;
    }
    SOAP_HANDLER_LOG( 90, "HandleRequest", &endpoint,
                      " retval==" << ( result ? "true" : "false" ) );
    return result;
}

bool ClientSOAPHandler::DoHandleRequest2( std::string const& piece,
                                          MessageEndpoint& endpoint,
                                          StopInterface* ) {
    SOAP_HANDLER_LOG( 90, "DoHandleRequest2", &endpoint,
                      " str==" << MaskSessionToken( piece, m_server->GetSessionToken() ) );
    m_request += piece;
    if ( m_request.size() > FIRST_LINE_LIMIT && !IsFirstLineValid() ) {
        Refuse( "first line exceeded 10K limit", endpoint );
        return true;
    }
    bool const complete = IsRequestComplete();
    if ( m_bodyTooLarge ) {
        KORVEL_LOG( 0, "ClientSOAPHandler: 400 Bad Request: declared body exceeds "
                           << m_server->GetMaxBodyBytes() << " bytes" << std::endl );
        DoSend( endpoint, REFUSAL );
        return true;
    }
    if ( !complete ) {
        if ( m_header.empty() && m_request.size() > HEADER_LIMIT ) {
            Refuse( "request exceeded 20K limit", endpoint );
            return true;
        }
        SOAP_HANDLER_LOG( 90, "DoHandleRequest2", &endpoint, " request not complete" );
        return false;
    }
    if ( !IsFirstLineValid() ) {
        Refuse( "first line is not valid", endpoint );
        return true;
    }
    if ( !HasWhitelistedHostHeader() ) {
        Refuse( "host header is not whitelisted", endpoint );
        return true;
    }
    if ( m_server->GetRejectOriginHeader() && HasOriginHeader( m_header ) ) {
        Refuse( "an \"Origin\" header was received", endpoint );
        return true;
    }
    SOAP_HANDLER_LOG( 80, "DoHandleRequest2", &endpoint, " Calling ProcessClientSOAPRequest" );
    DoSend( endpoint, ProcessClientSOAPRequest( *m_server, m_request.substr( m_header.size() ) ) );
    SOAP_HANDLER_LOG( 80, "DoHandleRequest2", &endpoint,
                      " Returned from ProcessClientSOAPRequest" );
    return true;
}

void ClientSOAPHandler::Refuse( char const* reason, MessageEndpoint& endpoint ) {
    KORVEL_LOG( 0, "ClientSOAPHandler: 400 Bad Request: " << reason << std::endl );
    DoSend( endpoint, REFUSAL );
}

bool ClientSOAPHandler::IsRequestComplete() {
    if ( m_header.empty() ) {
        std::size_t end = m_request.find( "\r\n\r\n" );
        if ( end != std::string::npos ) {
            end += 4;
        } else {
            end = m_request.find( "\n\n" );
            if ( end == std::string::npos ) {
                return false;
            }
            end += 2;
        }
        m_header = ToLowerASCIICopy( m_request.substr( 0, end ) );
        static std::string const field = "\ncontent-length:";
        std::size_t const at = m_header.find( field );
        if ( at == std::string::npos ) {
            m_expectedLength = m_request.size();
        } else {
            // Checked against the limit as it is read, so it never wraps nor is summed with
            // the header's length while too large.
            std::uint64_t value = 0;
            for ( std::size_t i = at + field.size(); i < m_header.size(); ++i ) {
                char const c = m_header[i];
                if ( value == 0 && IsBlank( c ) ) {
                    continue;
                }
                if ( c < '0' || c > '9' ) {
                    break;
                }
                value = value * 10 + static_cast<unsigned>( c - '0' );
                if ( value > m_server->GetMaxBodyBytes() ) {
                    m_bodyTooLarge = true;
                    return false;
                }
            }
            m_expectedLength = m_header.size() + value;
        }
    }
    return !m_bodyTooLarge && m_request.size() >= m_expectedLength;
}

bool ClientSOAPHandler::IsFirstLineValid() {
    if ( m_firstLine.empty() ) {
        std::size_t const end = m_request.find( '\n' );
        if ( end == std::string::npos ) {
            return false;
        }
        m_firstLine = m_request.substr( 0, end );
        if ( !m_firstLine.empty() && m_firstLine.back() == '\r' ) {
            m_firstLine.pop_back();
        }
    }
    return m_firstLine.compare( 0, 5, "POST " ) == 0;
}

std::optional<std::string> ClientSOAPHandler::GetHostHeader( std::string const& header ) {
    std::string const lower = ToLowerASCIICopy( header );
    static std::string const field = "\nhost:";
    std::size_t const at = lower.find( field );
    if ( at == std::string::npos ) {
        return std::nullopt;
    }
    std::size_t const start = at + field.size();
    std::size_t const end = lower.find( '\n', start );
    return TrimWhiteSpace(
        lower.substr( start, end == std::string::npos ? std::string::npos : end - start ) );
}

bool ClientSOAPHandler::HasOriginHeader( std::string const& header ) {
    return ToLowerASCIICopy( header ).find( "\norigin:" ) != std::string::npos;
}

bool ClientSOAPHandler::HasWhitelistedHostHeader() {
    std::optional<std::string> const host = GetHostHeader( m_header );
    if ( !host || host->empty() ) {
        return true;
    }
    bool const whitelisted = m_server->IsWhitelistedHostHeader( *host );
    if ( !whitelisted ) {
        KORVEL_LOG( 0, "SOAP host header is not whitelisted: " << *host << std::endl );
    }
    return whitelisted;
}

void ClientSOAPHandler::DoSend( MessageEndpoint& endpoint, std::string const& bytes ) {
    SOAP_HANDLER_LOG( 90, "DoSend", &endpoint, " datasize==" << bytes.size() );
    endpoint.Send( AsOctets( bytes ) );
}

void ClientSOAPHandler::DoShutdown( MessageEndpoint& endpoint ) {
    // Over TLS the pipe sends its close notify first and the pump then closes the socket.
    if ( endpoint.IsUsingTLS() ) {
        return;
    }
    try {
        endpoint.Shutdown();
    } catch ( ... ) {
    }
}

void ClientSOAPHandler::Finish( MessageEndpoint* endpoint ) {
    if ( endpoint != nullptr ) {
        DoShutdown( *endpoint );
    }
    std::string().swap( m_request );  // a pooled handler keeps no large buffer
    m_header.clear();
    m_firstLine.clear();
    m_expectedLength = 0;
    m_bodyTooLarge = false;
    SOAP_HANDLER_LOG( 90, "HandleRequest", endpoint, " Setting RRADY flag" );
    MutexLock const lock = LockMutex( *m_mutex );
    m_ready = true;
}

bool ClientSOAPHandler::TakeIfReady() {
    MutexLock const lock = LockMutex( *m_mutex );
    bool const was = m_ready;
    m_ready = false;
    return was;
}

bool ClientSOAPHandler::IsReady() {
    MutexLock const lock = LockMutex( *m_mutex );
    return m_ready;
}
