// ExtensionBuffer.cpp - the extension boundary's carriers and error texts.

#include "Client/ExtensionBuffer.h"

#include <google/protobuf/message.h>

#include <cstdlib>
#include <exception>

namespace korvel::client_extensions::api {

namespace {

char const* const kCodeTexts[] = {
    "success",
    "unknown error caught",
    "unrecognized command",
    "unrecognized provider",
    "unrecognized extension",
    "invalid argument",
    "command or feature not implemented",
    "extension or provider has been stopped",
};

void FreeBytes( void* data ) {
    std::free( data );
}

}  // namespace

Error::Error( int code ) : Error( code, std::string() ) {}

Error::Error( int code, std::string const& detail )
    : std::runtime_error( MakeMessage( code, detail ) ), m_code( code ), m_message( detail ) {}

std::string Error::MakeMessage( int code, std::string const& detail ) {
    std::string text = "KCExt API error: ";
    if ( code >= 0 && code <= 7 ) {
        text += kCodeTexts[code];
    } else if ( code < 0 ) {
        text +=
            " custom code=" + std::to_string( static_cast<std::uint32_t>( code ) & 0x7fffffffu );
    } else {
        text += " code=" + std::to_string( code );
    }
    if ( !detail.empty() ) {
        text += " : " + detail;
    }
    return text;
}

void ProtobufMsg::CopyFrom( google::protobuf::Message const& message, korvel_ext_buffer& buffer ) {
    std::size_t const size = message.ByteSizeLong();
    auto* bytes = static_cast<std::uint8_t*>( std::malloc( size ) );
    if ( bytes == nullptr ) {
        throw std::exception();
    }
    if ( !message.SerializeToArray( bytes, static_cast<int>( size ) ) ) {
        std::free( bytes );
        throw std::runtime_error( "Unexpected failure serializing message to array" );
    }
    buffer.size = static_cast<std::uint32_t>( size );
    buffer.data = bytes;
    buffer.release = &FreeBytes;
}

void ProtobufMsg::ParseInto( google::protobuf::Message& message ) const {
    if ( m_buffer.data != nullptr ) {
        (void)message.ParseFromArray( m_buffer.data, static_cast<int>( m_buffer.size ) );
    }
}

AutoProtobufMsg::~AutoProtobufMsg() {
    if ( m_buffer.data != nullptr ) {
        if ( m_buffer.release != nullptr ) {
            m_buffer.release( m_buffer.data );
        }
        m_buffer.data = nullptr;
        m_buffer.size = 0;
    }
}

ProtobufSender::ProtobufSender( void* context, korvel_ext_call_fn sendFunction )
    : m_sendFunction( sendFunction ), m_context( context ) {
    if ( sendFunction == nullptr ) {
        throw std::runtime_error( "Cannot create ProtobufSender with null sendFn" );
    }
}

void ProtobufSender::Send( google::protobuf::Message const& request,
                           google::protobuf::Message& reply ) {
    std::string const bytes = request.SerializeAsString();
    korvel_ext_buffer const in{
        reinterpret_cast<std::uint8_t*>( const_cast<char*>( bytes.data() ) ),
        static_cast<std::uint32_t>( bytes.size() ), nullptr };
    AutoProtobufMsg holder;
    int const result = m_sendFunction( m_context, &in, holder.GetMsg() );
    if ( result != 0 ) {
        throw Error( result );
    }
    holder.ParseInto( reply );
}

}  // namespace korvel::client_extensions::api
