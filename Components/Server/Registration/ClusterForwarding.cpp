// ClusterForwarding.cpp - the last reports of this server's agents passed to the cluster's other
// servers, with the current string-retry batch, and the refusal of forwarded reports that come
// from anyone but a current peer.

#include <memory>

#include "Cryptosystem/Authentication.h"
#include "Foundation/LogStream.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/MessageIntents.h"
#include "Network/MessageEndpoint.h"
#include "Network/RecyclablePool.h"
#include "Runtime/Clock.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Cluster/ClusterBatchSending.h"
#include "Server/Cluster/ClusterPeerAddresses.h"
#include "Server/Cluster/ServerConnection.h"
#include "Server/Cluster/ServerConnectionSet.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Settings/SettingsCache.h"

void SQLNetConfig::DoSendClusterBatch( std::string ownServerName, StopInterface& stop ) {
    auto const stopped = [&] { return GetBatchStopFlag() || stop.IsStopped(); };
    if ( stopped() ) {
        return;
    }
    // Owned here: whether or not a peer takes them, the reports of this run end with it.
    std::vector<std::unique_ptr<LastReportMessage>> const owned =
        FlushReports( *m_lastReportsForCluster );
    std::vector<LastReportMessage*> batch;
    batch.reserve( owned.size() );
    for ( std::unique_ptr<LastReportMessage> const& report : owned ) {
        batch.push_back( report.get() );
    }
    if ( !batch.empty() ) {
        m_lastReportBatchSize = static_cast<unsigned>( batch.size() );
    }

    KORVEL_LOG( 40, "Check Server Connections." );
    try {
        CheckServerConnections( ownServerName, stop );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unable to check server connections" );
    }
    std::vector<std::shared_ptr<ServerConnection>> const peers =
        m_serverConnections->GetConnections( m_batchStopFlag );
    // A stop cuts the list short; the previous peers stand until a whole list is read.
    if ( !stopped() ) {
        m_clusterPeers->Set( PeerSendAddresses( peers ) );
    }
    if ( peers.empty() ) {
        return;
    }

    KORVEL_LOG( 40, "Send message batch to cluster servers, size=" << batch.size() );
    for ( LastReportMessage* report : batch ) {
        if ( stopped() ) {
            break;
        }
        report->counters.Set( kForwardedMarkWord,
                              report->counters.Get( ActivityCounters::computerID ) );
    }
    AbsoluteTime const now = m_clock.Now();
    for ( std::shared_ptr<ServerConnection> const& peer : peers ) {
        if ( stopped() ) {
            break;
        }
        TakePeerTurn( *peer, m_clock, [&] {
            RecordLastConnectData( m_clusterOutgoingLastConnect, *peer->GetSharedEndpoint(), now );
            SendBatch( *peer, batch, stop );
            SendStringRetries( *peer, stop );
        } );
    }
}

void SQLNetConfig::CheckServerConnections( std::string const& ownName, StopInterface& ) {
    m_serverConnections->RefreshConnections( ownName );
    m_batchMaxBytesPerSend.store(
        GetGlobalSettingsCache().GetUInt32SettingValue( "BatchMaxBytesPerSend", 14000 ) );
}

void SQLNetConfig::SendBatch( ServerConnection& peer,
                              std::vector<LastReportMessage*> const& batch,
                              StopInterface& stop ) {
    KORVEL_LOG( 40, "Send LastReportMessage batch of size " << batch.size()
                                                            << " to server: " << peer.GetName() );
    // The label names no sender: a receiving server goes by the connection's address.
    ClientAddress source;
    BatchMessageSender sender( peer, source, m_batchMaxBytesPerSend.load(),
                               m_serverConnections->GetConnectTimeout(), m_protocol, stop, m_clock,
                               m_threadModel, m_network, m_batchStopFlag );
    SendBatchOldestFirst(
        sender, peer, batch, IntendedForClientControl(),
        [&] { return GetBatchStopFlag() || stop.IsStopped(); },
        [&]( LastReportMessage const& report ) {
            m_oversizedClusterReports.fetch_add( 1 );
            KORVEL_LOG( 0, "LastReportMessage too large for a cluster batch, dropped: "
                               << report.hostName.substr( 0, 64 ) );
        } );
}

void SQLNetConfig::SendStringRetries( ServerConnection& peer, StopInterface& ) {
    std::vector<EventID> retries;
    unsigned generation = 0;
    unsigned ttl = 0;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        generation = m_stringRetryGeneration.Get();
        auto const sent = m_stringRetryGenerationSent.find( peer.GetName() );
        if ( sent == m_stringRetryGenerationSent.end() || sent->second < generation ) {
            retries = m_stringRetries;
            ttl = m_stringRetryTtl.Get();
        }
    }
    if ( retries.empty() ) {
        return;
    }
    KORVEL_LOG(
        40, "SQLNetConfig: Sending string retry message for " << retries.size() << " strings." );
    try {
        std::vector<StringRetryMessage::Entry> entries;
        entries.reserve( retries.size() );
        for ( EventID const& event : retries ) {
            entries.emplace_back( event, 0u );
        }
        AbsoluteTime const expiry =
            m_clock.Now() + TimeDifference( 60.0 * m_stringRetryExpirationMinutes.load() );
        StringRetryMessageSigned const content( std::move( entries ), {}, ttl, expiry );
        AuthenticatedBlock block;
        {
            Owned<AuthenticationCreator*, DisposeByDeleting> const signer = m_pusher.MakeSigner();
            block = AuthenticatedBlock( *signer, m_protocol, IntendedForClientControl(), content );
        }
        StringRetryMessageClear clear;
        clear.ttl = 1;
        std::shared_ptr<MessageEndpoint> const endpoint = peer.GetSharedEndpoint();
        RegistrationReply( m_messageSender, *endpoint )
            .SendSignedPairNow( clear, KeptSignedBlock( block ) );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Failed to send string retry messages to " << peer.GetName() << " - "
                                                                   << WhatOfCaughtException() );
    }
    // Offered once per generation, whether or not the offer got through.
    WriteLock const lock = LockForWriting( *m_contentLock );
    m_stringRetryGenerationSent[peer.GetName()] = generation;
}

bool SQLNetConfig::RefuseStrangersForwardedReport( LastReportMessage const& report,
                                                   MessageEndpoint const& from ) {
    if ( !IsForwardedReport( report ) || m_clusterPeers->Contains( from ) ) {
        return false;
    }
    m_refusedForwardedReports.fetch_add( 1 );
    std::string sender;
    try {
        sender = from.GetSendAddress().ToString();
    } catch ( ... ) {
        sender = "(unknown)";
    }
    KORVEL_LOG( 40,
                "Refused forwarded last report from a server that is no cluster peer: " << sender );
    return true;
}

void SQLNetConfig::AddClusterDiagnostics( ServerDiagnosticData& data ) {
    data.AddKeyValue( "Refused Forwarded Reports",
                      static_cast<unsigned long>( m_refusedForwardedReports.load() ) );
    data.AddKeyValue( "Oversized Cluster Reports Dropped",
                      static_cast<unsigned long>( m_oversizedClusterReports.load() ) );
}

void SQLNetConfig::SetClusterPeerAddressesForTesting( std::set<std::string> addresses ) {
    m_clusterPeers->Set( std::move( addresses ) );
}
