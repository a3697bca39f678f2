// WireMessages.cpp - the protocol-buffer wire-message protocol.

#include "Network/WireMessages.h"

#include <google/protobuf/io/coded_stream.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Network/MessageEndpoint.h"
#include "Protobuf/WireMessage.pb.h"
#include "Runtime/StopInterface.h"
#include "Runtime/ThreadModel.h"

namespace {

constexpr std::uint8_t IDENTIFIER[2] = { 0xFF, 0xFB };

class NeverStopped : public StopInterface {
public:
    bool IsStopped() const override { return false; }
};

}  // namespace

// ---- WireMessageParser

WireMessageParser::WireMessageParser() = default;

WireMessageParser::~WireMessageParser() = default;

Potential<unsigned> WireMessageParser::MessageSize() const {
    if ( !m_sizeRead ) {
        return Potential<unsigned>();
    }
    return Potential<unsigned>( m_messageSize );
}

Range<std::uint8_t const*> WireMessageParser::Stream( Range<std::uint8_t const*> data ) {
    if ( m_finished ) {
        return data;
    }
    if ( !m_sizeRead ) {
        data = ReadMessageSize( data );
        if ( !m_sizeRead ) {
            return data;
        }
        m_buffer.resize( m_messageSize );
        m_bufferFill = 0;
    }
    Range<std::uint8_t const*> const rest = ReadMessage( data );
    KORVEL_LOG( 90, "WireMessageParser::Stream: returning data with size = " << rest.size() );
    return rest;
}

Range<std::uint8_t const*> WireMessageParser::ReadMessageSize( Range<std::uint8_t const*> data ) {
    if ( m_sizeRead ) {
        KORVEL_LOG( 90, "WireMessageParser::ReadMessageSize: already read message size" );
        return data;
    }
    std::uint8_t const* p = data.begin();
    for ( ;; ) {
        if ( p == data.end() ) {
            return Range<std::uint8_t const*>( p, p );
        }
        std::uint8_t const byte = *p++;
        m_sizeBuffer[m_sizeFill++] = byte;
        if ( ( byte & 0x80 ) == 0 ) {
            break;
        }
        // A varint32 ends by its fifth byte.
        if ( m_sizeFill == m_sizeBuffer.size() ) {
            KORVEL_LOG( 90, "WireMessageParser::ReadMessageSize: message size buffer is full" );
            throw MessageSizeTooLarge();
        }
    }
    std::uint64_t value = 0;
    for ( unsigned i = 0; i < m_sizeFill; ++i ) {
        value |= std::uint64_t( m_sizeBuffer[i] & 0x7F ) << ( 7 * i );
    }
    if ( value > std::uint64_t( std::numeric_limits<std::int32_t>::max() ) ) {
        KORVEL_LOG( 90, "WireMessageParser::ReadMessageSize: message size failed to parse" );
        throw MessageSizeInvalid();
    }
    KORVEL_LOG( 90,
                "WireMessageParser::ReadMessageSize: finished reading message size: " << value );
    if ( value == 0 ) {
        KORVEL_LOG( 90, "WireMessageParser::ReadMessageSize: invalid message size" );
        throw MessageSizeInvalid();
    }
    if ( value > MaxMessageSize() ) {
        KORVEL_LOG( 90,
                    "WireMessageParser::ReadMessageSize: message size exceeeds maximum allowable" );
        throw MessageSizeTooLarge();
    }
    KORVEL_LOG( 90, "WireMessageParser::ReadMessageSize: accepted message size of " << value );
    m_messageSize = std::uint32_t( value );
    m_sizeRead = true;
    return Range<std::uint8_t const*>( p, data.end() );
}

Range<std::uint8_t const*> WireMessageParser::ReadMessage( Range<std::uint8_t const*> data ) {
    KORVEL_ASSERT( m_buffer.size() > 0 );
    std::size_t const count = std::min<std::size_t>( m_buffer.size() - m_bufferFill, data.size() );
    if ( count > 0 ) {
        std::memcpy( m_buffer.data() + m_bufferFill, data.begin(), count );
    }
    m_bufferFill += count;
    Range<std::uint8_t const*> const rest( data.begin() + count, data.end() );
    if ( m_bufferFill < m_buffer.size() ) {
        KORVEL_LOG( 90, "WireMessageParser::ReadMessage: buffer underrun, remaining size "
                            << ( m_buffer.size() - m_bufferFill ) );
        return rest;
    }
    Owned<WireMessage*> message( new WireMessage );
    if ( !message->ParseFromArray( m_buffer.data(), int( m_buffer.size() ) ) ) {
        throw MessageParseError();
    }
    m_finished = true;
    KORVEL_LOG( 90, "WireMessageParser::ReadMessage: finished decoding WireMessage of type "
                        << int( message->msg_case() ) );
    m_message = std::move( message );
    // The body is decoded; its bytes need not stay.
    std::vector<std::uint8_t>().swap( m_buffer );
    return rest;
}

