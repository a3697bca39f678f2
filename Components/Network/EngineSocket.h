// EngineSocket.h - what the stream endpoints need of the server engine's sockets and reads.

#pragma once

#include <cstdint>

#include "Network/Socket.h"
#include "Runtime/StopInterface.h"

// A stream socket of the server's socket engine. The engine reuses the object for later
// connections, so it is never deleted by its users; the sequence number tells the connections
// apart.
class IOCPStreamSocket : public StreamSocket {
public:
    // Changes each time the engine reuses the object for another connection.
    virtual std::uint32_t GetSequenceNumber() const = 0;
    virtual bool GetDisconnectedFlag() const = 0;
    virtual bool GetDisconnectPendingFlag() const = 0;
    // Queues the disconnect behind the sends queued before it.
    virtual void PushDisconnectEx() = 0;
    // Selects the subnet throttle for the address, keeps its index and returns it.
    virtual unsigned SetThrottleIndexByAddress( SocketAddress const& address ) = 0;
};

// The engine's read operation of one connection: the stop interface of its endpoint, and the
// keeper of the connection's last active second for the inactivity check.
class ReadUntilClosedOp : public StopInterface {
public:
    // Stores the monotonic second atomically.
    virtual void SetLastActiveSecond( unsigned second ) = 0;
};
