// BatchMessageSender.cpp - one batch onto a peer server's connection.

#include "Server/Cluster/BatchMessageSender.h"

#include <cstring>
#include <memory>

#include "Foundation/LogStream.h"
#include "Network/MessageEndpoint.h"
#include "Network/Socket.h"
#include "Server/Cluster/ServerConnection.h"

BatchMessageSender::BatchMessageSender(
    ServerConnection& connection,
    ClientAddress& address,
    unsigned writeSize,
    TimeDifference reconnectTimeout,
    HypothesisProtocol_1 const& protocol,
    StopInterface& stop,
    Clock& clock,
    ThreadModel& threadModel,
    Network& network,
    AtomicExchangeablePrivate::AtomicExchangeable<unsigned int>& abortFlag )
    : m_scratch( MAX_DATAGRAM_ON_STREAM_SIZE ),
      m_reconnectTimeout( reconnectTimeout ),
      m_adapter( writeSize ),
      m_abortFlag( abortFlag ),
      m_clock( clock ),
      m_threadModel( threadModel ),
      m_network( network ),
      m_address( address ),
      m_stop( stop ),
      m_connection( connection ),
      m_protocol( protocol ) {}

void BatchMessageSender::DoSendBatch( Range<std::uint8_t const*> batch ) {
    try {
        {
            // Kept while writing: a reset of the connection meanwhile cannot free it.
            std::shared_ptr<MessageEndpoint> const endpoint = m_connection.GetSharedEndpoint();
            m_adapter.SendMultiple( *endpoint, batch, m_stop );
        }
        KORVEL_LOG( 90, "Sent batch message to server: " << m_connection.GetSendAddress().ToString()
                                                          << std::endl );
    } catch ( SocketHasBeenClosed const& ) {
        KORVEL_LOG( 0, "Failed (SocketHasBeenClosed) to Send To Cluster Server at "
                           << m_connection.GetSendAddress().ToString() << std::endl );
        throw;
    } catch ( BasicException const& error ) {
        KORVEL_LOG( 0, "Failed to Send to Cluster Server at "
                           << m_connection.GetSendAddress().ToString() << " : " << error.what()
                           << std::endl );
        throw;
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to Send to Cluster Server at "
                           << m_connection.GetSendAddress().ToString() << " : "
                           << WhatOfCaughtException() << std::endl );
        throw;
    }
}

SplitRange<std::uint8_t*> BatchMessageSender::WriteLabel( SplitRange<std::uint8_t*> out,
                                                          SimpleMessageLabel const& label ) {
    // A reconnect may change the peer's address.
    if ( m_labelBytes.empty() || !( m_labelKept == label ) ||
         !( m_labelTo == m_connection.GetDestinationAddress() ) ) {
        std::uint8_t* const start = out.Split();
        SplitRange<std::uint8_t*> const written =
            out << MessageLabel( label, m_address, m_connection.GetDestinationAddress() );
        m_labelBytes.assign( start, written.Split() );
        m_labelKept = label;
        m_labelTo = m_connection.GetDestinationAddress();
        return written;
    }
    return out << Range<std::uint8_t const*>( m_labelBytes.data(), m_labelBytes.data() + m_labelBytes.size() );
}

SplitRange<std::uint8_t*> BatchMessageSender::AppendRecord( Range<std::uint8_t*> datagram,
                                                            SplitRange<std::uint8_t*> buffer ) {
    std::size_t const length = datagram.size();
    if ( length > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        throw StreamDatagramTooBig();
    }
    if ( buffer.Aft().size() < length + 2 ) {
        DoSendBatch( buffer.Fore() );
        buffer = SplitRange<std::uint8_t*>( buffer.Whole() );
        if ( buffer.Aft().size() < length + 2 ) {
            throw OutputRangeTooSmall();
        }
    }
    // Native order, as DoSendBatch reads it.
    std::uint16_t const prefix = static_cast<std::uint16_t>( length );
    std::memcpy( buffer.Split(), &prefix, 2 );
    std::memcpy( buffer.Split() + 2, datagram.begin(), length );
    buffer.Advance( length + 2 );
    return buffer;
}
