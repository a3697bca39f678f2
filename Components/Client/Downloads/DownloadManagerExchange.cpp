// DownloadManagerExchange.cpp - the download manager's chunk exchange: asking peers and the
// server for chunks, answering and passing on the requests of peers, and passing provisions on.

#include <algorithm>
#include <memory>

#include "Client/Downloads/DownloadManager.h"
#include "Download/URLHashCreator.h"
#include "Foundation/LogStream.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Network/ConnectionFactory.h"
#include "Network/DatagramFraming.h"
#include "Network/StreamAdapters.h"
#include "Runtime/Clock.h"
#include "Runtime/StopInterface.h"
#include "Topology/MessageSender.h"
#include "Topology/NetworkConfig.h"

namespace {

// How long one server exchange may wait for its answers, from its start.
constexpr double SERVER_EXCHANGE_LIMIT = 60;
// The server connection's inactivity time-out.
constexpr double SERVER_INACTIVITY = 300;

struct AskingLimits {
    std::uint64_t batch;
    std::uint64_t outstanding;
    TimeDifference timeout;
    Interval<TimeDifference> retry;
};

AskingLimits ReadLimits( NetworkConfig& config ) {
    return AskingLimits{ config.maxChunkRequestBatchSize.Get(),
                         config.maxChunkRequestsOutstanding.Get(),
                         config.chunkRequestTimeout.Get(),
                         Interval<TimeDifference>{ config.chunkRequestRetryTimeout.Get(),
                                                   config.chunkRequestRetryTimeoutMax.Get() } };
}

// Sends to the current peer of a direction unless it is blocked or there is none; true when sent.
bool GuardedSend( DownloadNodeOutput& output,
                  DownloadManager& manager,
                  auto const& message,
                  bool reverse ) {
    bool const blocked = reverse ? manager.Flags().Backward() : manager.Flags().Forward();
    if ( blocked || !output.HasCurrentPeer( reverse ) ) {
        return false;
    }
    bool failed = false;
    output.SendControlToPeerOnly( message, failed, reverse );
    return !failed;
}

}  // namespace

DownloadChunkRequestHistory DownloadManager::RequestHistoryOfChunk( DownloadChunkID const& id ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_collection->RequestHistoryOfChunk( id );
}

DownloadChunkRequestHistory DownloadManager::AcceptChunk( Range<unsigned char const*> data ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_collection->AcceptChunk( data );
}

unsigned DownloadManager::GetChunkInitialTTL() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_networkConfig.chunkMessageInitialTTL.Get();
}

unsigned DownloadManager::GetChunkMessageExtraHops() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_networkConfig.chunkMessageExtraHops.Get();
}

bool DownloadManager::ScheduleChunk( DownloadChunkID const& id, bool reverse ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return ( reverse ? m_scheduledReverse : m_scheduledForward ).insert( id ).second;
}

bool DownloadManager::IsChunkScheduled( DownloadChunkID const& id, bool reverse ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return ( reverse ? m_scheduledReverse : m_scheduledForward ).count( id ) != 0;
}

void DownloadManager::SetChunkScheduled( DownloadChunkID const& id, bool reverse ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    ( reverse ? m_scheduledReverse : m_scheduledForward ).insert( id );
}

void DownloadManager::ClearChunkScheduled( DownloadChunkID const& id, bool reverse ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    ( reverse ? m_scheduledReverse : m_scheduledForward ).erase( id );
}

void DownloadManager::AddServerChunk( DownloadChunkID const& id ) {
    std::uint64_t dropped = 0;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        if ( m_serverChunks.size() < MAX_SERVER_CHUNKS || m_serverChunks.count( id ) != 0 ) {
            m_serverChunks.insert( id );
            return;
        }
        dropped = ++m_droppedServerChunks;
    }
    // The first drop and then every thousandth, so a flood does not flood the log too.
    if ( dropped % 1000 == 1 ) {
        KORVEL_LOG( 20, "Too many chunks to ask the server for; dropped "
                            << dropped << " chunk request(s) so far" << std::endl );
    }
}