Owned<WireMessage*> WireMessageParser::TakeWireMessage() {
    if ( m_taken ) {
        throw MessageAlreadyAcquired();
    }
    if ( !m_finished ) {
        throw MessageNotReady();
    }
    m_taken = true;
    return std::move( m_message );
}

// ---- WireMessageDemultiplexer

WireMessageDemultiplexer::WireMessageDemultiplexer(
    std::shared_ptr<WireMessageHandlerTable const> handlers )
    : m_handlers( std::move( handlers ) ) {}

WireMessageDemultiplexer::~WireMessageDemultiplexer() = default;

int WireMessageDemultiplexer::Receive( Range<std::uint8_t const*> data,
                                       MessageEndpoint& endpoint,
                                       StopInterface* stop ) {
    KORVEL_LOG( 90, "WireMessageDemultiplexer::Receive: data.size() = " << data.size() );
    if ( data.empty() ) {
        KORVEL_LOG( 90, "WireMessageDemultiplexer: empty stream input" );
        return 1;
    }
    if ( !m_identifierRead ) {
        try {
            data = ReadProtocolIdentifierBytes( data );
        } catch ( InvalidProtocolIdentifier const& ) {
            KORVEL_LOG( 90,
                        "WireMessageDemultiplexer::Receive: Invalid protocol identifier bytes" );
            return 1;
        }
        if ( !m_identifierRead ) {
            return 0;
        }
    }
    NeverStopped neverStopped;
    StopInterface& stopping = stop != nullptr ? *stop : neverStopped;
    WireMessageEndpoint reply( *this, endpoint );
    while ( !data.empty() ) {
        if ( !m_parser ) {
            KORVEL_LOG( 90, "WireMessageDemultiplexer::Receive: new WireMessageParser" );
            m_parser = std::make_unique<WireMessageParser>();
        }
        try {
            data = m_parser->Stream( data );
        } catch ( std::exception const& e ) {
            KORVEL_LOG( 90, "WireMessageDemultiplexer::Receive: caught exception: " << e.what() );
            return 1;
        }
        if ( !m_parser->IsFinished() ) {
            return 0;
        }
        Owned<WireMessage*> message = m_parser->TakeWireMessage();
        m_parser.reset();
        if ( Dispatch( std::move( message ), reply, stopping ) ) {
            return 1;
        }
    }
    return 0;
}

Range<std::uint8_t const*> WireMessageDemultiplexer::EnqueueProtocolIdentifierBytes(
    Range<std::uint8_t const*> data ) {
    std::uint8_t const* p = data.begin();
    while ( m_identifierFill < m_identifier.size() && p != data.end() ) {
        m_identifier[m_identifierFill++] = *p++;
    }
    return Range<std::uint8_t const*>( p, data.end() );
}

Range<std::uint8_t const*> WireMessageDemultiplexer::ReadProtocolIdentifierBytes(
    Range<std::uint8_t const*> data ) {
    KORVEL_LOG( 90, "WireMessageDemultiplexer: reading protocol identifier bytes" );
    Range<std::uint8_t const*> const rest = EnqueueProtocolIdentifierBytes( data );
    if ( m_identifierFill < m_identifier.size() ) {
        KORVEL_LOG( 90, "WireMessageDemultiplexer: insufficient bytes" );
        return rest;
    }
    if ( m_identifier[0] != IDENTIFIER[0] || m_identifier[1] != IDENTIFIER[1] ) {
        KORVEL_LOG( 90, "WireMessageDemultiplexer: invalid protocol identifier" );
        throw InvalidProtocolIdentifier();
    }
    KORVEL_LOG( 90, "WireMessageDemultiplexer: finished reading protocol identifier" );
    m_identifierRead = true;
    return rest;
}

