// SQLQueryMessageCluster.cpp - sharing reports with the cluster's other servers: the cluster job,
// the batches sent to one peer, and the refusal of batches that strangers send.

#include <array>
#include <exception>
#include <utility>

#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Network/MessageEndpoint.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Server/Cluster/BatchMessageSender.h"
#include "Server/Cluster/ClusterBatchSending.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Results/ReportQueue.h"
#include "Server/Results/SQLQueryMessage.h"
#include "Server/Settings/SettingsCache.h"

namespace {

// Reports of a question that expired longer ago than this are not kept for a failed peer.
TimeDifference const RetryExpiryGrace( 600 );

}  // namespace

void SQLQueryMessage::DoSendClusterBatch( std::string const& ownServerName, StopInterface& stop ) {
    auto stopped = [&] { return GetBatchStopFlag() || stop.IsStopped() || m_stop.IsStopped(); };
    if ( stopped() ) {
        return;
    }
    KORVEL_LOG( 40, "Check Server Connections." );
    try {
        CheckServerConnections( ownServerName );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unable to check server connections" );
    }
    std::vector<std::shared_ptr<ServerConnection>> const peers =
        m_serverConnections->GetConnections( m_batchStopFlag );
    if ( !stopped() ) {
        // The list is whole only when no stop cut it short.
        std::set<std::string> const addresses = PeerSendAddresses( peers );
        std::set<std::string> names;
        for ( auto const& peer : peers ) {
            names.insert( peer->GetName() );
        }
        SetClusterPeerAddresses( addresses );
        ClusterPeersChanged( addresses );
        for ( auto entry = m_peerRetries.begin(); entry != m_peerRetries.end(); ) {
            entry = names.count( entry->first ) != 0 ? std::next( entry ) : m_peerRetries.erase( entry );
        }
    }

    // Shared with the cache queue, so each report is copied before it is stripped. A server that
    // receives a stripped report caches it and does not pass it on.
    std::vector<QueuedReport*> const taken = m_clusterQueue->Flush();
    if ( !taken.empty() ) {
        m_lastReportBatchSize.store( static_cast<std::uint32_t>( taken.size() ) );
    }
    std::vector<QueryMessage> batch;
    if ( !peers.empty() ) {
        batch.reserve( taken.size() );
        for ( auto report = taken.rbegin(); report != taken.rend(); ++report ) {
            batch.push_back( ( *report )->Report() );
            batch.back().serial = 0;
            batch.back().ClearFilters();
        }
    }
    for ( QueuedReport* report : taken ) {
        report->Release();
    }
    if ( peers.empty() ) {
        return;
    }

    KORVEL_LOG( 40, "Send message batch to cluster servers, size=" << batch.size() );
    std::exception_ptr failure;
    for ( auto const& peer : peers ) {
        if ( stopped() ) {
            break;
        }
        auto retries = m_peerRetries.find( peer->GetName() );
        PeerTurn const turn = TakePeerTurn(
            *peer, m_clock,
            [&] {
                if ( retries != m_peerRetries.end() ) {
                    SendBatch( *peer, retries->second, stop );
                }
                SendBatch( *peer, batch, stop );
            },
            &failure );
        if ( turn == PeerTurn::Sent && retries != m_peerRetries.end() ) {
            m_peerRetries.erase( retries );
        } else if ( turn == PeerTurn::Failed ) {
            // Only this peer gets the batch again; the others go on and already have it.
            KeepForRetry( peer->GetName(), batch );
        }
    }
    if ( failure ) {
        std::rethrow_exception( failure );
    }
}

void SQLQueryMessage::CheckServerConnections( std::string const& ownServerName ) {
    m_serverConnections->RefreshConnections( ownServerName );
    m_batchMaxBytesPerSend.store(
        GetGlobalSettingsCache().GetUInt32SettingValue( "BatchMaxBytesPerSend", 14000 ) );
}