std::uint64_t DownloadManager::DroppedServerChunks() {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    return m_droppedServerChunks;
}

std::vector<DownloadChunkID> DownloadManager::MergeChunksToAskFor(
    std::vector<DownloadChunkID> const& relay,
    bool reverse ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    AskingLimits const limits = ReadLimits( m_networkConfig );
    std::vector<DownloadChunkID> result;
    if ( relay.size() < limits.batch ) {
        std::uint64_t const room = limits.batch - relay.size();
        result = reverse ? m_collection->GetChunksToAskBackwardFor( room, limits.outstanding,
                                                                    limits.timeout, limits.retry )
                         : m_collection->GetChunksToAskForwardFor( room, limits.outstanding,
                                                                   limits.timeout, limits.retry );
    }
    result.insert( result.end(), relay.begin(), relay.end() );
    return result;
}

ProvideChunkMessage DownloadManager::GetProvideChunkMessage(
    DownloadChunkID const& id,
    DownloadChunkRequestHistory const& history,
    bool reverse ) {
    std::lock_guard<std::mutex> const hold( m_dataLock );
    m_chunkBuffer.resize( CHUNK_BUFFER_SIZE );
    Range<std::uint8_t*> const buffer( m_chunkBuffer.data(),
                                       m_chunkBuffer.data() + m_chunkBuffer.size() );
    std::size_t length = m_collection->ProvideChunk( buffer, id, history ).Fore().size();
    if ( URLHashCreator::IsURLHash( id.size() ) ) {
        Potential<URLMapDatabase::Entry> const found = m_urlMapDatabase->LookupByHash( id.AsRange() );
        if ( found.Exists() && found.Get().expiration > m_clock.Now() &&
             !( found.Get().identifier == DownloadIdentifier() ) ) {
            length = found.Get().Serialize( SplitRange<unsigned char*>( buffer ), id ).Fore().size();
        }
    }
    std::vector<std::uint8_t> data( m_chunkBuffer.begin(), m_chunkBuffer.begin() + length );
    unsigned const ttl = m_networkConfig.chunkMessageInitialTTL.Get();
    return ProvideChunkMessage( id, data, ttl, ttl, !reverse );
}

std::pair<AbsoluteTime, AbsoluteTime> DownloadManager::SendChunkRequests() {
    KORVEL_LOG( 80, "Sending requests for DownloadChunkCollection" << std::endl );
    std::vector<DownloadChunkID> backward;
    unsigned ttl = 0;
    AskingLimits limits;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        limits = ReadLimits( m_networkConfig );
        backward = m_collection->GetChunksToAskBackwardFor( limits.batch, limits.outstanding,
                                                            limits.timeout, limits.retry );
        ttl = m_networkConfig.chunkMessageInitialTTL.Get();
    }
    if ( !backward.empty() ) {
        if ( m_flags.Leader() ) {
            KORVEL_LOG( 80, "Sending chunk request to server" << std::endl );
            {
                std::lock_guard<std::mutex> const hold( m_dataLock );
                for ( DownloadChunkID const& id : backward ) {
                    m_serverChunks.erase( id );
                }
                while ( backward.size() < limits.batch && !m_serverChunks.empty() ) {
                    backward.push_back( *m_serverChunks.begin() );
                    m_serverChunks.erase( m_serverChunks.begin() );
                }
            }
            SendRequestChunksToServer( backward );
            std::lock_guard<std::mutex> const hold( m_dataLock );
            for ( DownloadChunkID const& id : backward ) {
                m_serverChunks.erase( id );
            }
        } else {
            RequestChunksMessage const request( backward, ttl, ttl, true );
            PushNode( [this, request]( bool quitting ) {
                return SendRequestChunksMessage( m_nodeOutput, quitting, request, *this );
            } );
        }
    }
    AbsoluteTime nextReverse;
    AbsoluteTime nextForward;
    std::vector<DownloadChunkID> forward;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        nextReverse = m_collection->NextBackwardAskingTime(
            m_networkConfig.minChunkRequestBatchSize.Get(), limits.outstanding );
        forward = m_collection->GetChunksToAskForwardFor( limits.batch, limits.outstanding,
                                                          limits.timeout, limits.retry );
    }
    if ( !forward.empty() ) {
        RequestChunksMessage const request( forward, ttl, ttl, false );
        PushNode( [this, request]( bool quitting ) {
            return SendRequestChunksMessage( m_nodeOutput, quitting, request, *this );
        } );
    }
    std::vector<DownloadChunkID> leftovers;
    {
        std::lock_guard<std::mutex> const hold( m_dataLock );
        nextForward = m_collection->NextForwardAskingTime(
            m_networkConfig.minChunkRequestBatchSize.Get(), limits.outstanding );
        while ( !m_serverChunks.empty() &&
                ( leftovers.empty() || leftovers.size() < limits.batch ) ) {
            leftovers.push_back( *m_serverChunks.begin() );
            m_serverChunks.erase( m_serverChunks.begin() );
        }
    }
    if ( !leftovers.empty() ) {
        SendRequestChunksToServer( leftovers );
        std::lock_guard<std::mutex> const hold( m_dataLock );
        for ( DownloadChunkID const& id : leftovers ) {
            m_serverChunks.erase( id );
        }
    }
    return { nextReverse, nextForward };
}

