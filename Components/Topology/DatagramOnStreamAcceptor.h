// DatagramOnStreamAcceptor.h - where a node's incoming peer traffic begins: accepted connections
// get a pooled datagram reader, reflector connections announce this node to the server or a peer,
// and every received label tells when the forward and backward peers were last heard from.

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <vector>

#include "Foundation/IP6Address.h"
#include "Foundation/OptionalRef.h"
#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Foundation/Range.h"
#include "Network/ClientAddress.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/RecyclablePool.h"
#include "Network/Socket.h"
#include "Network/StreamPumpFactory.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Pseudorandomizer.h"

class Certificate;
class Clock;
class MessageEndpoint;
class MessageLabel;
class Mutex;
class Network;
class NetworkConfig;
class StopInterface;
class ThreadModel;

// Agents and servers own one each. Accept runs on the accepting pump's thread, ForwardHandler on
// connection threads, ConnectReflector on the main schedule and the topology's connecting
// thread, Stop and Reset on the node's stop logic: every field has its own small lock, and the
// recursive factory lock is the outer one. Every accepted connection must deliver its first
// datagram within kFirstDatagramDeadline or be closed. Agents (made with connection factories)
// hold at most kAgentConnectionLimit accepted connections, the one quiet longest making room
// for a newcomer when all are taken, and at most MaxPeerConnectionsPerAddress from one address
// other than this machine's own.
class DatagramOnStreamAcceptor {
public:
    // An agent runs a thread per connection: a stranger must not be able to open thousands.
    static constexpr unsigned kAgentConnectionLimit = 512;
    static constexpr double kFirstDatagramDeadlineSeconds = 30;
    // A connection of an address at its bound gives way to a newer one only after receiving
    // nothing for this long; until then the newcomer is refused.
    static constexpr double kIdleSecondsBeforeReplacement = 10;

    DatagramOnStreamAcceptor( Clock& clock,
                              unsigned seed,
                              ThreadModel& threadModel,
                              Network& network,
                              NetworkConfig& config,
                              StreamPumpFactory& pumpFactory,
                              OptionalRef<ConnectionFactories> factories,
                              std::shared_ptr<StreamPump::Stream> handler,
                              StopInterface& stop,
                              bool readersKnowAcceptor );
    ~DatagramOnStreamAcceptor();

    DatagramOnStreamAcceptor( DatagramOnStreamAcceptor const& ) = delete;
    DatagramOnStreamAcceptor& operator=( DatagramOnStreamAcceptor const& ) = delete;

    // The accepting pump's callback: false to go on accepting, StopException for a refused one.
    bool Accept( SocketAddress const& from, OwnedStreamSocket socket );
    // The accepting pump's limiter: true while no connection should be accepted.
    bool LimitConnections();
    // Closes accepted connections whose first datagram is overdue; Accept and LimitConnections
    // call it. Only on the accepting thread, which alone takes pumps from the factory: a pump is
    // then known to still carry the connection it was started with. Returns how many it closed.
    unsigned CloseConnectionsWithoutDatagram();

    void SetNetworkMultiplexer( std::shared_ptr<StreamFilterFactory> multiplexer );
    void SetProtocolMultiplexer( std::shared_ptr<StreamFilterFactory> multiplexer );

    StreamToDatagramAdapter* NewAdapter();

    void ConnectReflector( SocketAddress const& address );
    void ConnectServerReflector();
    bool HasReflectorConnection( SocketAddress const& address );
    bool IsReflectorAddress( SocketAddress const& address ) const;
    void ClearReflectorAddresses();
    void StopReflector();
    void StopAllReflecting();
    // The TLS peer certificate of the server reflector connection; null without one or without
    // TLS.
    Owned<Certificate*, DisposeByDeleting> GetServerReflectorCertificate();

    // The demultiplexer's forwarder; records which peer was heard from and always answers false.
    bool ForwardHandler( MessageLabel const& label,
                         Range<std::uint8_t const*> datagram,
                         MessageEndpoint& endpoint );

    void SetLastPeerReceiveTime( ClientAddress const& address );
    void SetLastBackPeerReceiveTime( ClientAddress const& address );
    MonotonicTime GetLastPeerReceiveTime() const;
    MonotonicTime GetLastBackPeerReceiveTime() const;
    ClientAddress GetLastPeerAddress() const;
    ClientAddress GetLastBackPeerAddress() const;
    ClientAddress GetSourceAddress() const;

