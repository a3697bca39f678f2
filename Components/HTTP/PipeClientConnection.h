// PipeClientConnection.h - a blocking TLS client connection made of a socket, a stream pump and a
// TLS pipe, for the HTTPS request functions.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/SocketAddress.h"
#include "Runtime/TimeDifference.h"

class Clock;
class Network;
class SSLContext;
class SSLPipeStream;
class StreamPump;
class ThreadModel;

// One TLS connection to one destination at a time. Connect opens the socket and completes the
// handshake within the time-out (ConnectTimedOut, SSLHandshakeTimedOut, or the failure). Send
// sends head and body and hands the clear answer, piece by piece on the pump's thread, to the
// receiver while the caller waits: 1 when the receiver said enough or the peer closed after
// some data, 2 when the time-out (from the moment of sending) ran out, 0 when the peer closed
// before any data or sending failed. Used by one thread at a time.
class PipeClientConnection {
public:
    using Receiver = std::function<bool( Range<std::uint8_t const*> )>;

    PipeClientConnection( Network& network,
                          ThreadModel& threadModel,
                          Clock& clock,
                          std::shared_ptr<SSLContext> context,
                          SocketAddress const& destination );
    ~PipeClientConnection();

    PipeClientConnection( PipeClientConnection const& ) = delete;
    PipeClientConnection& operator=( PipeClientConnection const& ) = delete;

    bool IsConnected() const;
    bool Connect( TimeDifference timeout );
    unsigned Send( Range<std::uint8_t const*> head,
                   Range<std::uint8_t const*> body,
                   Receiver const& receiver,
                   TimeDifference timeout );
    void Disconnect();

    std::string const& GetLastError() const { return m_lastError; }

private:
    class Inbox;

    Network& m_network;
    ThreadModel& m_threadModel;
    Clock& m_clock;
    std::shared_ptr<SSLContext> m_context;
    SocketAddress m_destination;
    std::shared_ptr<Inbox> m_inbox;
    std::shared_ptr<SSLPipeStream> m_stream;
    std::unique_ptr<StreamPump> m_pump;
    std::string m_lastError;
};
