// BatchMessageSender.cpp - one batch onto a peer server's connection.

#include "Server/Cluster/BatchMessageSender.h"

#include <array>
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
    : m_reconnectTimeout( reconnectTimeout ),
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

Range<std::uint8_t*> BatchMessageSender::Scratch() {
    // Room for the largest datagram and then some, so that an oversized one is measured whole.
    thread_local std::array<std::uint8_t, 2 * DATAGRAM_FRAME_BUFFER_SIZE> scratch;
    return Range<std::uint8_t*>( scratch.data(), scratch.data() + scratch.size() );
}

ClientAddress const& BatchMessageSender::DestinationAddress() const {
    return m_connection.GetDestinationAddress();
}

SplitRange<unsigned char*> BatchMessageSender::AppendRecord( Range<std::uint8_t*> datagram,
                                                             SplitRange<unsigned char*> buffer ) {
    std::size_t const size = datagram.size();
    // Refused before anything is sent: the caller's buffer then still holds exactly what is unsent.
    if ( size > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        throw StreamDatagramTooBig();
    }
    if ( buffer.Aft().size() < size + 2 ) {
        DoSendBatch( Range<std::uint8_t const*>( buffer.Begin(), buffer.Split() ) );
        buffer = SplitRange<unsigned char*>( buffer.Whole() );
    }
    // The length in the order the framing reads it back.
    std::uint16_t const length = static_cast<std::uint16_t>( size );
    std::memcpy( buffer.Split(), &length, sizeof length );
    std::memcpy( buffer.Split() + sizeof length, datagram.begin(), size );
    buffer.Advance( size + sizeof length );
    return buffer;
}
