// SQLStringHashesCluster.cpp - the store's share of the cluster: answering string retries and
// sending the queued texts to the other servers in batches.

#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Network/MessageEndpoint.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Server/Cluster/BatchMessageSender.h"
#include "Server/Cluster/ClusterBatchSending.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Settings/SettingsCache.h"
#include "Server/Strings/SQLStringHashes.h"

namespace {

HypothesisProtocol_1 const& Protocol() {
    static HypothesisProtocol_1 const protocol;
    return protocol;
}

// A text a retry asks for, as the cluster job sends it.
StringHashMessage Retried( unsigned how, std::string text, unsigned what ) {
    return StringHashMessage( how, std::move( text ), 0, what, 0, false, false );
}

bool Stopping( AtomicExchangeablePrivate::AtomicExchangeable<unsigned int> const& flag,
               StopInterface& stop ) {
    return flag.Get() != 0 || stop.IsStopped();
}

}  // namespace

void SQLStringHashes::StringRetryHandler( StringRetryMessageSigned const& retry ) {
    m_stringRetriesReceived.fetch_add( 1 );
    if ( m_noClusterServers.load() == 1 ) {
        return;
    }
    if ( m_clock.Now() > retry.expiry ) {
        KORVEL_LOG( 20, "SQLStringHashes: Received expired StringRetryMessage." << std::endl );
        return;
    }
    for ( StringRetryMessage::Entry const& entry : retry.message.first ) {
        unsigned const what = entry.first.whatHash;
        unsigned const how = entry.first.valueHash;
        try {
            KORVEL_LOG( 80, "SQLStringHashes: Received StringRetryMessage Add Hash="
                                << how << " What=" << what << std::endl );
            PerSensorStringCache* const cache = FindStringCache( what );
            if ( cache == nullptr ) {
                KORVEL_LOG( 80, "SQLStringHashes: WhatHash not found: " << what << std::endl );
                continue;
            }
            if ( !cache->HasHash( how ) ) {
                continue;
            }
            if ( cache->GetCollisionFlag( how ) ) {
                std::pair<std::string, std::string> colliding = cache->GetCollidingStrings( how );
                KORVEL_LOG( 80, "SQLStringHashes: HashCollision: Found 2 Strings in cache: first="
                                    << colliding.first << " second=" << colliding.second
                                    << std::endl );
                AddToClusterBatch( Retried( how, std::move( colliding.first ), what ) );
                AddToClusterBatch( Retried( how, std::move( colliding.second ), what ) );
            } else {
                std::string text = cache->GetStringFromHash( how, 0 );
                KORVEL_LOG( 80, "SQLStringHashes: Found String Retry in cache: Text="
                                    << text << std::endl );
                AddToClusterBatch( Retried( how, std::move( text ), what ) );
            }
        } catch ( ... ) {
            KORVEL_LOG( 20, "SQLStringHashes: Error checking for string: "
                                << WhatOfCaughtException() << std::endl );
        }
    }
}

void SQLStringHashes::CheckServerConnections( std::string const& ownServerName, StopInterface& ) {
    // A store made without a database has no cluster.
    if ( m_serverConnections == nullptr ) {
        return;
    }
    m_serverConnections->RefreshConnections( ownServerName );
    m_batchMaxBytesPerSend =
        GetGlobalSettingsCache().GetUInt32SettingValue( "BatchMaxBytesPerSend", 14000 );
}

