// ControlSending.h - the encoding of control messages for the peers, the relay of signed pairs
// with their authenticated block unchanged, and the door that hands them to the peer queue.

#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <utility>

#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Network/DatagramLimits.h"
#include "Topology/NetworkConfig.h"

// A message written as a labelled message with its length, under its own intent: the clear part
// that a relaying agent builds anew.
template <typename P, typename X>
struct LabeledField {
    MessageIntent const& intent;
    P const& protocol;
    X const& message;
};

// A block written exactly as it was received.
template <typename T>
struct DataReferenceWrapper {
    T& data;
};

// A signed pair to relay: the new clear part and the kept authenticated block.
template <typename C>
using SignedPairRelay = std::pair<LabeledField<HypothesisProtocol_1, C>,
                                  DataReferenceWrapper<AuthenticatedBlock const>>;

// Where encoded control messages go: the topology. Never throws; a message that cannot be
// queued is reported through the dropped flag, which is cleared first when given.
class ControlMessageDoor {
public:
    virtual ~ControlMessageDoor() = default;
    // The first flag is passed through and not used.
    virtual void DoSendControl( Range<std::uint8_t const*> datagram,
                                bool unused,
                                bool* dropped,
                                bool backward ) = 0;
};

// Counts the attempt, drops the message with "TPM: No peers available!  Control message may be
// DROPPED." while the ring holds fewer than two addresses, otherwise hands it to the peer queue
// (which also paces the caller); an exception from the queue is logged and counted as a drop.
class PeerControlDoor : public ControlMessageDoor {
public:
    using PeerQueue = std::function<void( Range<std::uint8_t const*>, bool backward )>;

    PeerControlDoor( NetworkConfig const& config, PeerQueue queue )
        : m_config( config ), m_queue( std::move( queue ) ) {}

    void DoSendControl( Range<std::uint8_t const*> datagram,
                        bool unused,
                        bool* dropped,
                        bool backward ) override;

private:
    NetworkConfig const& m_config;
    PeerQueue m_queue;
};

// The label of a control message: version 1, the type and intent, this node's source address,
// no destination.
template <typename T>
MessageLabel ControlMessageLabel( NetworkConfig const& config, MessageIntent const& intent ) {
    return MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ), config.GetSourceAddress(),
                         ClientAddress() );
}

// The clear part as a labelled message with length, then the block's labelled octets and token
// unchanged.
template <typename C>
SplitRange<std::uint8_t*> WriteSignedPairRelay( SplitRange<std::uint8_t*> out,
                                                SignedPairRelay<C> const& pair ) {
    out = WriteLabeledMessageWithLength( out, pair.first.protocol, pair.first.intent,
                                         pair.first.message );
    return FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write( out, pair.first.protocol,
                                                                           pair.second.data );
}

// Encodes a control message into a datagram buffer of its own and hands it to the door. A
// message that does not fit leaves with the writer's failure before anything is sent.
template <typename T>
void SendControl( ControlMessageDoor& door,
                  NetworkConfig const& config,
                  HypothesisProtocol_1 const& protocol,
                  MessageIntent const& intent,
                  T const& message,
                  bool unused,
                  bool* dropped,
                  bool backward ) {
    std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << ControlMessageLabel<T>( config, intent );
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, protocol, message );
    door.DoSendControl( out.Fore(), unused, dropped, backward );
}

// The relay of a signed pair, labelled as the pair of a labelled block and an authenticated
// block under the relay's intent.
template <typename C>
void SendControl( ControlMessageDoor& door,
                  NetworkConfig const& config,
                  MessageIntent const& intent,
                  SignedPairRelay<C> const& pair,
                  bool unused,
                  bool* dropped,
                  bool backward ) {
    std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << ControlMessageLabel<std::pair<LabeledBlock, AuthenticatedBlock>>( config, intent );
    out = WriteSignedPairRelay( out, pair );
    door.DoSendControl( out.Fore(), unused, dropped, backward );
}

// Where encoded reports go: the topology, which sends them to the server on the report
// connection or queues them for retry. The hand-over does not fail.
class ReportMessageDoor {
public:
    virtual ~ReportMessageDoor() = default;
    virtual void DoSendNewReport( Range<std::uint8_t const*> datagram ) = 0;
};

// The label of a report: as a control message's, with the server's address as destination.
template <typename T>
MessageLabel ReportMessageLabel( NetworkConfig const& config, MessageIntent const& intent ) {
    return MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), intent ), config.GetSourceAddress(),
                         config.GetServerAddress( 0 ) );
}

// Encodes a report into a datagram buffer of its own and hands it to the door.
template <typename T>
void SendReport( ReportMessageDoor& door,
                 NetworkConfig const& config,
                 HypothesisProtocol_1 const& protocol,
                 MessageIntent const& intent,
                 T const& message ) {
    std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
    SplitRange<std::uint8_t*> out(
        Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
    out = out << ReportMessageLabel<T>( config, intent );
    out = FieldOperator<HypothesisProtocol_1, T>::Write( out, protocol, message );
    door.DoSendNewReport( out.Fore() );
}
