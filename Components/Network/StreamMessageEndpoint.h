// StreamMessageEndpoint.h - the endpoints that sit directly on a stream socket: the per-connection
// endpoint, its detachable shared handle, the discarding endpoint of the end-of-stream call, and
// the detachable handle to a pump's inactivity time-out.

#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/Owned.h"
#include "Network/MessageEndpoint.h"
#include "Network/Socket.h"
#include "Network/StreamPump.h"
#include "Runtime/RuntimeForward.h"

class SharedStreamMessageEndpoint;

// Writes to the socket of one connection and shuts it down gracefully. No lock of its own: the
// connection's thread uses it inside Receive, other threads through the shared endpoint, whose
// lock serialises them. For a socket of the server's engine it also notices when the engine has
// closed or recycled the socket, and keeps the engine's throttle and activity time current.
class StreamMessageEndpoint : public MessageEndpoint {
public:
    // Takes back the ownership of the socket from whoever holds it, for DisposeSocket.
    using SocketReclaimer = std::function<OwnedStreamSocket( StreamSocket* )>;

    StreamMessageEndpoint( StreamSocket* socket,
                           StopInterface& stop,
                           Clock const& clock,
                           ThreadModel const& threadModel,
                           ClientAddress const& sendAddress,
                           ClientAddress const& destination );
    ~StreamMessageEndpoint() override;

    void Send( Range<std::uint8_t const*> data ) override;
    // Detaches the shared endpoint, then shuts down gracefully.
    void Shutdown() override;
    void SetDestinationAddress( ClientAddress const& address ) override;
    // Detaches the shared endpoint and gives up the socket at once. The socket's owner hands it
    // over through the reclaimer; without one the socket is shut down and left to its owner.
    void DisposeSocket() override;
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;

    void SetSocketReclaimer( SocketReclaimer reclaimer ) { m_reclaimer = std::move( reclaimer ); }

    // Shuts the sending direction and drains what the peer still sends: at most three empty waits
    // of a second each, as long as the peer keeps sending, until it closes, or until stopped.
    // The socket stays open for its owner; an engine socket is handed to the engine's disconnect.
    void ShutdownNoDetach();
    void DetachSharedEndpoint();

private:
    StreamSocket* m_socket;
    StopInterface& m_stop;
    Clock const& m_clock;
    std::uint32_t m_sequenceNumber;
    std::shared_ptr<SharedStreamMessageEndpoint> m_shared;
    SocketReclaimer m_reclaimer;
};

// The handle to a connection's endpoint that other threads keep. Detached when the connection
// ends: from then on every call but GetSendAddress throws EndpointAlreadyDetached. Each call that
// reaches the endpoint holds the lock for its whole duration.
class SharedStreamMessageEndpoint : public MessageEndpoint {
public:
    class EndpointAlreadyDetached : public DetailedException {
    public:
        explicit EndpointAlreadyDetached( std::string const& operation )
            : DetailedException(
                  "EndpointAlreadyDetached: The following is not allowed on a detached endpoint: " +
                  operation ) {}
    };

    class NotAllowed : public DetailedException {
    public:
        explicit NotAllowed( std::string const& operation )
            : DetailedException( "NotAllowed: The following is not allowed on a shared endpoint: " +
                                 operation ) {}
    };

    SharedStreamMessageEndpoint( ThreadModel const& threadModel, StreamMessageEndpoint& target );

    void Send( Range<std::uint8_t const*> data ) override;
    // Shuts the connection down gracefully, then detaches itself.
    void Shutdown() override;
    void SetDestinationAddress( ClientAddress const& address ) override;
    void DisposeSocket() override;
    // The copy taken at construction; also after detaching.
    ClientAddress const& GetSendAddress() const override;
    // A reference into the target, valid while the connection's endpoint lives.
    ClientAddress const& GetDestinationAddress() const override;
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;

    bool IsUsingTLS() const override { return false; }

    // Waits for a call in progress.
    void Detach();

private:
    StreamMessageEndpoint* m_target;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    ClientAddress m_sendAddressCopy;
};

// Discards everything sent; handed over with the end-of-stream call.
class EmptyMessageEndpoint : public MessageEndpoint {
public:
    EmptyMessageEndpoint() = default;
    // The send address is the address twice.
    explicit EmptyMessageEndpoint( SocketAddress const& address );

    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    // A failed check: nothing may keep this endpoint.
    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override;
};

// The detachable handle to a pump's inactivity time-out; the pump detaches it when destroyed.
class SharedStreamPumpConfig : public StreamPumpConfig {
public:
    class AlreadyDetached : public BasicException {};

    SharedStreamPumpConfig( ThreadModel const& threadModel, StreamPump& pump );

    void SetInactivityTimeout( TimeDifference const& timeout ) override;
    void Detach();

private:
    StreamPump* m_pump;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
};
