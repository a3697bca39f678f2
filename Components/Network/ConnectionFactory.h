// ConnectionFactory.h - outgoing connections of a node in one of four protection modes, with
// TLS sessions and TLS failure history kept per address.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Network/SocketAddress.h"
#include "Network/StreamPump.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/TimeDifference.h"

class Clock;
class MessageEndpoint;
class Network;
class SSLConnection;
class SSLContext;
class SSLContextConfiguration;
class SSLPipe;
class SSLSessionStore;
class StopInterface;
class SymmetricKey;
class ThreadModel;

namespace ConnectionModes {
enum Mode : std::uint32_t {
    kPlain = 0,
    kTLSRequired = 1,
    kTLSOptional = 2,
    // The symmetric-cipher pipe; its key is known to every agent, so it protects nothing.
    kSymmetricCipher = 3,
};
}  // namespace ConnectionModes

std::string ConnectionModeToString( ConnectionModes::Mode mode );
// The value as a TLS mode when present and below 3, else the fallback.
ConnectionModes::Mode GetTLSConnectionMode( Potential<unsigned> value,
                                            ConnectionModes::Mode fallback );

// Opens outgoing connections: TCP, a pump, and the configured protection between the pump and
// the caller's stream. The mode may change at any time; a connection under way keeps the
// configuration it started with. Connect may run on several threads at once. In the optional
// TLS mode an address whose TLS attempts keep failing gets plain connections for a doubling
// back-off period; every such plain connection is logged as a warning and counted.
class ConnectionFactory {
public:
    struct Configuration {
        ConnectionModes::Mode mode = ConnectionModes::kPlain;
        // Declared before the context so that it outlives it: the context calls into it.
        std::shared_ptr<SSLSessionStore> sessionStore;
        std::shared_ptr<SSLContext> context;
        unsigned tlsMinAttemptCount = 3;
        TimeDifference tlsBackoffInterval = TimeDifference( 1.0 );
        TimeDifference tlsMaxBackoffInterval = TimeDifference( 3600.0 );
        std::shared_ptr<SymmetricKey const> symmetricKey;
    };

    // TLS history of one address.
    struct History {
        MonotonicTime lastSuccess;
        MonotonicTime lastFailure;
        std::uint32_t failureCount = 0;
        TimeDifference backoffInterval = TimeDifference( 0 );
    };

    // One open connection, owned by whoever asked for it; dropping it stops the pump and
    // closes the socket.
    class Connection {
    public:
        ~Connection();
        Connection( Connection const& ) = delete;
        Connection& operator=( Connection const& ) = delete;

        MessageEndpoint& GetEndpoint();
        std::shared_ptr<MessageEndpoint> GetSharedEndpoint();
        SSLPipe& GetSSLPipe();
        void Handshake( TimeDifference timeout, StopInterface const& stop );

        bool IsUsingTLS() const { return m_usingTLS; }

        // True once the connection's pump has ended.
        bool IsStopped() const;

        SocketAddress const& GetLocalAddress() const { return m_localAddress; }

    private:
        friend class ConnectionFactory;
        Connection() = default;

        Owned<StreamPump*, DisposeByDeleting> m_pump;
        std::shared_ptr<StreamPump::Stream> m_stream;
        bool m_usingTLS = false;
        SocketAddress m_localAddress;
        std::shared_ptr<MessageEndpoint> m_endpoint;
        std::shared_ptr<SSLSessionStore> m_sessionStore;
    };

    ConnectionFactory( Network& network,
                       Clock& clock,
                       ThreadModel& threadModel,
                       StopInterface& stop );
    virtual ~ConnectionFactory();
    ConnectionFactory( ConnectionFactory const& ) = delete;
    ConnectionFactory& operator=( ConnectionFactory const& ) = delete;

    // Callers pass kTLSRequired or kTLSOptional. Starts with an empty session store.
    void EnableTLS( SSLContextConfiguration const& configuration, ConnectionModes::Mode mode );
    void EnableSymmetricCipher( SymmetricKey const& key );
    void ResetToPlain();
    void SetTLSMinAttemptCount( unsigned count );
    void SetTLSBackoffInterval( TimeDifference interval );
    void SetTLSMaxBackoffInterval( TimeDifference interval );
    ConnectionModes::Mode GetConnectionMode() const;

    // The receiver gets every byte in clear and the end-of-stream call. Failures of the TCP
    // connection reach the caller in every mode.
    Owned<Connection*, DisposeByDeleting> Connect( SocketAddress const& address,
                                                   std::shared_ptr<StreamPump::Stream> receiver,
                                                   TimeDifference const& connectTimeout,
                                                   TimeDifference const& inactivityTimeout );

    Potential<History> GetHistoryForTesting( SocketAddress const& address ) const;

private:
    Owned<Connection*, DisposeByDeleting> DoConnect( SocketAddress const& address,
                                                     std::shared_ptr<StreamPump::Stream> receiver,
                                                     TimeDifference const& connectTimeout,
                                                     TimeDifference const& inactivityTimeout,
                                                     Configuration const& configuration );
    Owned<SSLConnection*, DisposeByDeleting> NewSSLConnection( SocketAddress const& address,
                                                               Configuration const& configuration );
    bool ShouldTryTLS( SocketAddress const& address, Configuration const& configuration );
    void MarkFailedTLS( SocketAddress const& address, Configuration const& configuration );
    void MarkSuccessfulTLS( SocketAddress const& address, Configuration const& configuration );

    Network& m_network;
    Clock& m_clock;
    ThreadModel& m_threadModel;
    StopInterface& m_stop;
    ReadWriteGuarded<Configuration> m_configuration;
    MutexGuarded<std::map<SocketAddress, History>> m_history;
};

// The factories of a node: the first for connections to the server, the second for peers.
class ConnectionFactories {
public:
    ConnectionFactories( Network& network,
                         Clock& clock,
                         ThreadModel& threadModel,
                         StopInterface& stop );

    ConnectionFactory& Server() { return m_server; }

    ConnectionFactory& Peer() { return m_peer; }

private:
    ConnectionFactory m_server;
    ConnectionFactory m_peer;
};
