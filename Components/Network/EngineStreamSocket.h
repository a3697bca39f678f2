// EngineStreamSocket.h - the platform-free half of the server engine's stream socket: its flags,
// its send operations with the per-socket buffer, its connect and disconnect, and the stream that
// ignores what it receives.

#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/EngineSocket.h"
#include "Network/IOCP.h"
#include "Network/StreamPump.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Mutex.h"
#include "Runtime/TimeDifference.h"

class EngineStreamSocket;
class IOCPNetwork;

// The send failed because the peer does not read: its socket's buffer of waiting sends is full
// and the connection is being closed.
class SendBufferFull : public BasicException {};

// One send of at most the network's bytes per send, pooled by the network and bound to one
// socket at a time. The socket's own disconnect marker carries no data, travels the same buffer
// and throttle lists so that the disconnect follows every send admitted before it, and never
// goes back to the pool.
class SendOp : public IOCPOperation {
public:
    // A data operation; size is what its buffer holds.
    SendOp( EngineStreamSocket* socket, unsigned size );
    // The disconnect marker, bound to its socket by the socket.
    explicit SendOp( bool disconnectMarker );
    ~SendOp() override = default;

    // Gives the operation back on every completion; a failure (or an emulated one) marks the
    // socket failed and gives back what it had buffered.
    void Run( IOCPSharedData& shared, unsigned bytes, unsigned errorCode ) override;

    virtual void CopyData( Range<std::uint8_t const*> data ) = 0;
    // Hands the operation to the platform socket; answers the bytes it carries.
    virtual unsigned DoSend() = 0;

    // To the socket's routing (throttle list or platform).
    void PushSend();

    EngineStreamSocket* GetSocketPtr() const { return m_socket.load(); }

    void SetSocketPtr( EngineStreamSocket* socket ) { m_socket.exchange( socket ); }

    bool IsDisconnectMarker() const { return m_disconnectMarker; }

    // Written when the operation enters a throttle list, read by the throttle's thread after it
    // took the operation off that list.
    MonotonicTime GetQueuedAt() const { return m_queuedAt; }

    void SetQueuedAt( MonotonicTime at ) { m_queuedAt = at; }

    unsigned GetSize() const { return m_size; }

private:
    friend class EngineStreamSocket;

    std::atomic<EngineStreamSocket*> m_socket;
    bool const m_disconnectMarker;
    unsigned const m_size;
    MonotonicTime m_queuedAt;
    // The link of the socket's buffer of waiting sends, under that buffer's lock: an intrusive
    // list, so that an idle socket's empty buffer costs no allocation.
    SendOp* m_bufferNext = nullptr;
    bool m_inBuffer = false;
};

// The completion of a socket's connect.
class ConnectOp : public IOCPOperation {
public:
    explicit ConnectOp( EngineStreamSocket* socket ) : m_socket( socket ) {}

    void Run( IOCPSharedData& shared, unsigned bytes, unsigned errorCode ) override;

    EngineStreamSocket* GetSocketPtr() const { return m_socket; }

private:
    EngineStreamSocket* m_socket;
};

// The completion of a socket's disconnect; gives the socket back to its pool.
class DisconnectOp : public IOCPOperation {
public:
    explicit DisconnectOp( EngineStreamSocket* socket ) : m_socket( socket ) {}

    void Run( IOCPSharedData& shared, unsigned bytes, unsigned errorCode ) override;
    virtual bool IsDisconnectSuccess( unsigned errorCode ) const = 0;

    EngineStreamSocket* GetSocketPtr() const { return m_socket; }

private:
    EngineStreamSocket* m_socket;
};

// The connected TCP socket of the engine, without the platform: the object serves one connection
// after another and stays with its network. Callers' threads send and shut down, throttle threads
// hand operations to the platform, workers run completions, all at once: flags and counts are
// atomics, the buffer of waiting sends has its own lock.
//
// A socket lets at most the pending limit of send operations be on their way at once; later
// sends wait in order in its buffer and each completion releases one. The buffer holds at most
// the buffer limit: a peer that stops reading fills it, and the next send closes the connection
// instead of taking more of the network's shared pool.
class EngineStreamSocket : public IOCPStreamSocket {
public:
    EngineStreamSocket( unsigned short family, IOCPNetwork& network, unsigned sendOpSize );
    ~EngineStreamSocket() override;

    EngineStreamSocket( EngineStreamSocket const& ) = delete;
    EngineStreamSocket& operator=( EngineStreamSocket const& ) = delete;

    // Copies the data into send operations, cut at the send-op size; sends directly while the
    // engine is not running.
    void Send( Range<std::uint8_t const*> data ) override;
    // Queues the disconnect behind the sends admitted before it.
    void Shutdown() override;
    void PushDisconnectEx() override;
    unsigned SetThrottleIndexByAddress( SocketAddress const& address ) override;

    // Connects, waiting at most the time-out in growing steps on the network's clock.
    void ConnectEx( SocketAddress const& destination, TimeDifference timeout );
    // Starts the platform disconnect unless one is pending or the socket is disconnected.
    void PostDisconnectEx();

