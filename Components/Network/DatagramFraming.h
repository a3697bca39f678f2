// DatagramFraming.h - datagrams framed on a byte stream, their reader and the receiver of
// size acknowledgements.

#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Network/DatagramLimits.h"
#include "Network/MessageEndpoint.h"
#include "Network/SocketAddress.h"
#include "Network/StreamPump.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class Clock;
class ConditionVariable;
class Mutex;
class StopInterface;
class ThreadModel;
class DatagramOnStreamAcceptor;

class StreamDatagramTooBig : public BasicException {};

class StreamDatagramInvalidData : public BasicException {};

class StreamDatagramBadAck : public BasicException {};

class StreamDatagramNotAcked : public BasicException {};

// The two bytes that, where a length is expected, ask the receiver to acknowledge the frame.
constexpr std::uint16_t DATAGRAM_ACK_REQUEST = 0xFFFF;
// Request, length and the largest payload.
constexpr unsigned DATAGRAM_FRAME_BUFFER_SIZE = 4 + MAX_DATAGRAM_ON_STREAM_SIZE;

// Thrown out of a reader's handler to hand the connection to whoever takes over reflection
// connections; from then on the connection's incoming bytes are acknowledgements.
class DatagramReflectionSwitch : public BasicException {
public:
    virtual void TakeOver( std::shared_ptr<MessageEndpoint> endpoint,
                           std::shared_ptr<DatagramAckReceiver> receiver ) const = 0;
};

// Collects the 2-byte acknowledgements flowing back on a connection (on the pump's thread) and
// hands them out in order to the sending thread. A peer that sends more acknowledgements than
// any sender can be waiting for is cut off: the queue holds at most MAX_QUEUED_ACKS.
class DatagramAckReceiver : public StreamPump::Stream {
public:
    // Acknowledged sends wait for each answer in turn, so a handful of late answers is all a
    // well-behaved peer can owe.
    static constexpr std::size_t MAX_QUEUED_ACKS = 64;

    DatagramAckReceiver( Clock const& clock, ThreadModel const& threadModel );
    ~DatagramAckReceiver() override;

    // Nonzero (end the connection) on the final empty range, on a reading error and when the
    // peer floods the queue; each closes the receiver.
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;

    // The oldest acknowledgement not yet taken, or none once the time-out has passed or the
    // receiver is closed and empty.
    Potential<unsigned short> WaitForAck( TimeDifference timeout );

    bool IsClosedForTesting();

private:
    void Close();

    Clock const& m_clock;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    Owned<ConditionVariable*, DisposeByDeleting> m_condition;
    bool m_bytePending = false;
    std::uint8_t m_pendingByte = 0;
    std::deque<unsigned short> m_acks;
    bool m_closed = false;
};

// Frames datagrams onto a connection. About 64 KiB: made on the stack of each sending call and
// never shared. The per-send limit bounds the bytes of one MessageEndpoint::Send call.
class DatagramToStreamAdapter {
public:
    explicit DatagramToStreamAdapter( unsigned maxBytesPerSend = MAX_DATAGRAM_ON_STREAM_SIZE )
        : m_maxBytesPerSend( maxBytesPerSend ) {}

    void SetMaxBytesPerSend( unsigned value ) { m_maxBytesPerSend = value; }

    void Send( MessageEndpoint& endpoint,
               Range<std::uint8_t const*> datagram,
               StopInterface& stop );

    // Sends with a request and waits for the answer on the receiver reading the same
    // connection: StreamDatagramNotAcked without one, StreamDatagramBadAck for a wrong one.
    void SendWithAck( DatagramAckReceiver& receiver,
                      TimeDifference timeout,
                      MessageEndpoint& endpoint,
                      Range<std::uint8_t const*> datagram,
                      StopInterface& stop );

    // Sends every record (native-order 2-byte length, payload) of a consolidated buffer as a
    // frame, packing frames into as few endpoint calls as the limit allows.
    void SendMultiple( MessageEndpoint& endpoint,
                       Range<std::uint8_t const*> consolidated,
                       StopInterface& stop );

private:
    void DoSend( bool withRequest, MessageEndpoint& endpoint, Range<std::uint8_t const*> datagram );
    std::size_t PieceSize() const;