void SQLQueryMessage::SendBatch( ServerConnection& peer,
                                 std::vector<QueryMessage> const& batch,
                                 StopInterface& stop ) {
    KORVEL_LOG( 40, "Send QueryMessage batch of size: " << batch.size()
                                                        << " to server: " << peer.GetName() );
    TimeDifference const timeout = m_serverConnections->GetConnectTimeout();
    BatchMessageSender sender( peer, m_batchSourceAddress, m_batchMaxBytesPerSend.load(), timeout,
                               m_protocol, stop, m_clock, m_threadModel, m_network, m_batchStopFlag );
    auto stopped = [&] { return GetBatchStopFlag() || stop.IsStopped(); };
    // Heap-held: 64 KiB is too much for a job thread's stack.
    auto storage = std::make_unique<std::array<std::uint8_t, 2 + MAX_DATAGRAM_ON_STREAM_SIZE>>();
    SplitRange<std::uint8_t*> buffer( Range<std::uint8_t*>( storage->data(), storage->data() + storage->size() ) );
    for ( QueryMessage const& report : batch ) {
        if ( stopped() ) {
            break;
        }
        try {
            buffer = sender.SendBatchMessage( report, buffer, IntendedForHypothesisReporting() );
        } catch ( ... ) {
            peer.Reconnect( m_network, stop, m_clock, timeout );
            buffer = sender.SendBatchMessage( report, buffer, IntendedForHypothesisReporting() );
        }
    }
    if ( stopped() ) {
        return;
    }
    if ( !buffer.Fore().empty() ) {
        sender.DoSendBatch( buffer.Fore() );
    }
}

void SQLQueryMessage::KeepForRetry( std::string const& peerName, std::vector<QueryMessage> reports ) {
    AbsoluteTime const cutoff = m_clock.Now() - RetryExpiryGrace;
    std::vector<QueryMessage>& kept = m_peerRetries[peerName];
    for ( QueryMessage& report : reports ) {
        if ( report.Expiration() > cutoff ) {
            kept.push_back( std::move( report ) );
        } else {
            KORVEL_LOG( 0, "DROPPED QuestionReport because its expired, and communication failed, reportid="
                               << report.reportID );
        }
    }
    // A peer that stays away must not hold more than a queue's worth: the oldest go first.
    std::uint32_t const limit =
        GetGlobalSettingsCache().GetUInt32SettingValue( "report_queue_limit", DefaultQueueLimit );
    if ( kept.size() > limit ) {
        std::size_t const excess = kept.size() - limit;
        kept.erase( kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>( excess ) );
        m_droppedClusterRetries.fetch_add( excess, std::memory_order_relaxed );
    }
}

bool SQLQueryMessage::RefuseStrangersBatch( MessageEndpoint const& from ) {
    // Cluster batches name the loopback address as their sender; agents name their own.
    if ( !( from.GetDestinationAddress() == ClientAddress::LoopBack() ) || IsClusterPeer( from ) ) {
        return false;
    }
    m_refusedClusterReports.fetch_add( 1, std::memory_order_relaxed );
    KORVEL_LOG( 40, "Refused cluster report from a server that is no cluster peer: "
                        << from.GetSendAddress().ToString() );
    return true;
}

void SQLQueryMessage::ClusterPeersChanged( std::set<std::string> const& ) {}

void SQLQueryMessage::GetClusterDiagnostics( ServerDiagnosticData& data ) {
    data.AddKeyValue( "Refused Cluster Reports", static_cast<unsigned long>( m_refusedClusterReports.load() ) );
    data.AddKeyValue( "Cluster Retry Reports Dropped",
                      static_cast<unsigned long>( m_droppedClusterRetries.load() ) );
}

std::size_t SQLQueryMessage::GetPeerRetryCountForTesting( std::string const& peerName ) const {
    auto const found = m_peerRetries.find( peerName );
    return found == m_peerRetries.end() ? 0 : found->second.size();
}