    // The inactivity time-out of reflector connections and of the connections accepted from now
    // on; the stop check follows the registration interval with it.
    void SetReflectorConnectionTimeout( TimeDifference timeout );
    TimeDifference GetReflectorConnectionTimeout() const;

    std::map<SocketAddress, unsigned> GetHubConnectionCounts();

    void StopFactory();
    void ResetFactory();
    void Stop();
    void Reset();

    unsigned GetConnectionLimit() const { return m_connectionLimit; }

    unsigned GetReflectorDelayForTesting( SocketAddress const& address );

private:
    // An accepted connection: an agent keeps it while the connection lasts, a server until its
    // first datagram.
    struct AcceptedConnection {
        MonotonicTime accepted;
        StreamPump* pump;
        std::weak_ptr<MessageEndpoint> endpoint;
        std::weak_ptr<StreamToDatagramAdapter> reader;
        SocketAddress from;
        IP6Address source;
    };

    bool LimitsEachAddress() const { return m_factories.Exists(); }

    // Drops ended connections (and, on servers, those that delivered) and takes out the ones
    // whose first datagram is overdue.
    std::vector<AcceptedConnection> PruneAndTakeOverdue( MonotonicTime now );
    // Stops the connection's pump if it still carries that connection.
    bool CloseAccepted( AcceptedConnection const& connection );
    MonotonicTime LastHeard( AcceptedConnection const& connection ) const;

    // The connection heard from least recently among those of one source address (or all) and
    // how many there are.
    struct Quietest {
        Potential<AcceptedConnection> connection;
        MonotonicTime since;
        unsigned count = 0;
    };

    Quietest FindQuietest( IP6Address const* source ) const;
    // False when the address is at its bound and none of its connections has been quiet long
    // enough to give way; otherwise a connection that gave way has been closed.
    bool MakeRoomForAddress( SocketAddress const& from );
    // Closes the connection quiet longest; false when there is none to close.
    bool CloseQuietestConnection();

    bool IsFactoryStopping() const;
    bool IsReflectorStopping() const;
    bool IsStopped() const;
    SocketAddress ServerAddress() const;
    void ConnectReflectorOnce( SocketAddress const& address, bool toServer );

    Clock& m_clock;
    NetworkConfig& m_config;
    ThreadModel& m_threadModel;
    StopInterface& m_stop;
    StreamPumpFactory& m_pumpFactory;
    OptionalRef<ConnectionFactories> m_factories;
    std::shared_ptr<StreamPump::Stream> m_handler;
    Pseudorandomizer m_random;
    Owned<Mutex*, DisposeByDeleting> m_factoryMutex;
    MutexGuarded<TimeDifference> m_inactivityTimeout;
    std::map<SocketAddress, MonotonicTime> m_reflectorAttemptTimes;
    std::map<SocketAddress, unsigned> m_reflectorBackoff;
    MutexGuarded<std::pair<MonotonicTime, ClientAddress>> m_lastPeer;
    MutexGuarded<std::pair<MonotonicTime, ClientAddress>> m_lastBackPeer;
    MutexGuarded<bool> m_reflectorStopping;
    MutexGuarded<bool> m_factoryStopping;
    MutexGuarded<bool> m_stopped;
    unsigned m_connectionLimit;
    std::set<SocketAddress> m_reflectorAddresses;
    MonotonicTime m_lastCleaning;
    RecyclablePool<StreamToDatagramAdapter> m_pool;
    bool m_readersKnowAcceptor;
    MutexGuarded<std::shared_ptr<StreamFilterFactory>> m_networkMultiplexer;
    MutexGuarded<std::shared_ptr<StreamFilterFactory>> m_protocolMultiplexer;
    Owned<Mutex*, DisposeByDeleting> m_reflectorMutex;
    std::vector<std::unique_ptr<ConnectionFactory::Connection>> m_peerReflectors;
    Owned<ConnectionFactory::Connection*, DisposeByDeleting> m_serverReflector;
    MutexGuarded<std::vector<AcceptedConnection>> m_accepted;
};
