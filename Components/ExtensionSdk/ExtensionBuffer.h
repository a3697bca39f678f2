// ExtensionBuffer.h - the C buffer that carries one serialised message across the extension
// library's boundary and the carriers around it.

#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

#include "ExtensionSdk/ExtensionError.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

extern "C" {

// Both modules are compiled apart, so this layout is fixed. release, when set, is called once by
// the consumer with data; a null release means the bytes are only lent.
struct korvel_ext_buffer {
    std::uint8_t* data;
    std::uint32_t size;
    void ( *release )( void* data );
};

// The one call shape used in both directions: 0 on success, else an error code.
typedef int ( *korvel_ext_call_fn )( void* context,
                                     korvel_ext_buffer const* in,
                                     korvel_ext_buffer* out );

// The library's one entry point.
typedef int ( *korvel_ext_initialize_fn )( void* hostContext,
                                           korvel_ext_call_fn hostReceive,
                                           void** extensionContext,
                                           korvel_ext_call_fn* extensionReceive );
}

namespace korvel::client_extensions::api {

// Holds one buffer; never releases it.
class ProtobufMsg {
public:
    ProtobufMsg() : m_buffer{ nullptr, 0, nullptr } {}

    explicit ProtobufMsg( korvel_ext_buffer const& buffer ) : m_buffer( buffer ) {}

    virtual ~ProtobufMsg() = default;

    // Serialises the message into malloc'ed bytes that release frees; buffer must be empty.
    static void CopyFrom( google::protobuf::Message const& message, korvel_ext_buffer& buffer );
    // Parses the bytes into the message; false when they do not parse. A null buffer leaves the
    // message as it was and counts as parsed.
    bool ParseInto( google::protobuf::Message& message ) const;

    korvel_ext_buffer* GetMsg() { return &m_buffer; }

protected:
    korvel_ext_buffer m_buffer;
};

// Owns its buffer: releases it once on destruction.
class AutoProtobufMsg : public ProtobufMsg {
public:
    using ProtobufMsg::ProtobufMsg;
    ~AutoProtobufMsg() override;
    AutoProtobufMsg( AutoProtobufMsg const& ) = delete;
    AutoProtobufMsg& operator=( AutoProtobufMsg const& ) = delete;
};

class ProtobufSenderInterface {
public:
    virtual ~ProtobufSenderInterface() = default;
    virtual void Send( google::protobuf::Message const& request,
                       google::protobuf::Message& reply ) = 0;
};

// One synchronous call per Send through the peer's call function.
class ProtobufSender : public ProtobufSenderInterface {
public:
    // Throws std::runtime_error "Cannot create ProtobufSender with null sendFn".
    ProtobufSender( void* context, korvel_ext_call_fn sendFunction );

    // Throws Error with the peer's result when it is not 0, and Error 5 when the request does
    // not fit a buffer or the reply does not parse.
    void Send( google::protobuf::Message const& request,
               google::protobuf::Message& reply ) override;

private:
    korvel_ext_call_fn m_sendFunction;
    void* m_context;
};

}  // namespace korvel::client_extensions::api