bool WireMessageDemultiplexer::Dispatch( Owned<WireMessage*> message,
                                         WireMessageEndpoint& reply,
                                         StopInterface& stop ) {
    int const msgCase = int( message->msg_case() );
    auto const found = m_handlers->find( msgCase );
    if ( found == m_handlers->end() ) {
        KORVEL_LOG(
            90, "WireMessageDemultiplexer::Dispatch: no registered handler for type " << msgCase );
        return false;
    }
    KORVEL_LOG(
        90, "WireMessageDemultiplexer::Dispatch: found registered handler for type " << msgCase );
    if ( !found->second ) {
        throw InvalidHandler();
    }
    return found->second->Handle( std::move( message ), reply, stop );
}

void WireMessageDemultiplexer::MaybeWriteProtocolIdentifier( MessageEndpoint& endpoint ) {
    if ( !m_identifierToSend ) {
        return;
    }
    KORVEL_LOG( 90, "WireMessageDemultiplexer::Send (" << static_cast<void const*>( this )
                                                       << "): Sending protocol identifier" );
    endpoint.Send( Range<std::uint8_t const*>( IDENTIFIER, IDENTIFIER + 2 ) );
    m_identifierToSend = false;
}

// ---- WireMessageEndpoint

WireMessageEndpoint::WireMessageEndpoint( WireMessageDemultiplexer& demultiplexer,
                                          MessageEndpoint& endpoint )
    : m_demultiplexer( demultiplexer ), m_endpoint( endpoint ) {}

void WireMessageEndpoint::SendMessage( WireMessage const& message ) {
    m_demultiplexer.MaybeWriteProtocolIdentifier( m_endpoint );
    std::size_t const size = message.ByteSizeLong();
    int const count = Narrow<int>( size + 5 );
    std::uint32_t const length = Narrow<std::uint32_t>( size );
    std::vector<std::uint8_t> buffer( static_cast<std::size_t>( count ) );
    std::uint8_t* const start = buffer.data();
    std::uint8_t* end =
        google::protobuf::io::CodedOutputStream::WriteVarint32ToArray( length, start );
    end = message.SerializeWithCachedSizesToArray( end );
    if ( end == nullptr || end > start + count ) {
        KORVEL_LOG( 90,
                    "WireMessageEndpoint::SendMessage: error serializing message, "
                    "CodedOutputStream error" );
        throw ErrorSerializingMessage();
    }
    std::size_t const written = std::size_t( end - start );
    KORVEL_LOG( 90, "WireMessageEndpoint::SendMessage (" << static_cast<void const*>( this )
                                                         << "): Sending " << written
                                                         << " bytes to msgEndpoint" );
    m_endpoint.Send( Range<std::uint8_t const*>( start, end ) );
}

// ---- WireMessageDescriptor

WireMessageDescriptor::WireMessageDescriptor( ThreadModel& threadModel,
                                              Clock const& clock,
                                              StopInterface const& stop )
    : m_threadModel( threadModel ),
      m_clock( clock ),
      m_stop( stop ),
      m_handlers( threadModel, std::make_shared<WireMessageHandlerTable const>() ) {}

WireMessageDescriptor::~WireMessageDescriptor() = default;

void WireMessageDescriptor::InstallHandlers( WireMessageHandlerTable const& handlers ) {
    auto table = std::make_shared<WireMessageHandlerTable const>( handlers );
    *m_handlers.Write() = std::move( table );
}

void WireMessageDescriptor::InstallHandler( int msgCase,
                                            std::shared_ptr<WireMessageHandler> handler ) {
    auto access = m_handlers.Write();
    // Demultiplexers already made keep the table they started with.
    auto table = std::make_shared<WireMessageHandlerTable>( **access );
    ( *table )[msgCase] = std::move( handler );
    *access = std::move( table );
}

bool WireMessageDescriptor::HeaderMatches( Range<std::uint8_t const*> data ) {
    return data.size() >= 2 && data[0] == IDENTIFIER[0] && data[1] == IDENTIFIER[1];
}

std::shared_ptr<StreamPump::Stream> WireMessageDescriptor::GetStream(
    std::shared_ptr<StreamPump::Stream> ) {
    std::shared_ptr<WireMessageHandlerTable const> table = *m_handlers.Read();
    return std::make_shared<WireMessageDemultiplexer>( std::move( table ) );
}
