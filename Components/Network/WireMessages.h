// WireMessages.h - the protocol-buffer wire-message protocol: its descriptor, demultiplexer,
// reply endpoint and parser.

#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Network/ProtocolDescriptor.h"
#include "Network/StreamPump.h"
#include "Runtime/MutexGuarded.h"

class Clock;
class MessageEndpoint;
class StopInterface;
class ThreadModel;
class WireMessage;
class WireMessageEndpoint;

// Handles the messages of one case; returning true asks for the connection to be closed.
class WireMessageHandler {
public:
    virtual ~WireMessageHandler() = default;
    virtual bool Handle( Owned<WireMessage*> message,
                         WireMessageEndpoint& reply,
                         StopInterface& stop ) = 0;
};

// Keyed by WireMessage::MsgCase.
using WireMessageHandlerTable = std::map<int, std::shared_ptr<WireMessageHandler>>;

// Cuts one varint-length-prefixed message out of a byte stream, fed in any pieces.
class WireMessageParser {
public:
    class MessageSizeInvalid : public BasicException {};

    class MessageSizeTooLarge : public BasicException {};

    class MessageParseError : public BasicException {};

    class MessageNotReady : public BasicException {};

    class MessageAlreadyAcquired : public BasicException {};

    WireMessageParser();
    ~WireMessageParser();

    // Consumes bytes of at most one message and returns the rest.
    Range<std::uint8_t const*> Stream( Range<std::uint8_t const*> data );

    bool IsFinished() const { return m_finished; }

    bool IsFinishedReadingMessageSize() const { return m_sizeRead; }

    Potential<unsigned> MessageSize() const;

    // A peer may make a connection hold this much; larger lengths are refused before any
    // storage is reserved.
    static constexpr unsigned MaxMessageSize() { return 0x1000000; }

    Owned<WireMessage*> TakeWireMessage();

private:
    Range<std::uint8_t const*> ReadMessageSize( Range<std::uint8_t const*> data );
    Range<std::uint8_t const*> ReadMessage( Range<std::uint8_t const*> data );

    std::array<std::uint8_t, 5> m_sizeBuffer{};
    unsigned m_sizeFill = 0;
    bool m_sizeRead = false;
    std::uint32_t m_messageSize = 0;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_bufferFill = 0;
    Owned<WireMessage*> m_message;
    bool m_taken = false;
    bool m_finished = false;
};

// One connection of the wire-message protocol: checks the identifier, parses messages and
// hands each to the handler of its case.
class WireMessageDemultiplexer : public StreamPump::Stream {
public:
    class InvalidProtocolIdentifier : public BasicException {};

    class InvalidHandler : public BasicException {};

    explicit WireMessageDemultiplexer( std::shared_ptr<WireMessageHandlerTable const> handlers );
    ~WireMessageDemultiplexer() override;

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;

    bool Dispatch( Owned<WireMessage*> message, WireMessageEndpoint& reply, StopInterface& stop );
    void MaybeWriteProtocolIdentifier( MessageEndpoint& endpoint );
    // Returns the bytes after the identifier.
    Range<std::uint8_t const*> ReadProtocolIdentifierBytes( Range<std::uint8_t const*> data );
    // Copies identifier bytes into the buffer and returns the rest.
    Range<std::uint8_t const*> EnqueueProtocolIdentifierBytes( Range<std::uint8_t const*> data );

private:
    std::shared_ptr<WireMessageHandlerTable const> m_handlers;
    std::array<std::uint8_t, 2> m_identifier{};
    unsigned m_identifierFill = 0;
    bool m_identifierRead = false;
    bool m_identifierToSend = true;
    std::unique_ptr<WireMessageParser> m_parser;
};

// Frames outgoing messages on the connection, the identifier first.
class WireMessageEndpoint {
public:
    class ErrorSerializingMessage : public BasicException {};

    WireMessageEndpoint( WireMessageDemultiplexer& demultiplexer, MessageEndpoint& endpoint );

    void SendMessage( WireMessage const& message );

private:
    WireMessageDemultiplexer& m_demultiplexer;
    MessageEndpoint& m_endpoint;
};

class WireMessageDescriptor : public ProtocolDescriptor {
public:
    WireMessageDescriptor( ThreadModel& threadModel,
                           Clock const& clock,
                           StopInterface const& stop );
    ~WireMessageDescriptor() override;

    void InstallHandlers( WireMessageHandlerTable const& handlers );
    void InstallHandler( int msgCase, std::shared_ptr<WireMessageHandler> handler );

    unsigned RequiredBytes() override { return 2; }

    bool HeaderMatches( Range<std::uint8_t const*> data ) override;
    std::shared_ptr<StreamPump::Stream> GetStream(
        std::shared_ptr<StreamPump::Stream> inner ) override;

private:
    ThreadModel& m_threadModel;
    Clock const& m_clock;
    StopInterface const& m_stop;
    ReadWriteGuarded<std::shared_ptr<WireMessageHandlerTable const>> m_handlers;
};
