// Topology.h - a node's single door to the network for outgoing protocol messages: control
// messages along the chain of peers, reports to the server.

#pragma once

#include <array>
#include <cstdint>

#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Network/DatagramLimits.h"
#include "Topology/ControlSending.h"
#include "Topology/ControlThrottle.h"
#include "Topology/NetworkConfig.h"
#include "Topology/PeerSendQueue.h"
#include "Topology/ReportConnection.h"
#include "Topology/TopologyManager.h"

class ConnectionFactories;
class Network;
class StopInterface;
class ThreadModel;
struct WorkEvent;
struct WorkReply;

// Control messages are labelled with this node's address and no destination, queued for the
// current peer connection of their direction (the producer is then paced to MessagesPerSecond),
// and sent by the manager's sending thread; they are dropped, with the dropped flag set, while
// the ring has fewer than two addresses. Reports are labelled to the server and sent at once on
// the report connection; a failed report is retried in the background. Neither road throws for
// a failed send. Owns the peer connection manager, whose send queue it fills and whose message
// buffer it loads at construction and saves at Stop. Producers on the main schedule thread;
// retries on the sending thread; the idle close on the closing thread.
class Topology : public ControlMessageDoor,
                 public ReportMessageDoor,
                 public PeerSendQueue::Fallback {
public:
    Topology( ThreadModel& threadModel,
              Clock& clock,
              Network& network,
              NetworkConfig& config,
              StopInterface& stop,
              ConnectionFactories& factories );
    ~Topology() override;

    Topology( Topology const& ) = delete;
    Topology& operator=( Topology const& ) = delete;

    void Start();
    // The manager first (its threads, connections and message buffer), then the report
    // connection.
    void Stop();

    ClientAddress GetCurrentPeerAddress( bool back ) {
        return m_manager.GetCurrentPeerAddress( back );
    }

    TopologyManager& GetManager() { return m_manager; }

    // The first flag is passed through and not used; dropped, when given, tells whether the
    // message was dropped instead of queued.
    template <typename T>
    void SendControl( HypothesisProtocol_1 const& protocol,
                      MessageIntent const& intent,
                      T const& message,
                      bool unused,
                      bool* dropped,
                      bool back ) {
        ::SendControl( *this, m_config, protocol, intent, message, unused, dropped, back );
    }

    // A signed pair relayed with its authenticated block unchanged, under the outer intent.
    template <typename C>
    void SendSignedPair( MessageIntent const& intent,
                         SignedPairRelay<C> const& pair,
                         bool unused,
                         bool* dropped,
                         bool back ) {
        ::SendControl( *this, m_config, intent, pair, unused, dropped, back );
    }

    template <typename T>
    void SendReport( HypothesisProtocol_1 const& protocol,
                     MessageIntent const& intent,
                     T const& message ) {
        ::SendReport( *this, m_config, protocol, intent, message );
    }

    void DoSendControl( Range<std::uint8_t const*> datagram,
                        bool unused,
                        bool* dropped,
                        bool back ) override;
    void DoSendNewReport( Range<std::uint8_t const*> report ) override;

    void CloseIdleReportConnection() { m_reports.CloseIdleReportConnection(); }

    void RetryFailedReports() { m_reports.RetryFailedReports(); }

    std::uint32_t FailedReportCount() { return m_reports.FailedReportCount(); }

    // The retry pass on the sending thread; pushes itself again unless stopping.
    WorkReply DoReportRetries( WorkEvent const& event );

    PeerSendQueue& GetSendQueueForTesting() { return m_queue; }

    ReportConnection& GetReportConnectionForTesting() { return m_reports; }

private:
    // The send queue's view of the manager's connection lists.
    class Connections : public PeerSendQueue::Connections {
    public:
        explicit Connections( TopologyManager& manager ) : m_manager( manager ) {}

        std::optional<PeerSendQueue::Lease> AcquireConnection( bool back ) override;
        void ReleaseConnection( PeerSendQueue::Lease const& lease ) override;
        void FailConnection( PeerSendQueue::Lease const& lease, bool back ) override;

    private:
        TopologyManager& m_manager;
    };

    void SendNewReport( Range<std::uint8_t const*> report ) override { DoSendNewReport( report ); }

    bool SendQuestionControl( QueryMessage const& question, bool back ) override;

    NetworkConfig& m_config;
    StopInterface& m_stop;
    // Before the manager, whose closing thread closes it when idle.
    ReportConnection m_reports;
    ControlThrottle m_throttle;
    TopologyManager m_manager;
    Connections m_connections;
    PeerSendQueue m_queue;
    PeerControlDoor m_door;
};
