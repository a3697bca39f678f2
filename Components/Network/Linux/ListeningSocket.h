// ListeningSocket.h - accepting on epoll: the listening socket that accepts into the queued
// accept operations, the Linux accept operation, and the accepting pump of the Linux network.

#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "Foundation/Owned.h"
#include "Network/IOCPConnectionAcceptingPump.h"
#include "Network/Linux/IOCP.h"
#include "Network/Linux/SocketCalls.h"
#include "Runtime/Mutex.h"

namespace Linux {

class ListeningSocket;

class AcceptOp : public ::AcceptOp, public IOCPOperation {
public:
    using ::AcceptOp::AcceptOp;

    // On a worker: hands the connection to the callback and posts the operation again.
    void Run( ::IOCPSharedData& shared, unsigned bytes, unsigned errorCode ) override;
    void PostAccept() override;

    // Where the accept writes the peer's address.
    SocketAddress& Peer() { return m_peer; }

private:
    SocketAddress m_peer;
};

// A listening descriptor registered edge-triggered for input. Posted accept operations wait in
// a lock-free queue; the engine's pending-socket threads accept one connection per queued
// operation until none waits.
//
// Accepting never spins: when every operation is in flight the accepting step returns false and
// notes that it went hungry; the next operation posted puts the socket back on the pending-socket
// queue, so a connection that arrived meanwhile is accepted then. Accepting and closing share a
// lock, so a descriptor number that close gave back to the system is never accepted on.
//
// The part that the engine's queues and registration reach lives apart and goes with the last of
// them, so the owner may delete this object whenever the accept operations are done with it.
class ListeningSocket : public IOCPListeningSocket {
public:
    // Reads the bound address once; RegisterWith adds it to the engine.
    ListeningSocket( SocketDescriptor descriptor, IOCPNetwork& network );
    // Closes the descriptor when Stop has not; the engine's part stays until its last hold.
    ~ListeningSocket() override;

    ListeningSocket( ListeningSocket const& ) = delete;
    ListeningSocket& operator=( ListeningSocket const& ) = delete;

    SocketAddress Address() const override { return m_address; }

    ::StreamSocket* NewAcceptedConnection( SocketAddress& peer ) override;
    bool IsReceivePending( unsigned milliseconds ) override;
    void DoAccept( ::AcceptOp& op ) override;
    void DoClose() override;
    int DescriptorNumber() const override;

    void RegisterWith( IOCP& engine );
    std::size_t QueuedAcceptCountForTesting();
    // Holds on the engine's part: this object's, the registration's and queue entries'.
    unsigned EngineHoldsForTesting() const;

private:
    class Selectable;

    Selectable* m_selectable;
    SocketAddress m_address;
};

class ConnectionAcceptingPump : public IOCPConnectionAcceptingPump {
public:
    // The base network, whatever Linux names are declared where this is included.
    explicit ConnectionAcceptingPump( ::Network& network )
        : IOCPConnectionAcceptingPump( network ) {}

    ~ConnectionAcceptingPump() override;

protected:
    ::AcceptOp* NewAcceptOp( IOCPListeningSocket& socket, AcceptFunction callback ) override;
};

}  // namespace Linux
