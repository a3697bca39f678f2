// MessageSender.h - the sender of labelled peer-protocol messages, and the batching sender of
// query messages.

#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/Range.h"
#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Network/DatagramFraming.h"
#include "Network/MessageEndpoint.h"
#include "Topology/NetworkConfig.h"

class QueryMessage;
class StopInterface;

// Writes a message's label and body and hands the bytes to the stream framing: one datagram, one
// acknowledged datagram, or a consolidated buffer of many. Every send is counted in the activity
// counters and every failure logged with its destination, then rethrown: callers decide about
// retries. Immutable after construction, so one sender serves several threads at once.
class MessageSender {
public:
    using FramingOperation = std::function<void(
        DatagramToStreamAdapter&, Range<std::uint8_t const*>, MessageEndpoint& )>;

    MessageSender( NetworkConfig& config, StopInterface& stop );
    virtual ~MessageSender();

    MessageSender( MessageSender const& ) = delete;
    MessageSender& operator=( MessageSender const& ) = delete;

    void Send( Range<std::uint8_t const*> payload, MessageEndpoint& endpoint );
    // StreamDatagramNotAcked or StreamDatagramBadAck when the receiver, which reads the
    // endpoint's incoming stream, has no matching answer in time.
    void SendWithAck( DatagramAckReceiver& receiver,
                      TimeDifference timeout,
                      Range<std::uint8_t const*> payload,
                      MessageEndpoint& endpoint );
    void SendMultipleWithoutAcks( Range<std::uint8_t const*> consolidated,
                                  MessageEndpoint& endpoint );

    // Builds in a buffer of its own; a failure to build reaches the caller and nothing is sent.
    template <typename T>
    void Send( MessageEndpoint& endpoint, MessageIntent const& intent, T const& message ) {
        std::array<std::uint8_t, MAX_DATAGRAM_ON_STREAM_SIZE> buffer;
        SplitRange<std::uint8_t*> const written =
            WriteLabelAndMessage( endpoint, intent, message,
                                  SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                                      buffer.data(), buffer.data() + buffer.size() ) ) );
        Send( Range<std::uint8_t const*>( written.Fore() ), endpoint );
    }

    // Writes label and message into the free part and returns the range advanced past them. A
    // message that cannot be written is logged and dropped: the range comes back as given.
    template <typename T>
    SplitRange<std::uint8_t*> BuildPayload( MessageEndpoint& endpoint,
                                            MessageIntent const& intent,
                                            T const& message,
                                            SplitRange<std::uint8_t*> range ) {
        try {
            return WriteLabelAndMessage( endpoint, intent, message, range );
        } catch ( ... ) {
            KORVEL_LOG( 20, "Failed to create message to send: " << WhatOfCaughtException() );
            return range;
        }
    }

    // Appends one record of the consolidated format: a native-order 2-byte length, then the
    // payload. StreamDatagramTooBig for a payload above the datagram limit, the range unchanged.
    template <typename T>
    SplitRange<std::uint8_t*> BuildPayloadWithSize( MessageEndpoint& endpoint,
                                                    MessageIntent const& intent,
                                                    T const& message,
                                                    SplitRange<std::uint8_t*> range ) {
        if ( m_config.disablePacketConsolidationFlag.Get() ) {
            // Nothing joins the consolidated buffer, which so stays well-formed.
            return range;
        }
        KORVEL_ASSERT( range.Aft().size() >= 2 );
        SplitRange<std::uint8_t*> const body = range.Advanced( 2 );
        SplitRange<std::uint8_t*> const built = BuildPayload( endpoint, intent, message, body );
        std::size_t const n = built.Fore().size() - body.Fore().size();
        if ( n == 0 ) {
            return range;
        }
        if ( n > MAX_DATAGRAM_ON_STREAM_SIZE ) {
            throw StreamDatagramTooBig();
        }
        std::uint16_t const length = static_cast<std::uint16_t>( n );
        std::memcpy( range.Aft().begin(), &length, 2 );
        return built;
    }

    NetworkConfig& GetNetworkConfig() const { return m_config; }

private:
    template <typename T>
    SplitRange<std::uint8_t*> WriteLabelAndMessage( MessageEndpoint& endpoint,
                                                    MessageIntent const& intent,
                                                    T const& message,
                                                    SplitRange<std::uint8_t*> range ) {
        MessageLabel const label( SimpleMessageLabel( 1, NameOf<T>(), intent ),
                                  m_config.GetSourceAddress(), endpoint.GetDestinationAddress() );
        range = range << label;
        return FieldOperator<HypothesisProtocol_1, T>::Write( range, m_protocol, message );
    }

    void DoSend( FramingOperation const& operation,
                 Range<std::uint8_t const*> payload,
                 MessageEndpoint& endpoint );

    NetworkConfig& m_config;
    StopInterface& m_stop;
    HypothesisProtocol_1 m_protocol;
    FramingOperation const m_single;
    FramingOperation const m_multiple;
};

// Receives query messages from a producer that does not know where they go.
class QueryMessageReceiver {
public:
    virtual ~QueryMessageReceiver() = default;
    virtual void Receive( QueryMessage const& message ) = 0;
};

// Consolidates many query messages for one endpoint into few stream writes. About 128 KiB: made
// on its user's stack for one reply and used by one thread. The destructor does not flush.
class QueryMessageSender : public QueryMessageReceiver {
public:
    static constexpr std::size_t BATCH_SIZE = 2 * MAX_DATAGRAM_ON_STREAM_SIZE;

    QueryMessageSender( MessageSender& sender, MessageEndpoint& endpoint );

    // Appends the message and sends the batch once it holds more than one datagram's worth.
    void Receive( QueryMessage const& message ) override;
    // Sends what the batch holds (nothing when empty) and empties it; a failed send keeps it.
    void Flush();
    void Reset();

    std::size_t GetBatchSizeForTesting() const { return m_batch.Fore().size(); }

private:
    MessageSender& m_sender;
    MessageEndpoint& m_endpoint;
    std::array<std::uint8_t, BATCH_SIZE> m_buffer;
    SplitRange<std::uint8_t*> m_batch;
};
