// Topology.cpp - the manager, the send queue and the report connection put together.

#include "Topology/Topology.h"

#include "Foundation/LogStream.h"
#include "Messages/QueryMessage.h"
#include "Network/ConnectionFactory.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/StopInterface.h"

namespace {

unsigned Seed() {
    return KorvelCryptosystem()->GenerateWord32();
}

}  // namespace

Topology::Topology( ThreadModel& threadModel,
                    Clock& clock,
                    Network& network,
                    NetworkConfig& config,
                    StopInterface& stop,
                    ConnectionFactories& factories )
    : m_config( config ),
      m_stop( stop ),
      m_reports( threadModel, clock, config, stop, factories.Server() ),
      m_throttle( clock, config, stop ),
      m_manager(
          threadModel,
          clock,
          config.GetBaseFolder(),
          stop,
          network,
          config,
          factories,
          [this] { m_reports.CloseIdleReportConnection(); },
          Seed() ),
      m_connections( m_manager ),
      m_queue( clock,
               threadModel,
               stop,
               config,
               m_manager.SendingSchedule(),
               config.GetBaseFolder(),
               Seed(),
               m_connections,
               *this ),
      m_door( config, [this]( Range<std::uint8_t const*> datagram, bool back ) {
          m_queue.SendToPeer( datagram, back );
          m_throttle.ThrottleMessageSpeed( back );
      } ) {
    m_queue.LoadTopologyData();
}

Topology::~Topology() {
    // The sending thread runs the queue's work: it must end before the queue goes.
    if ( !m_manager.IsStopped() ) {
        try {
            Stop();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to stop the topology: " << WhatOfCaughtException() );
        }
    }
}

void Topology::Start() {
    m_manager.Start();
    m_manager.SendingSchedule().Push(
        [this]( WorkEvent const& event ) { return DoReportRetries( event ); }, 0 );
}

void Topology::Stop() {
    m_queue.SetStopping();
    m_manager.Stop();
    m_queue.SaveTopologyData();
    m_reports.Close();
}

void Topology::DoSendControl( Range<std::uint8_t const*> datagram,
                              bool unused,
                              bool* dropped,
                              bool back ) {
    m_door.DoSendControl( datagram, unused, dropped, back );
}

void Topology::DoSendNewReport( Range<std::uint8_t const*> report ) {
    m_reports.DoSendNewReport( report );
}

bool Topology::SendQuestionControl( QueryMessage const& question, bool back ) {
    bool dropped = false;
    SendControl( HypothesisProtocol_1(), IntendedForClientControl(), question, true, &dropped,
                 back );
    return dropped;
}

WorkReply Topology::DoReportRetries( WorkEvent const& event ) {
    KORVEL_LOG( 80, "Enter DoReportRetries" );
    WorkReply reply;
    if ( event.flushing ) {
        reply.quit = true;
        return reply;
    }
    try {
        m_reports.RetryFailedReports();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to retry reports: " << WhatOfCaughtException() );
    }
    if ( !m_stop.IsStopped() ) {
        m_manager.SendingSchedule().PushAfter(
            TimeDifference( m_config.failedReportThreadIntervalSeconds.Get() ),
            [this]( WorkEvent const& e ) { return DoReportRetries( e ); }, 0 );
    }
    return reply;
}

std::optional<PeerSendQueue::Lease> Topology::Connections::AcquireConnection( bool back ) {
    TopologyManager::PeerConnection* const connection = m_manager.AcquireCurrentConnection( back );
    if ( connection == nullptr ) {
        return std::nullopt;
    }
    return PeerSendQueue::Lease{ connection, connection->endpoint.get(),
                                 connection->ackReceiver.get(), connection->address };
}

void Topology::Connections::ReleaseConnection( PeerSendQueue::Lease const& lease ) {
    m_manager.ReleaseConnection(
        static_cast<TopologyManager::PeerConnection*>( const_cast<void*>( lease.connection ) ),
        false );
}

void Topology::Connections::FailConnection( PeerSendQueue::Lease const& lease, bool ) {
    m_manager.ReleaseConnection(
        static_cast<TopologyManager::PeerConnection*>( const_cast<void*>( lease.connection ) ),
        true );
}