void SQLStringHashes::DoSendClusterBatch( std::string ownServerName, StopInterface& stop ) {
    if ( Stopping( m_batchStopFlag, stop ) ) {
        return;
    }
    // Most recent first, so the last element is the oldest. Shared: a peer that misses the batch
    // keeps the same messages in its backlog.
    std::vector<std::shared_ptr<StringHashMessage>> batch;
    for ( StringHashMessage* message : m_clusterQueue->Flush() ) {
        batch.emplace_back( message );
    }
    if ( !batch.empty() ) {
        m_lastStringBatchSize.exchange( static_cast<std::uint32_t>( batch.size() ) );
    }

    KORVEL_LOG( 40, "Check Server Connections." << std::endl );
    try {
        CheckServerConnections( ownServerName, stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unable to check server connections" << std::endl );
    }

    std::vector<std::shared_ptr<ServerConnection>> peers;
    if ( m_serverConnections != nullptr ) {
        peers = m_serverConnections->GetConnections( m_batchStopFlag );
    }
    // Only the hosts listed now may send this server forwarded texts; a peer not reachable at
    // the moment keeps the address it last had.
    std::set<std::string> names;
    for ( std::shared_ptr<ServerConnection> const& peer : peers ) {
        names.insert( peer->GetName() );
    }
    // A stop cuts the list short; the previous peers stand until a whole list is read.
    if ( Stopping( m_batchStopFlag, stop ) ) {
        return;
    }
    SetClusterPeerAddresses( PeerSendAddresses( peers ) );
    // Backlogs of servers that left the cluster go with them.
    for ( auto entry = m_peerBacklogs.begin(); entry != m_peerBacklogs.end(); ) {
        entry =
            names.count( entry->first ) != 0 ? std::next( entry ) : m_peerBacklogs.erase( entry );
    }

    if ( peers.empty() ) {
        m_noClusterServers.exchange( 1 );
        return;
    }
    m_noClusterServers.exchange( 0 );
    KORVEL_LOG( 40, "Send message batch to cluster servers, size=" << batch.size() << std::endl );

    for ( std::shared_ptr<StringHashMessage> const& message : batch ) {
        if ( Stopping( m_batchStopFlag, stop ) ) {
            break;
        }
        message->tryReport = false;
        message->ttl = 0;
        message->pluralSet = true;
    }

    for ( std::shared_ptr<ServerConnection> const& peer : peers ) {
        if ( Stopping( m_batchStopFlag, stop ) ) {
            break;
        }
        // What the peer missed before goes first (it is older), then this run's batch.
        std::vector<std::shared_ptr<StringHashMessage>>& backlog = m_peerBacklogs[peer->GetName()];
        std::vector<std::shared_ptr<StringHashMessage>> own = batch;
        own.insert( own.end(), backlog.begin(), backlog.end() );
        std::vector<StringHashMessage*> pointers;
        pointers.reserve( own.size() );
        for ( std::shared_ptr<StringHashMessage> const& message : own ) {
            pointers.push_back( message.get() );
        }
        bool const sent =
            TakePeerTurn( *peer, m_clock, [&] { SendBatch( *peer, pointers, stop ); } ) ==
                PeerTurn::Sent &&
            !Stopping( m_batchStopFlag, stop );
        if ( sent ) {
            backlog.clear();
            continue;
        }
        // Kept for this peer alone, newest dropped (and counted) beyond the queue's bound.
        if ( own.size() > MaxClusterQueue ) {
            std::size_t const excess = own.size() - MaxClusterQueue;
            m_clusterDropped.fetch_add( excess );
            own.erase( own.begin(), own.begin() + static_cast<std::ptrdiff_t>( excess ) );
        }
        backlog = std::move( own );
    }
}

void SQLStringHashes::SendBatch( ServerConnection& peer,
                                 std::vector<StringHashMessage*> const& batch,
                                 StopInterface& stop ) {
    KORVEL_LOG( 40, "Sending StringHashMessage batch of size: " << batch.size() << " to to server: "
                                                                << peer.GetName() << std::endl );
    KORVEL_ASSERT( m_network != nullptr );
    TimeDifference const timeout = m_serverConnections != nullptr
                                       ? m_serverConnections->GetConnectTimeout()
                                       : TimeDifference( 4 );
    BatchMessageSender sender( peer, m_batchSourceAddress, m_batchMaxBytesPerSend, timeout,
                               Protocol(), stop, m_clock, m_threadModel, *m_network,
                               m_batchStopFlag );
    SendBatchOldestFirst(
        sender, peer, batch, IntendedForHypothesisReporting(),
        [&] { return Stopping( m_batchStopFlag, stop ); },
        [&]( StringHashMessage const& message ) {
            m_clusterDropped.fetch_add( 1 );
            KORVEL_LOG( 0, "StringHashMessage too large for a cluster batch, dropped: Hash="
                               << message.stringHash << ", WhatHash= " << message.whatHash
                               << std::endl );
        } );
}

std::size_t SQLStringHashes::PeerBacklogForTesting( std::string const& peer ) const {
    auto const found = m_peerBacklogs.find( peer );
    return found == m_peerBacklogs.end() ? 0 : found->second.size();
}
