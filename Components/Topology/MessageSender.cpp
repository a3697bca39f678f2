// MessageSender.cpp - the counted and logged send path, and query message batches.

#include "Topology/MessageSender.h"

#include "Logging/ActivityCounters.h"
#include "Messages/QueryMessage.h"
#include "Network/Socket.h"

MessageSender::MessageSender( NetworkConfig& config, StopInterface& stop )
    : m_config( config ),
      m_stop( stop ),
      m_single( [&stop]( DatagramToStreamAdapter& adapter,
                         Range<std::uint8_t const*> payload,
                         MessageEndpoint& endpoint ) { adapter.Send( endpoint, payload, stop ); } ),
      m_multiple( [&stop]( DatagramToStreamAdapter& adapter,
                           Range<std::uint8_t const*> payload,
                           MessageEndpoint& endpoint ) {
          adapter.SendMultiple( endpoint, payload, stop );
      } ) {}

MessageSender::~MessageSender() = default;

void MessageSender::Send( Range<std::uint8_t const*> payload, MessageEndpoint& endpoint ) {
    DoSend( m_single, payload, endpoint );
}

void MessageSender::SendWithAck( DatagramAckReceiver& receiver,
                                 TimeDifference timeout,
                                 Range<std::uint8_t const*> payload,
                                 MessageEndpoint& endpoint ) {
    StopInterface& stop = m_stop;
    DoSend(
        [&receiver, timeout, &stop]( DatagramToStreamAdapter& adapter,
                                     Range<std::uint8_t const*> bytes, MessageEndpoint& to ) {
            adapter.SendWithAck( receiver, timeout, to, bytes, stop );
        },
        payload, endpoint );
}

void MessageSender::SendMultipleWithoutAcks( Range<std::uint8_t const*> consolidated,
                                             MessageEndpoint& endpoint ) {
    DoSend( m_multiple, consolidated, endpoint );
}

void MessageSender::DoSend( FramingOperation const& operation,
                            Range<std::uint8_t const*> payload,
                            MessageEndpoint& endpoint ) {
    if ( payload.empty() ) {
        return;
    }
    ActivityCounters& counters = TheActivityCounters();
    counters.Increment( ActivityCounters::AllSendAttempts );
    // The adapter is 64 KiB of this call's frame, never shared.
    DatagramToStreamAdapter adapter( m_config.GetMaxBytesPerSend() );
    KORVEL_LOG( 90, "Sending " << payload.size() << " bytes to "
                               << endpoint.GetSendAddress().Address().AddressToString() );
    try {
        operation( adapter, payload, endpoint );
    } catch ( SocketHasBeenClosed const& ) {
        KORVEL_LOG( 0, "Failed (SocketHasBeenClosed) to send message to "
                           << endpoint.GetSendAddress().ToString() );
        throw;
    } catch ( BasicException const& e ) {
        KORVEL_LOG( 0, "Failed to send message to " << endpoint.GetSendAddress().ToString() << " : "
                                                    << e.what() );
        counters.Increment( ActivityCounters::AllSendFailures );
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to send message to " << endpoint.GetSendAddress().ToString() << " : "
                                                    << WhatOfCaughtException() );
        counters.Increment( ActivityCounters::AllSendFailures );
        throw;
    }
    counters.Increment( ActivityCounters::AllSendSuccesses );
}

QueryMessageSender::QueryMessageSender( MessageSender& sender, MessageEndpoint& endpoint )
    : m_sender( sender ), m_endpoint( endpoint ) {
    Reset();
}

void QueryMessageSender::Receive( QueryMessage const& message ) {
    m_batch = m_sender.BuildPayloadWithSize<QueryMessage>( m_endpoint, IntendedForClientControl(),
                                                           message, m_batch );
    if ( m_batch.Fore().size() > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        Flush();
    }
}

void QueryMessageSender::Flush() {
    if ( !m_batch.Fore().empty() ) {
        m_sender.SendMultipleWithoutAcks( Range<std::uint8_t const*>( m_batch.Fore() ),
                                          m_endpoint );
    }
    Reset();
}

void QueryMessageSender::Reset() {
    m_batch = SplitRange<std::uint8_t*>(
        Range<std::uint8_t*>( m_buffer.data(), m_buffer.data() + m_buffer.size() ) );
}
