// ClusterBatchSending.h - the steps every cluster job takes with its peers: their addresses, one
// peer's turn of a run, and one batch written to a peer oldest first.

#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Foundation/Range.h"
#include "Messages/MessageLabel.h"
#include "Network/DatagramFraming.h"
#include "Network/DatagramLimits.h"
#include "Server/Cluster/BatchMessageSender.h"
#include "Server/Cluster/ServerConnection.h"

class Clock;

// The IP address texts the peers' connections send to; a peer not connected yet has none and is
// left out. Handlers trust forwarded data from these addresses alone.
std::set<std::string> PeerSendAddresses(
    std::vector<std::shared_ptr<ServerConnection>> const& peers );

enum class PeerTurn { Skipped, Sent, Failed };

// One peer's turn of a cluster run. A peer marked failed, or disconnected, is skipped with its log
// line. Otherwise send runs, then the connection is closed and the contact time stamped. A failure
// is logged ("Unable to Send to Cluster Server at "), marks the peer failed and stamps the failure
// time; it is kept in *failure unless one is kept already, and does not leave the turn.
PeerTurn TakePeerTurn( ServerConnection& peer,
                       Clock& clock,
                       std::function<void()> const& send,
                       std::exception_ptr* failure = nullptr );

// Writes the batch to the sender's peer, from its last element to its first (flushed lists give
// the newest first, so the oldest goes first), each as one record; null elements are passed
// over. stopped() is asked before each message and before the last write: a stop leaves what is
// buffered unsent. A message too large for any datagram goes to tooBig(message) and the rest
// follows. Any other failure to append reconnects the peer once and appends the message again;
// a second failure propagates.
template <typename Message, typename Stopped, typename TooBig>
void SendBatchOldestFirst( BatchMessageSender& sender,
                           ServerConnection& peer,
                           std::vector<Message*> const& batch,
                           MessageIntent const& intent,
                           Stopped const& stopped,
                           TooBig const& tooBig ) {
    // Heap-held: a datagram's worth is too much for a job thread's stack.
    std::vector<std::uint8_t> storage( std::size_t( MAX_DATAGRAM_ON_STREAM_SIZE ) + 2 );
    SplitRange<std::uint8_t*> buffer(
        Range<std::uint8_t*>( storage.data(), storage.data() + storage.size() ) );
    for ( auto message = batch.rbegin(); message != batch.rend(); ++message ) {
        if ( stopped() ) {
            return;
        }
        if ( *message == nullptr ) {
            continue;
        }
        try {
            buffer = sender.SendBatchMessage( **message, buffer, intent );
        } catch ( StreamDatagramTooBig const& ) {
            // No connection can carry it; failing the peer for it would cost the peer the rest.
            tooBig( **message );
        } catch ( ... ) {
            peer.Reconnect( sender.GetNetwork(), sender.GetStop(), sender.GetClock(),
                            sender.GetReconnectTimeout() );
            buffer = sender.SendBatchMessage( **message, buffer, intent );
        }
    }
    if ( !stopped() && !buffer.Fore().empty() ) {
        sender.DoSendBatch( buffer.Fore() );
    }
}