    unsigned m_maxBytesPerSend;
    std::array<std::uint8_t, DATAGRAM_FRAME_BUFFER_SIZE> m_buffer;
};

// Reassembles frames across arbitrary read boundaries on one connection and hands each
// datagram to its handler, answering acknowledgement requests after the handler returns.
// Driven by one pump thread; takes no locks. Small while idle: the buffer of a frame split
// across reads exists only until that frame is complete. Zero-length frames are skipped: to a stream an
// empty range means the end of the connection.
class StreamToDatagramAdapter : public StreamPump::Stream {
public:
    StreamToDatagramAdapter( Clock const& clock,
                             ThreadModel const& threadModel,
                             std::shared_ptr<StreamPump::Stream> handler,
                             DatagramOnStreamAcceptor* acceptor );

    // Back to the fresh state, for reuse on another connection.
    void Reset();

    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;

    DatagramOnStreamAcceptor* GetAcceptor() const { return m_acceptor; }

    bool IsReflecting() const { return m_reflection; }

    // Whether a datagram reached the handler since the last Reset; safe from any thread.
    bool HasDeliveredDatagram() const { return m_delivered.load( std::memory_order_acquire ); }

    std::shared_ptr<DatagramAckReceiver> GetAckReceiver() const { return m_ackReceiver; }

    // When bytes last arrived since the last Reset (0 before any), by the reader's clock; safe
    // from any thread. Tells an acceptor which of its connections has been quiet longest.
    MonotonicTime GetLastReceiveTime() const {
        return MonotonicTime( m_lastReceive.load( std::memory_order_relaxed ) );
    }

private:
    enum class Step { KeepGoing, Stop, EndConnection };

    int DoStreamToDatagram( Range<std::uint8_t const*> data,
                            MessageEndpoint& endpoint,
                            StopInterface* stop );
    // A length (or request) read at a frame boundary; false when the request was consumed.
    bool TakeLength( std::uint16_t value );
    Step Delivered( MessageEndpoint& endpoint, StopInterface* stop );
    bool Dispatch( Range<std::uint8_t const*> datagram,
                   MessageEndpoint& endpoint,
                   StopInterface* stop );
    void SendSize( MessageEndpoint& endpoint, unsigned short size );
    void ClearFrame();

    Clock const& m_clock;
    ThreadModel const& m_threadModel;
    std::shared_ptr<StreamPump::Stream> m_handler;
    // Only a frame split across reads is copied, into a buffer of its own length that lives
    // until the frame is handed on: an idle connection holds none (servers keep many idle).
    std::unique_ptr<std::uint8_t[]> m_buffer;
    std::uint16_t m_currentLength = 0;
    bool m_ackRequested = false;
    std::size_t m_held = 0;
    bool m_lengthBytePending = false;
    std::uint8_t m_pendingLengthByte = 0;
    DatagramOnStreamAcceptor* m_acceptor;
    bool m_tlsCheckPending = true;
    std::shared_ptr<DatagramAckReceiver> m_ackReceiver;
    bool m_reflection = false;
    std::atomic<bool> m_delivered{ false };
    std::atomic<double> m_lastReceive{ 0 };
};

// A datagram in memory with the address it belongs to.
struct Datagram {
    struct Deleter {
        void operator()( Datagram const& datagram ) const { delete[] datagram.bytes.begin(); }
    };

    SocketAddress address;
    Range<std::uint8_t const*> bytes;
};

template <>
struct DisposerTraits<Datagram> {
    using DefaultDisposer = Datagram::Deleter;

    static Datagram Null() { return Datagram(); }
};

using OwnedDatagram = Owned<Datagram, Datagram::Deleter>;

// Copies the bytes to the start of the buffer; OutputRangeTooSmall when they do not fit.
Datagram CopyDatagram( Datagram const& datagram, Range<std::uint8_t*> buffer );
OwnedDatagram CopyDatagram( Datagram const& datagram );
