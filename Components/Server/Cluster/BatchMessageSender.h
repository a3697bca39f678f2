// BatchMessageSender.h - writes a filled batch of encoded datagrams to one cluster peer.

#pragma once

#include <cstdint>

#include "Foundation/Range.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageLabel.h"
#include "Network/DatagramFraming.h"
#include "Runtime/TimeDifference.h"
#include "SOAP/Results/AtomicExchangeable.h"

class ClientAddress;
class Clock;
class Network;
class ServerConnection;
class StopInterface;
class ThreadModel;

// Made by a batch job for one peer and one run, on that job's thread; holds references only,
// apart from its framing buffer. Never retries: the job reconnects with what it carries here.
class BatchMessageSender {
public:
    BatchMessageSender( ServerConnection& connection,
                        ClientAddress& address,
                        unsigned writeSize,
                        TimeDifference reconnectTimeout,
                        HypothesisProtocol_1 const& protocol,
                        StopInterface& stop,
                        Clock& clock,
                        ThreadModel& threadModel,
                        Network& network,
                        AtomicExchangeablePrivate::AtomicExchangeable<unsigned int>& abortFlag );

    // Writes every record of the batch (native-order 16-bit length, then the datagram; a length
    // of 0 is skipped) as a frame onto the peer's connection. Logs and rethrows every failure.
    void DoSendBatch( Range<std::uint8_t const*> batch );

    // Appends one message as a record: its 16-bit length, then the datagram (the label from this
    // server's batch address to the peer, then the message's fields). When the free part of the
    // buffer cannot hold the record, the buffered records are sent first and writing starts over
    // at the buffer's beginning, so a record never spans two sends. StreamDatagramTooBig, with
    // nothing sent, for a datagram over MAX_DATAGRAM_ON_STREAM_SIZE. Returns the buffer moved on
    // past the record.
    template <typename Message>
    SplitRange<unsigned char*> SendBatchMessage( Message const& message,
                                                 SplitRange<unsigned char*> buffer,
                                                 MessageIntent const& intent ) {
        SplitRange<std::uint8_t*> out( Scratch() );
        out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<Message>(), intent ), m_address,
                                   DestinationAddress() );
        out = FieldOperator<HypothesisProtocol_1, Message>::Write( out, m_protocol, message );
        return AppendRecord( out.Fore(), buffer );
    }

    // What the batch jobs reconnect the peer with after a failed batch.
    TimeDifference GetReconnectTimeout() const { return m_reconnectTimeout; }

    Network& GetNetwork() const { return m_network; }

    Clock& GetClock() const { return m_clock; }

    ThreadModel& GetThreadModel() const { return m_threadModel; }

    StopInterface& GetStop() const { return m_stop; }

    ClientAddress& GetAddress() const { return m_address; }

    // The encoder of the peer protocol, which the batch jobs carry with the sender.
    HypothesisProtocol_1 const& GetProtocol() const { return m_protocol; }

    AtomicExchangeablePrivate::AtomicExchangeable<unsigned int>& GetAbortFlag() const {
        return m_abortFlag;
    }

private:
    // This thread's encoding area, larger than any datagram.
    static Range<std::uint8_t*> Scratch();
    ClientAddress const& DestinationAddress() const;
    SplitRange<unsigned char*> AppendRecord( Range<std::uint8_t*> datagram,
                                             SplitRange<unsigned char*> buffer );

    TimeDifference m_reconnectTimeout;
    DatagramToStreamAdapter m_adapter;
    AtomicExchangeablePrivate::AtomicExchangeable<unsigned int>& m_abortFlag;
    Clock& m_clock;
    ThreadModel& m_threadModel;
    Network& m_network;
    ClientAddress& m_address;
    StopInterface& m_stop;
    ServerConnection& m_connection;
    HypothesisProtocol_1 const& m_protocol;
};
