// StreamSocket.h - the server engine's stream socket on epoll: queues of connects, sends and
// reads driven by edge-triggered readiness, and the Linux send, connect and disconnect operations.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Network/EngineStreamSocket.h"
#include "Network/IOCPStreamPump.h"
#include "Network/Linux/IOCP.h"
#include "Network/Linux/SocketCalls.h"
#include "Runtime/Mutex.h"

namespace Linux {

class StreamSocket;

// A send of at most its capacity: the bytes are copied in and handed to the socket's send queue.
class SendOp : public ::SendOp, public IOCPOperation {
public:
    SendOp( EngineStreamSocket* socket, unsigned size );
    // The disconnect marker: no buffer.
    explicit SendOp( bool disconnectMarker );
    ~SendOp() override;

    SendOp( SendOp const& ) = delete;
    SendOp& operator=( SendOp const& ) = delete;

    // IOCPException "SendOp buffer is smaller than posted data size" for more than it holds.
    void CopyData( Range<std::uint8_t const*> data ) override;
    // Queues the operation on its socket; answers its length.
    unsigned DoSend() override;

    Range<std::uint8_t const*> GetData() const {
        return Range<std::uint8_t const*>( m_buffer, m_buffer + m_length );
    }

    // The data now counts as its first length bytes.
    void TruncateData( unsigned length ) { m_length = length; }

    unsigned GetCapacity() const { return m_capacity; }

private:
    std::uint8_t* m_buffer;
    unsigned m_capacity;
    unsigned m_length;
};

class ConnectOp : public ::ConnectOp, public IOCPOperation {
public:
    using ::ConnectOp::ConnectOp;
};

class DisconnectOp : public ::DisconnectOp, public IOCPOperation {
public:
    using ::DisconnectOp::DisconnectOp;

    // 0 and ENOTCONN: a peer that already went counts as disconnected.
    bool IsDisconnectSuccess( unsigned errorCode ) const override;
};

// The read operation of an engine pump on epoll. The socket posts it when the connection has
// something to read (or has been shut down); Run then reads on the worker, into the worker's
// buffer, so an idle connection holds no receive buffer.
class ReadUntilClosedOp : public EngineReadUntilClosedOp, public IOCPOperation {
public:
    using EngineReadUntilClosedOp::EngineReadUntilClosedOp;

    // The read-ready count seen when the socket posted the operation: a read that would block
    // marks the socket's readiness consumed up to it, so only a newer event makes it readable.
    void SetReadyMark( std::uint32_t mark ) { m_readyMark.store( mark ); }

protected:
    void DoPostReceive() override;
    ReadResult ReadReady( Range<std::uint8_t*> buffer ) override;

private:
    std::atomic<std::uint32_t> m_readyMark{ 0 };
    // The connection the read was asked for: a socket reused since then is not read.
    std::atomic<std::uint32_t> m_sequence{ 0 };
};

// A non-blocking TCP socket registered edge-triggered for input and output. Epoll-wait threads
// count readiness (SetReady); pending-socket threads call RunNextOp, which makes at most one
// connect check, one send and one read hand-over per call and posts what finished, so one busy
// connection cannot starve the others. Sends leave in queue order under the send lock; a send
// that would block is held and goes first once the socket is writable again.
//
// Reads happen on the workers (ReadUntilClosedOp), under the descriptor lock, and only while the
// socket still serves the connection the read was posted for: the network closes and reuses
// descriptors under the same lock, so a late read never takes bytes of the next connection.
class StreamSocket : public EngineStreamSocket, public SelectableSocket {
public:
    StreamSocket( SocketDescriptor descriptor,
                  unsigned short family,
                  IOCPNetwork& network,
                  unsigned sendOpSize );
    // Neither runs nor frees what is still queued; does not close the descriptor.
    ~StreamSocket() override;

    SocketAddress Address() const override;
    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) override;
    void ShutdownInput() override;
    void ShutdownOutput() override;
    bool IsReceivePending( unsigned milliseconds ) override;

    void DoSend( Range<std::uint8_t const*> data ) override;
    void DoDisconnectEx() override;
    void DoConnectEx( SocketAddress const& destination, TimeDifference timeout ) override;

    void DoConnectSockOpt() override {}

    std::string GetLastErrorMessage() const override;
    void CloseDescriptor() override;
    int DescriptorNumber() const override;

    // SelectableSocket.
    void SetReady( int events ) override;
    bool RunNextOp( ::Linux::IOCPSharedData& shared ) override;
    SocketDescriptor& GetDescriptor() override;

    // A copy, for calls outside the descriptor lock.
    SocketDescriptor Descriptor() const;
    // The argument must be a Linux descriptor (std::bad_cast otherwise).
    void SetDescriptor( IOCPSocketDescriptor const& descriptor );
    // Closes the descriptor and forgets it, under the descriptor lock; the connection it served
    // is over (the sequence number moves on). Nothing when there is none.
    void CloseAndForgetDescriptor();

    void PushPendingSendOp( SendOp* op );
    void PushPendingReadOp( ReadUntilClosedOp* op );
    // The shutdown without the engine: synchronous, back to the pool at once.
    void DoDisconnectNow();

    ConnectOp& GetConnectOp() { return m_connectOp; }

    DisconnectOp& GetDisconnectOp() { return m_disconnectOp; }

    // One read of a connection's ready bytes, for the read operation; see the class comment.
    EngineReadUntilClosedOp::ReadResult ReadForOp( Range<std::uint8_t*> buffer,
                                                   std::uint32_t sequence,
                                                   std::uint32_t readyMark );

    std::size_t QueuedSendCountForTesting();

protected:
    // The network owns the object; the engine's last hold leaves it alone.
    void DisposeSelectableSocket() override {}

private:
    struct Queues;

    ::Linux::IOCP& LinuxEngine( char const* failure ) const;
    // Pushes the socket onto the pending-socket queue unless it is there already.
    void MakePending( char const* failure, char const* line );
    void RunSend( ::Linux::IOCPSharedData& shared, std::uint32_t writeReady );
    // Sends the operation on the calling thread when nothing waits before it; false when it
    // must be queued.
    bool TrySendNow( SendOp* op );
    // One send of a data operation, under the send lock: posted when done, held when it would
    // block, the rest of a short send held in a fresh operation.
    void SendData( ::Linux::IOCPSharedData& shared, SendOp* op, std::uint32_t writeReady );
    void RunRead( ::Linux::IOCPSharedData& shared );
    bool IsReadable() const;
    bool IsWritable() const;
    bool HasSendWork() const;

    DisconnectOp m_disconnectOp;
    ConnectOp m_connectOp;
    // Queued behind the sends to shut the socket down; never handed to the pool.
    SendOp m_disconnectMarker;
    std::unique_ptr<Queues> m_queues;
    std::atomic<std::uint32_t> m_readReady{ 0 };
    std::atomic<std::uint32_t> m_readConsumed{ 0 };
    std::atomic<std::uint32_t> m_writeReady{ 0 };
    std::atomic<std::uint32_t> m_writeConsumed{ 0 };
    SocketDescriptor m_descriptor;
    Owned<Mutex*, DisposeByDeleting> m_descriptorLock;
    Owned<Mutex*, DisposeByDeleting> m_sendLock;
    std::atomic<std::uint32_t> m_shutdown{ 0 };
};

}  // namespace Linux