    SendOp* GetReadySendOp();
    // Ignores the disconnect marker.
    void AddReadySendOp( SendOp* op );
    unsigned GetSendOpPendingLimit() const;
    void PushOntoThrottledSendOpList( SendOp* op );
    void AddToSendOpBuffer( SendOp* op );
    void PostFromSendOpBuffer();
    void ClearSendOpBuffer();
    // How many sends wait in the buffer.
    std::size_t GetSendOpBufferSize() const;

    void ReturnToAcceptReady();
    void ReturnToConnectReady();
    bool IsIOCPRunning() const;

    SendOp& GetTheDisconnectSendOp() { return *m_disconnectMarker; }

    IOCPNetwork& GetNetwork() const { return m_network; }

    // The platform half.
    virtual void DoSend( Range<std::uint8_t const*> data ) = 0;
    virtual void DoDisconnectEx() = 0;
    virtual void DoConnectEx( SocketAddress const& destination, TimeDifference timeout ) = 0;
    virtual void DoConnectSockOpt() = 0;
    virtual std::string GetLastErrorMessage() const = 0;
    // Closes the operating-system descriptor; the object stays for reuse.
    virtual void CloseDescriptor() = 0;
    // The descriptor's number, for log lines.
    virtual int DescriptorNumber() const = 0;

    bool GetAcceptFlag() const { return m_accept.load() != 0; }

    void SetAcceptFlag( bool on ) { m_accept.exchange( on ? 1 : 0 ); }

    bool GetDisconnectedFlag() const override { return m_disconnected.load() != 0; }

    void SetDisconnectedFlag( bool on ) { m_disconnected.exchange( on ? 1 : 0 ); }

    bool GetDisconnectPendingFlag() const override { return m_disconnectPending.load() != 0; }

    void SetDisconnectPendingFlag( bool on ) { m_disconnectPending.exchange( on ? 1 : 0 ); }

    bool GetConnectPendingFlag() const { return m_connectPending.load() != 0; }

    void SetConnectPendingFlag( bool on ) { m_connectPending.exchange( on ? 1 : 0 ); }

    bool GetConnectTimedOutFlag() const { return m_connectTimedOut.load() != 0; }

    void SetConnectTimedOutFlag( bool on ) { m_connectTimedOut.exchange( on ? 1 : 0 ); }

    bool GetFailureFlag() const { return m_failure.load() != 0; }

    void SetFailureFlag( bool on ) { m_failure.exchange( on ? 1 : 0 ); }

    std::uint32_t GetSequenceNumber() const override { return m_sequenceNumber.load(); }

    void IncrementSequenceNumber() { m_sequenceNumber.fetch_add( 1 ); }

    unsigned GetLastErrorCode() const { return m_lastErrorCode.load(); }

    void SetLastErrorCode( unsigned code ) { m_lastErrorCode.exchange( code ); }

    unsigned GetThrottleIndex() const { return m_throttleIndex.load(); }

    void SetThrottleIndex( unsigned index ) { m_throttleIndex.exchange( index ); }

    unsigned short GetAddressFamily() const { return m_family.load(); }

    void SetAddressFamily( unsigned short family ) { m_family.exchange( family ); }

    unsigned GetSendOpSize() const { return m_sendOpSize; }

    unsigned GetSendOpPendingCount() const { return m_sendOpPendingCount.load(); }

    void IncrementSendOpPendingCount() { m_sendOpPendingCount.fetch_add( 1 ); }

    void DecrementSendOpPendingCount();

private:
    void SendOne( Range<std::uint8_t const*> data );
    bool WithinPendingLimit() const;
    // Fails the connection of a peer that does not read.
    void CloseForFullBuffer();

    IOCPNetwork& m_network;
    std::atomic<std::uint32_t> m_accept;
    std::atomic<std::uint32_t> m_disconnected;
    std::atomic<std::uint32_t> m_disconnectPending;
    std::atomic<std::uint32_t> m_connectPending;
    std::atomic<std::uint32_t> m_connectTimedOut;
    std::atomic<std::uint32_t> m_failure;
    unsigned const m_sendOpSize;
    std::atomic<std::uint32_t> m_sequenceNumber;
    std::atomic<unsigned short> m_family;
    std::atomic<std::uint32_t> m_sendOpPendingCount;
    std::atomic<std::uint32_t> m_sendOpBufferFlag;
    std::atomic<std::uint32_t> m_lastErrorCode;
    SendOp* m_bufferHead;
    SendOp* m_bufferTail;
    std::size_t m_bufferSize;
    Owned<Mutex*, DisposeByDeleting> m_bufferLock;
    std::atomic<std::uint32_t> m_throttleIndex;
    Owned<SendOp*, DisposeByDeleting> m_disconnectMarker;
};

// Discards what it receives and asks for the end only when the peer has closed.
class IgnoreStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* stop ) override;
};

// The number of send completions after which one is failed on purpose (0: none), for every
// network of the process.
void SetEmulateNetworkFailure( unsigned every );
unsigned GetEmulateNetworkFailure();
