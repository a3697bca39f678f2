// IOCPConnectionAcceptingPump.h - accepting on the server's completion engine: the listening
// socket with its count of posted accept operations, the accept operation, and the pump that
// keeps a fixed set of them posted.

#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <deque>
#include <memory>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/ConnectionAcceptingPump.h"
#include "Network/IOCP.h"
#include "Network/Socket.h"
#include "Runtime/Mutex.h"

class EngineStreamSocket;
class IOCPNetwork;
class Network;

// A listening socket of the engine. The pending count says how many accept operations are
// posted on it and not yet done with it; the socket may be freed only at 0.
class IOCPListeningSocket : public ListeningSocket {
public:
    explicit IOCPListeningSocket( IOCPNetwork& network ) : m_network( network ) {}

    // Sets the stop flag, then closes the socket (DoClose).
    void Stop() override;

    void SetStopFlag( bool on ) { m_stop.exchange( on ? 1 : 0 ); }

    bool GetStopFlag() const { return m_stop.load() != 0; }

    void IncrementPendingCount() { m_pendingCount.fetch_add( 1 ); }

    void DecrementPendingCount() { m_pendingCount.fetch_sub( 1 ); }

    std::int32_t GetPendingCount() const { return m_pendingCount.load(); }

    // A socket for the next accepted connection, of the address family.
    EngineStreamSocket* GetReadyStreamSocket( unsigned short const& family );

    IOCPNetwork& GetNetwork() const { return m_network; }

    // For log lines; -1 without a descriptor.
    virtual int DescriptorNumber() const { return -1; }

    // Queues the operation for the next connection.
    virtual void DoAccept( class AcceptOp& op ) = 0;
    virtual void DoClose() = 0;

private:
    IOCPNetwork& m_network;
    std::atomic<std::int32_t> m_pendingCount{ 0 };
    std::atomic<std::uint32_t> m_stop{ 0 };
};

class AcceptDispatcher;

// One accept: carries a socket taken in advance from the network's pool, so that accepting only
// gives it its descriptor. Run hands the connection over (HandOver); once the callback has had
// it, Complete posts the operation again or retires it and gives up its pending count.
class AcceptOp : public IOCPOperation {
public:
    using AcceptFunction = ConnectionAcceptingPump::AcceptFunction;

    AcceptOp( IOCPListeningSocket* socket, AcceptFunction callback )
        : m_listenSocketPtr( socket ), m_callback( std::move( callback ) ) {}

    // Queues the operation on its listening socket; nothing without one.
    virtual void PostAccept() = 0;

    EngineStreamSocket* GetReadyStreamSocket( unsigned short const& family ) const;
    EngineStreamSocket* GetAcceptSocket() const;

    EngineStreamSocket* GetAcceptSocketPtr() const { return m_acceptSocketPtr; }

    void SetAcceptSocket( EngineStreamSocket* socket ) { m_acceptSocketPtr = socket; }

    // Gives a socket the operation still holds back to the accept-ready pool.
    void ReturnAcceptSocket( bool failed );

    IOCPListeningSocket* GetListeningSocket() const { return m_listenSocketPtr; }

    void Bind( IOCPListeningSocket* socket,
               AcceptFunction callback,
               std::shared_ptr<AcceptDispatcher> dispatcher ) {
        m_listenSocketPtr = socket;
        m_callback = std::move( callback );
        m_dispatcher = std::move( dispatcher );
    }

    // Calls the callback, through the dispatcher's thread when there is one (then Run returns at
    // once and the thread completes the operation); an exception counts as false.
    void HandOver( SocketAddress const& peer, OwnedStreamSocket socket );
    // The callback's answer: false posts the operation again (retrying with growing pauses),
    // true retires it. Then the pending count falls.
    void Complete( bool result );
    // The callback's answer, its exceptions logged and answered false.
    bool CallBack( SocketAddress const& peer, OwnedStreamSocket socket );

private:
    IOCPListeningSocket* m_listenSocketPtr;
    EngineStreamSocket* m_acceptSocketPtr = nullptr;
    AcceptFunction m_callback;
    std::shared_ptr<AcceptDispatcher> m_dispatcher;
};

// Keeps a set of accept operations (kAcceptOpCount unless set otherwise) posted on one listening
// socket and hands each accepted connection to the callback on a thread of the pump's own, one
// call at a time: the engine's workers only queue the connections, so a callback that waits for
// the engine (stopping a pump waits for its read to complete on a worker) never holds a worker.
// An operation is posted again once the callback has had its connection, so at most that many
// connections wait for it.
// A callback that throws StopException refuses its connection; any other exception is logged
// and sets the error flag. Stop closes the socket and returns once no callback runs or can
// start; the socket and its operations are kept aside until every operation in flight on them
// has finished, and are then freed (operations kept for the next Start). Start, Stop and
// destruction come from one controlling thread at a time, never from the callback.
class IOCPConnectionAcceptingPump : public ConnectionAcceptingPump {
public:
    static constexpr unsigned kAcceptOpCount = 256;

    explicit IOCPConnectionAcceptingPump( Network& network );
    // Frees what Clean left; the derived pump has run Clean.
    ~IOCPConnectionAcceptingPump() override;

    IOCPConnectionAcceptingPump( IOCPConnectionAcceptingPump const& ) = delete;
    IOCPConnectionAcceptingPump& operator=( IOCPConnectionAcceptingPump const& ) = delete;

    void Start( SocketAddress const& address, AcceptFunction accept, unsigned backlog ) override;
    // Starts on a socket the caller made; the pump owns it from now on.
    void Start( IOCPListeningSocket& socket, AcceptFunction accept );
    void Stop() override;

    bool GetErrorFlag() const override;
    void ClearErrorFlag() override;

    bool IsStoppedFlag() const override { return m_stoppedFlag.load() != 0; }

    // Frees every stopped socket whose operations have all finished; answers how many remain.
    std::size_t TryCleanOrphanedSockets();
    // For destruction: stops the current socket and waits a bounded time for the operations in
    // flight; what is still in flight afterwards is left allocated rather than freed under it.
    void Clean();

    // The address of the current listening socket (its port filled in); unset when stopped.
    SocketAddress GetListeningAddress() const;

    // How many accept operations the next Start posts (kAcceptOpCount until set); a running
    // socket keeps the operations it has.
    void SetAcceptOpCount( unsigned count ) { m_acceptOpCount.store( count ); }

    unsigned GetAcceptOpCount() const { return m_acceptOpCount.load(); }

    std::size_t OrphanCountForTesting() const { return m_orphans.size(); }

protected:
    virtual AcceptOp* NewAcceptOp( IOCPListeningSocket& socket, AcceptFunction callback ) = 0;

private:
    struct Orphan {
        IOCPListeningSocket* socket;
        std::vector<AcceptOp*> ops;
    };

    // The callback as the operations call it: refused once the socket stops.
    AcceptFunction Guarded( IOCPListeningSocket& socket, AcceptFunction accept );
    void PostAll( IOCPListeningSocket& socket, AcceptFunction const& accept );
    void Orphan( IOCPListeningSocket* socket );

    Network& m_network;
    std::atomic<std::uint32_t> m_stoppedFlag{ 1 };
    std::atomic<std::uint32_t> m_acceptOpCount{ kAcceptOpCount };
    IOCPListeningSocket* m_current = nullptr;
    std::vector<struct Orphan> m_orphans;
    std::vector<AcceptOp*> m_acceptOps;
    // Operations of freed sockets, for the next Start.
    std::vector<AcceptOp*> m_spareOps;
    std::shared_ptr<AcceptDispatcher> m_dispatcher;
};
