// BatchMessageSender.h - writes a filled batch of encoded datagrams to one cluster peer.

#pragma once

#include <cstdint>
#include <vector>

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

    // Appends the message as one record (label from this server's address to the peer's, then
    // the message) behind the buffer's fore part and answers the buffer with the record in its
    // fore part. When the record does not fit, the records so far are sent first and the buffer
    // starts again. A datagram over MAX_DATAGRAM_ON_STREAM_SIZE throws StreamDatagramTooBig.
    template <typename Message>
    SplitRange<std::uint8_t*> SendBatchMessage( Message const& message,
                                                SplitRange<std::uint8_t*> buffer,
                                                MessageIntent const& intent ) {
        SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( m_scratch.data(), m_scratch.data() + m_scratch.size() ) );
        try {
            out = WriteLabel( out, SimpleMessageLabel( 1, NameOf<Message>(), intent ) );
            out = FieldOperator<HypothesisProtocol_1, Message>::Write( out, m_protocol, message );
        } catch ( OutputRangeTooSmall const& ) {
            throw StreamDatagramTooBig();
        }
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
    // The label with this server's and the peer's addresses; its encoding is the same for every
    // record of a kind, so it is kept from the last one.
    SplitRange<std::uint8_t*> WriteLabel( SplitRange<std::uint8_t*> out, SimpleMessageLabel const& label );
    SplitRange<std::uint8_t*> AppendRecord( Range<std::uint8_t*> datagram, SplitRange<std::uint8_t*> buffer );

    std::vector<std::uint8_t> m_scratch;
    SimpleMessageLabel m_labelKept;
    ClientAddress m_labelTo;
    std::vector<std::uint8_t> m_labelBytes;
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
