// TopologyManager.h - an agent's connections to its neighbours in the ring: forward and back
// connections it opens itself, connections peers hand it by reflection, and their closing.

#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Messages/MessageDemultiplexer.h"
#include "Network/ClientAddress.h"
#include "Network/ConnectionFactory.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/Pseudorandomizer.h"
#include "Topology/TopologyThread.h"

class Clock;
class DatagramAckReceiver;
class DatagramOnStreamAcceptor;
class MessageEndpoint;
class Mutex;
class Network;
class NetworkConfig;
class StopInterface;
class ThreadModel;

// In each direction the connection to the nearest peer comes first and is the current one; up to
// ExtraConnectionLimit more stay open to the next-nearest peers and are renewed when older than
// ExtraConnectionTimeLimit. Connections are never destroyed where they fail: they move to the
// closing set and the closing thread destroys them once no send uses them. A peer may hand over
// a connection by reflection only when its announced address is in the current ring; one peer
// gets one such connection per direction, and each direction adopts at most
// kMaxAdoptedConnections. All lists are guarded by the connection mutex.
class TopologyManager : public ReflectionMessageHandler {
public:
    // Slots of the network model's peer addresses that hold the current peers.
    static constexpr unsigned kCurrentForwardPeerSlot = 0;
    static constexpr unsigned kCurrentBackPeerSlot = 1;
    static constexpr std::size_t kMaxAdoptedConnections = 16;

    class PeerConnection {
    public:
        PeerConnection() = default;
        ~PeerConnection();
        PeerConnection( PeerConnection const& ) = delete;
        PeerConnection& operator=( PeerConnection const& ) = delete;

        std::shared_ptr<MessageEndpoint> endpoint;
        Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection;
        std::shared_ptr<DatagramAckReceiver> ackReceiver;
        ClientAddress address;
        // Handed over by the peer rather than opened here.
        bool adopted = false;
    };

    // What the owner does on the closing thread before each closing pass (closing its idle
    // report connection); may throw.
    using IdleWork = std::function<void()>;

    TopologyManager( ThreadModel& threadModel,
                     Clock& clock,
                     std::string const& workingFolder,
                     StopInterface& stop,
                     Network& network,
                     NetworkConfig& config,
                     ConnectionFactories& factories,
                     IdleWork closeIdleReportConnection,
                     unsigned seed );
    ~TopologyManager() override;

    TopologyManager( TopologyManager const& ) = delete;
    TopologyManager& operator=( TopologyManager const& ) = delete;

    void Start();
    void Stop();
    bool IsStopped() const;

    ClientAddress GetCurrentPeerAddress( bool back );

    // Not owned; connects a reflector to every peer it connects to.
    void SetReflectorAcceptor( DatagramOnStreamAcceptor* acceptor ) { m_acceptor = acceptor; }

    bool RequireDestinationToMatchSendAddress() override;
    void AcceptReflectionEndpoint( std::shared_ptr<MessageEndpoint> endpoint,
                                   std::shared_ptr<DatagramAckReceiver> ackReceiver,
                                   ClientAddress address ) override;

    void ConnectToPeers();
    void ConnectToNextForward( ClientAddress const& address, MonotonicTime now, bool extra );
    void ConnectToNextBack( ClientAddress const& address, MonotonicTime now, bool extra );
    Owned<PeerConnection*, DisposeByDeleting> MakePeerConnection( ClientAddress const& address );
    Owned<PeerConnection*, DisposeByDeleting> MakePeerConnectionFromSharedEndpoint(
        std::shared_ptr<MessageEndpoint> endpoint,
        std::shared_ptr<DatagramAckReceiver> ackReceiver );
    static void RemoveConnection( std::vector<PeerConnection*>& list, PeerConnection* connection );
    void SortForwardFirst( std::vector<PeerConnection*>& list );
    void SortBackFirst( std::vector<PeerConnection*>& list );

    WorkReply DoConnecting( WorkEvent const& event );
    WorkReply DoClosing( WorkEvent const& event );

    // The sending side: the current connection of a direction, counted as in use until
    // released; null when the direction has none. A failed send moves it to the closing set.
    PeerConnection* AcquireCurrentConnection( bool back );
    void ReleaseConnection( PeerConnection* connection, bool failed );

    MainWorkSchedule& SendingSchedule() { return m_sending.Schedule(); }

    std::string const& GetWorkingFolder() const { return m_workingFolder; }

    // Addresses of each list in order, and the size of the closing set.
    std::vector<ClientAddress> GetAddressesForTesting( bool back );
    std::size_t GetClosingCountForTesting();

private:
    void ConnectToNext( ClientAddress const& address, MonotonicTime now, bool extra, bool back );
    void SelectFirst( std::vector<PeerConnection*>& list, bool back );
    void Publish( std::vector<PeerConnection*> const& list, bool back );

    std::vector<PeerConnection*>& List( bool back ) { return back ? m_back : m_forward; }

    void Destroy( PeerConnection* connection );

    ThreadModel& m_threadModel;
    Clock& m_clock;
    StopInterface& m_stop;
    NetworkConfig& m_config;
    ConnectionFactories& m_factories;
    IdleWork m_closeIdleReportConnection;
    TopologyThread m_sending;
    TopologyThread m_connecting;
    TopologyThread m_closing;
    std::string m_workingFolder;
    Pseudorandomizer m_random;
    DatagramOnStreamAcceptor* m_acceptor = nullptr;
    Owned<Mutex*, DisposeByDeleting> m_connectionMutex;
    std::vector<PeerConnection*> m_back;
    std::vector<PeerConnection*> m_forward;
    std::set<PeerConnection*> m_closingSet;
    std::map<PeerConnection*, std::uint32_t> m_useCounts;
    std::map<PeerConnection*, MonotonicTime> m_creationTimes;
    std::map<ClientAddress, MonotonicTime> m_connectFailures;
};