void DownloadManager::SendRequestChunksToServer( std::vector<DownloadChunkID> chunks ) {
    if ( m_stopInterface.IsStopped() ) {
        return;
    }
    MessageDemultiplexer demultiplexer;
    demultiplexer.InstallHandler<HypothesisProtocol_1, ProvideChunkMessage>(
        HypothesisProtocol_1(), IntendedForClientControl(),
        [this]( ProvideChunkMessage const& message, MessageEndpoint& endpoint,
                StopInterface* stop ) { ProvideChunkMessageHandler( message, endpoint, stop ); } );
    AutoSafeDetachableStream receiving( demultiplexer, m_threadModel );
    auto const adapter = std::make_shared<StreamToDatagramAdapter>( m_clock, m_threadModel,
                                                                    receiving.GetStream(), nullptr );
    {
        std::lock_guard<std::mutex> const hold( m_serverRequestTimeLock );
        m_lastServerRequestTime = m_clock.NowMonotonic();
    }
    {
        std::lock_guard<std::mutex> const hold( m_serverBackoffLock );
        m_serverBackoffSeconds = 0;
    }
    {
        std::lock_guard<std::mutex> const hold( m_serverStoppedLock );
        m_serverStopped = false;
    }
    Owned<ConnectionFactory::Connection*, DisposeByDeleting> connection;
    try {
        connection = m_connectionFactory.Connect( m_networkConfig.GetServerAddress( 0 ).Address(),
                                                  adapter, m_networkConfig.GetReportConnectTimeout(),
                                                  TimeDifference( SERVER_INACTIVITY ) );
    } catch ( ... ) {
        KORVEL_LOG( 0, "SRCTS: Failed to connect to server. Will try again later. "
                           << WhatOfCaughtException() << std::endl );
        return;
    }
    RequestChunksMessage const request( chunks, 1, 1, false );
    MessageSender( m_networkConfig, m_stopInterface )
        .Send( connection->GetEndpoint(), IntendedForClientControl(), request );
    MonotonicTime started;
    {
        std::lock_guard<std::mutex> const hold( m_serverRequestTimeLock );
        started = m_lastServerRequestTime;
    }
    for ( ;; ) {
        m_clock.SleepFor( TimeDifference( 1 ) );
        if ( connection->IsStopped() ) {
            break;
        }
        {
            std::lock_guard<std::mutex> const hold( m_serverStoppedLock );
            if ( m_serverStopped ) {
                break;
            }
        }
        if ( m_clock.NowMonotonic() > started + TimeDifference( SERVER_EXCHANGE_LIMIT ) ) {
            KORVEL_LOG( 0, "SRCTS: Download Timed Out(1)" << std::endl );
            break;
        }
    }
    connection.Reset();
}

