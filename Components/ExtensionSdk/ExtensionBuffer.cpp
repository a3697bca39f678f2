// ExtensionBuffer.cpp - the extension boundary's carriers.

#include "ExtensionSdk/ExtensionBuffer.h"

#include <google/protobuf/message.h>

#include <climits>
#include <cstdlib>
#include <exception>

namespace korvel::client_extensions::api {

namespace {

void FreeBytes( void* data ) {
    std::free( data );
}

}  // namespace

void ProtobufMsg::CopyFrom( google::protobuf::Message const& message, korvel_ext_buffer& buffer ) {
    std::size_t const size = message.ByteSizeLong();
    // The buffer's size is 32 bits and the parser's an int: a larger message is refused, never
    // sent cut short.
    if ( size > static_cast<std::size_t>( INT_MAX ) ) {
        throw std::runtime_error( "Unexpected failure serializing message to array" );
    }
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

bool ProtobufMsg::ParseInto( google::protobuf::Message& message ) const {
    if ( m_buffer.data == nullptr ) {
        return true;
    }
    // A size the parser cannot take is refused rather than wrapped to a negative int.
    if ( m_buffer.size > static_cast<std::uint32_t>( INT_MAX ) ) {
        message.Clear();
        return false;
    }
    return message.ParseFromArray( m_buffer.data, static_cast<int>( m_buffer.size ) );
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
    std::string bytes;
    if ( !request.SerializeToString( &bytes ) ||
         bytes.size() > static_cast<std::size_t>( INT_MAX ) ) {
        throw Error( kInvalidArgument, "request does not serialize" );
    }
    korvel_ext_buffer const in{
        reinterpret_cast<std::uint8_t*>( const_cast<char*>( bytes.data() ) ),
        static_cast<std::uint32_t>( bytes.size() ), nullptr };
    AutoProtobufMsg holder;
    int const result = m_sendFunction( m_context, &in, holder.GetMsg() );
    if ( result != 0 ) {
        throw Error( result );
    }
    if ( !holder.ParseInto( reply ) ) {
        throw Error( kInvalidArgument, "reply does not parse" );
    }
}

}  // namespace korvel::client_extensions::api