void DownloadManager::ProvideChunkMessageHandler( ProvideChunkMessage const& message,
                                                  MessageEndpoint&,
                                                  StopInterface* ) {
    KORVEL_LOG( 40, "Recv DownloadManager ProvideChunk message: " << message << std::endl );
    if ( message.ttl == 0 && message.data.empty() ) {
        {
            std::lock_guard<std::mutex> const hold( m_serverBackoffLock );
            m_serverBackoffSeconds = message.initialTTL;
        }
        std::lock_guard<std::mutex> const hold( m_serverStoppedLock );
        m_serverStopped = true;
        return;
    }
    Range<unsigned char const*> const data( message.data.data(),
                                            message.data.data() + message.data.size() );
    if ( URLHashCreator::IsURLHash( message.chunkID.size() ) ) {
        UpdateMappingCache( message.chunkID, data, URLChunkSource::Server );
    }
    DownloadChunkRequestHistory const history = AcceptChunk( data );
    // The copies keep the TTLs the server gave.
    for ( bool const reverse : { false, true } ) {
        if ( reverse ? !history.requestedForward : !history.requestedReverse ) {
            continue;
        }
        ProvideChunkMessage copy = message;
        copy.reverse = reverse;
        if ( ScheduleChunk( copy.chunkID, reverse ) ) {
            PushNode( [this, copy]( bool quitting ) {
                return SendProvideChunkMessage( m_nodeOutput, quitting, copy, *this );
            } );
        }
    }
}

bool SendRequestChunksMessage( DownloadNodeOutput& output,
                               bool quitting,
                               RequestChunksMessage const& request,
                               DownloadManager& manager ) {
    if ( quitting ) {
        return quitting;
    }
    bool const leader = manager.Flags().Leader();
    if ( request.reverse ) {
        bool sent = false;
        if ( leader ) {
            sent = GuardedSend( output, manager, request, true );
        } else {
            bool failed = false;
            output.SendControlToPeerOnly( request, failed, true );
            sent = !failed;
        }
        if ( leader && !sent ) {
            KORVEL_LOG( 40, "Can't send chunk request backwards, so get chunks from server, "
                            "chunkcnt="
                                << request.chunks.size() << std::endl );
            for ( DownloadChunkID const& id : request.chunks ) {
                manager.AddServerChunk( id );
            }
        }
        return quitting;
    }
    if ( GuardedSend( output, manager, request, false ) ) {
        return quitting;
    }
    RequestChunksMessage const turned( request.chunks, request.initttl, request.ttl, true );
    if ( !GuardedSend( output, manager, turned, true ) && leader ) {
        KORVEL_LOG( 40, "Can't send chunk request to either peer, and we are a leader, so get "
                        "chunks from server, chunkcnt="
                            << request.chunks.size() << std::endl );
        for ( DownloadChunkID const& id : request.chunks ) {
            manager.AddServerChunk( id );
        }
    }
    return quitting;
}

bool SendProvideChunkMessage( DownloadNodeOutput& output,
                              bool quitting,
                              ProvideChunkMessage const& provision,
                              DownloadManager& manager ) {
    manager.ClearChunkScheduled( provision.chunkID, provision.reverse );
    if ( !quitting && !GuardedSend( output, manager, provision, provision.reverse ) ) {
        KORVEL_LOG( 40, "Did not send ProvideChunk Message: " << provision << std::endl );
    }
    return quitting;
}

bool ProcessProvideChunkMessage( DownloadNodeOutput& output,
                                 bool quitting,
                                 ProvideChunkMessage const& provision,
                                 DownloadManager& manager ) {
    if ( quitting ) {
        return quitting;
    }
    try {
        ProvideChunkMessage message = provision;
        Range<unsigned char const*> const data( message.data.data(),
                                                message.data.data() + message.data.size() );
        if ( URLHashCreator::IsURLHash( message.chunkID.size() ) ) {
            manager.UpdateMappingCache( message.chunkID, data );
        }
        DownloadChunkRequestHistory const history = manager.AcceptChunk( data );
        bool const asked = message.reverse ? history.requestedForward : history.requestedReverse;
        char const* failure = "Did not send ProvideChunk Message(2): ";
        if ( !asked ) {
            message.ttl = std::min<std::uint32_t>( message.ttl, manager.GetChunkMessageExtraHops() );
            failure = "Did not send ProvideChunk Message(3): ";
        }
        if ( message.ttl == 0 ) {
            return quitting;
        }
        message.ttl -= 1;
        if ( !GuardedSend( output, manager, message, message.reverse ) ) {
            KORVEL_LOG( 40, failure << message << std::endl );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error in ProcessProvideChunkMessage: " << WhatOfCaughtException()
                                                               << std::endl );
    }
    return quitting;
}

bool ProcessRequestChunksMessage( DownloadNodeOutput& output,
                                  bool quitting,
                                  RequestChunksMessage const& request,
                                  DownloadManager& manager,
                                  MainWorkSchedule& schedule ) {
    if ( quitting ) {
        return quitting;
    }
    auto const push = [&schedule]( std::function<bool( bool )> work ) {
        schedule.Push(
            [work = std::move( work )]( WorkEvent const& event ) {
                WorkReply reply;
                reply.quit = work( event.flushing );
                return reply;
            },
            -1 );
    };
    try {
        DownloadChunkRequestHistory history;
        history.requestedReverse = request.reverse;
        history.requestedForward = !request.reverse;
        std::vector<DownloadChunkID> relay;
        std::vector<DownloadChunkID> turnaround;
        // A long request must not queue a provision for every chunk it names: past the cap the
        // held chunks are left for the peer to ask again.
        std::size_t queued = 0;
        for ( DownloadChunkID const& id : request.chunks ) {
            if ( queued >= DownloadManager::MAX_PROVISIONS_PER_REQUEST ) {
                break;
            }
            ProvideChunkMessage const provision =
                manager.GetProvideChunkMessage( id, history, request.reverse );
            if ( provision.data.empty() ) {
                if ( !manager.Flags().Leader() ) {
                    if ( !manager.RequestHistoryOfChunk( id ).wanted ) {
                        relay.push_back( id );
                    }
                } else if ( request.reverse ) {
                    manager.AddServerChunk( id );
                } else {
                    turnaround.push_back( id );
                }
                continue;
            }
            if ( manager.ScheduleChunk( id, provision.reverse ) ) {
                ++queued;
                push( [&output, &manager, provision]( bool quitting ) {
                    return SendProvideChunkMessage( output, quitting, provision, manager );
                } );
            }
        }
        // The relayed part travels on with one hop less, so a request cannot circle for ever.
        unsigned const relayTTL = request.ttl == 0 ? 0 : request.ttl - 1;
        if ( request.ttl == 0 ) {
            relay.clear();
        }
        std::vector<DownloadChunkID> const merged =
            manager.MergeChunksToAskFor( relay, request.reverse );
        unsigned const ttl = manager.GetChunkInitialTTL();
        if ( !merged.empty() ) {
            RequestChunksMessage const onward( merged, ttl,
                                               relay.empty() ? ttl : std::min( ttl, relayTTL ),
                                               request.reverse );
            push( [&output, &manager, onward]( bool quitting ) {
                return SendRequestChunksMessage( output, quitting, onward, manager );
            } );
        }
        if ( !turnaround.empty() ) {
            bool failed = false;
            output.SendControlToPeerOnly( RequestChunksMessage( turnaround, ttl, ttl,
                                                                !request.reverse ),
                                          failed, !request.reverse );
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Error in ProcessRequestChunksMessage: " << WhatOfCaughtException()
                                                                << std::endl );
    }
    return quitting;
}
