// DatagramFraming.cpp - the frame writer, the reassembling reader and the acknowledgement
// receiver.

#include "Network/DatagramFraming.h"

#include <algorithm>
#include <cstring>

#include "Foundation/LogStream.h"
#include "Network/NetworkProtocolMultiplexer.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"

namespace {

constexpr unsigned LARGEST_PIECE = 4 + MAX_DATAGRAM_ON_STREAM_SIZE;

std::uint16_t ReadBigEndian16( std::uint8_t const* bytes ) {
    return static_cast<std::uint16_t>( ( bytes[0] << 8 ) | bytes[1] );
}

void WriteBigEndian16( std::uint8_t* bytes, unsigned value ) {
    bytes[0] = static_cast<std::uint8_t>( value >> 8 );
    bytes[1] = static_cast<std::uint8_t>( value );
}

}  // namespace

// ---- DatagramAckReceiver ----

DatagramAckReceiver::DatagramAckReceiver( Clock const& clock, ThreadModel const& threadModel )
    : m_clock( clock ), m_mutex( threadModel.NewMutex( false ) ) {
    m_condition = m_mutex->NewConditionVariable();
}

DatagramAckReceiver::~DatagramAckReceiver() = default;

void DatagramAckReceiver::Close() {
    MutexLock lock = LockMutex( *m_mutex );
    m_closed = true;
    m_condition->Broadcast( lock );
}

bool DatagramAckReceiver::IsClosedForTesting() {
    MutexLock lock = LockMutex( *m_mutex );
    return m_closed;
}

int DatagramAckReceiver::Receive( Range<std::uint8_t const*> data,
                                  MessageEndpoint&,
                                  StopInterface* ) {
    KORVEL_LOG( 90, "DatagramAckReceiver: Received " << data.size() << " bytes" );
    if ( data.empty() ) {
        Close();
        return 1;
    }
    try {
        std::uint8_t const* next = data.begin();
        std::uint8_t const* const end = data.end();
        // False when the peer has sent more acknowledgements than anyone can be waiting for.
        auto append = [this]( unsigned short value ) {
            MutexLock lock = LockMutex( *m_mutex );
            if ( m_acks.size() >= MAX_QUEUED_ACKS ) {
                KORVEL_LOG( 0, "DatagramAckReceiver: more than "
                                   << MAX_QUEUED_ACKS << " acknowledgements queued; closing" );
                m_closed = true;
                m_condition->Broadcast( lock );
                return false;
            }
            m_acks.push_back( value );
            KORVEL_LOG( 90, "DatagramAckReceiver: Received ack " << value );
            return true;
        };
        if ( m_bytePending ) {
            KORVEL_LOG( 90, "DatagramAckReceiver: Received continuing from previous single byte" );
            std::uint8_t const joined[2] = { m_pendingByte, *next++ };
            m_bytePending = false;
            if ( !append( ReadBigEndian16( joined ) ) ) {
                return 1;
            }
        }
        while ( end - next >= 2 ) {
            if ( !append( ReadBigEndian16( next ) ) ) {
                return 1;
            }
            next += 2;
        }
        if ( next != end ) {
            m_pendingByte = *next;
            m_bytePending = true;
        }
        MutexLock lock = LockMutex( *m_mutex );
        KORVEL_LOG(
            90, "DatagramAckReceiver: Finished processing. Number of acks = " << m_acks.size() );
        if ( !m_acks.empty() ) {
            m_condition->Broadcast( lock );
        }
        return 0;
    } catch ( ... ) {
        KORVEL_LOG( 10, "DatagramAckReceiver: Error processing acknowledgements: "
                            << WhatOfCaughtException() );
        Close();
        return 1;
    }
}

Potential<unsigned short> DatagramAckReceiver::WaitForAck( TimeDifference timeout ) {
    MutexLock lock = LockMutex( *m_mutex );
    MonotonicTime const deadline = m_clock.NowMonotonic() + timeout;
    for ( ;; ) {
        if ( !m_acks.empty() ) {
            unsigned short value = m_acks.front();
            m_acks.pop_front();
            return value;
        }
        TimeDifference const left = deadline - m_clock.NowMonotonic();
        if ( m_closed || left.Seconds() <= 0 ) {
            return {};
        }
        if ( !m_condition->WaitFor( lock, left ) ) {
            return {};
        }
    }
}

// ---- DatagramToStreamAdapter ----

std::size_t DatagramToStreamAdapter::PieceSize() const {
    return std::clamp<std::size_t>( m_maxBytesPerSend, 1, LARGEST_PIECE );
}

void DatagramToStreamAdapter::DoSend( bool withRequest,
                                      MessageEndpoint& endpoint,
                                      Range<std::uint8_t const*> datagram ) {
    std::size_t const piece = PieceSize();
    std::size_t const length = datagram.size();
    if ( length > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        throw StreamDatagramTooBig();
    }
    if ( length == 0 ) {
        return;
    }
    std::uint8_t* out = m_buffer.data();
    if ( withRequest ) {
        WriteBigEndian16( out, DATAGRAM_ACK_REQUEST );
        out += 2;
    }
    WriteBigEndian16( out, static_cast<unsigned>( length ) );
    out += 2;
    std::size_t const first = std::min( length, piece );
    std::memcpy( out, datagram.begin(), first );
    endpoint.Send( Range<std::uint8_t const*>( m_buffer.data(), out + first ) );
    // Later pieces go straight from the caller's bytes.
    for ( std::size_t sent = first; sent < length; ) {
        std::size_t const n = std::min( length - sent, piece );
        endpoint.Send(
            Range<std::uint8_t const*>( datagram.begin() + sent, datagram.begin() + sent + n ) );
        sent += n;
    }
}

void DatagramToStreamAdapter::Send( MessageEndpoint& endpoint,
                                    Range<std::uint8_t const*> datagram,
                                    StopInterface& ) {
    DoSend( false, endpoint, datagram );
}

void DatagramToStreamAdapter::SendWithAck( DatagramAckReceiver& receiver,
                                           TimeDifference timeout,
                                           MessageEndpoint& endpoint,
                                           Range<std::uint8_t const*> datagram,
                                           StopInterface& ) {
    DoSend( true, endpoint, datagram );
    Potential<unsigned short> ack = receiver.WaitForAck( timeout );
    if ( !ack.Exists() ) {
        KORVEL_LOG( 0, "Timed out trying to get size acknowledgement" );
        throw StreamDatagramNotAcked();
    }
    if ( ack.Get() != datagram.size() ) {
        KORVEL_LOG( 0, "Size acknowledgement value was not correct ("
                           << ack.Get() << "!=" << datagram.size() << ")" );
        throw StreamDatagramBadAck();
    }
}

void DatagramToStreamAdapter::SendMultiple( MessageEndpoint& endpoint,
                                            Range<std::uint8_t const*> consolidated,
                                            StopInterface& ) {
    // A piece must hold at least a length and one payload byte.
    std::size_t const piece = std::max<std::size_t>( PieceSize(), 3 );
    std::uint8_t* const buffer = m_buffer.data();
    std::size_t fill = 0;
    auto flush = [&] {
        if ( fill != 0 ) {
            endpoint.Send( Range<std::uint8_t const*>( buffer, buffer + fill ) );
            fill = 0;
        }
    };
    std::uint8_t const* next = consolidated.begin();
    std::uint8_t const* const end = consolidated.end();
    while ( next != end ) {
        if ( end - next < 2 ) {
            throw StreamDatagramInvalidData();
        }
        std::uint16_t length;
        std::memcpy( &length, next, 2 );
        next += 2;
        if ( length > MAX_DATAGRAM_ON_STREAM_SIZE ) {
            throw StreamDatagramTooBig();
        }
        if ( length == 0 ) {
            continue;
        }
        if ( static_cast<std::size_t>( end - next ) < length ) {
            throw StreamDatagramInvalidData();
        }
        if ( piece - fill < 2 ) {
            flush();
        }
        WriteBigEndian16( buffer + fill, length );
        fill += 2;
        std::size_t const room = piece - fill;
        if ( length <= room ) {
            std::memcpy( buffer + fill, next, length );
            fill += length;
            if ( piece - fill <= 1 ) {
                flush();
            }
        } else {
            std::memcpy( buffer + fill, next, room );
            fill += room;
            flush();
            std::uint8_t const* rest = next + room;
            std::size_t left = length - room;
            while ( left > piece ) {
                endpoint.Send( Range<std::uint8_t const*>( rest, rest + piece ) );
                rest += piece;
                left -= piece;
            }
            std::memcpy( buffer, rest, left );
            fill = left;
        }
        next += length;
    }
    flush();
}

// ---- StreamToDatagramAdapter ----

StreamToDatagramAdapter::StreamToDatagramAdapter( Clock const& clock,
                                                  ThreadModel const& threadModel,
                                                  std::shared_ptr<StreamPump::Stream> handler,
                                                  DatagramOnStreamAcceptor* acceptor )
    : m_clock( clock ),
      m_threadModel( threadModel ),
      m_handler( std::move( handler ) ),
      m_acceptor( acceptor ) {
    Reset();
}

void StreamToDatagramAdapter::Reset() {
    ClearFrame();
    m_lengthBytePending = false;
    m_tlsCheckPending = true;
    m_reflection = false;
    m_ackReceiver.reset();
    m_delivered.store( false, std::memory_order_release );
    m_lastReceive.store( 0, std::memory_order_relaxed );
}

void StreamToDatagramAdapter::ClearFrame() {
    m_currentLength = 0;
    m_ackRequested = false;
    m_held = 0;
    m_buffer.reset();
}

int StreamToDatagramAdapter::Receive( Range<std::uint8_t const*> data,
                                      MessageEndpoint& endpoint,
                                      StopInterface* stop ) {
    if ( !data.empty() ) {
        m_lastReceive.store( m_clock.NowMonotonic().Seconds(), std::memory_order_relaxed );
    }
    if ( m_reflection ) {
        int const result = m_ackReceiver->Receive( data, endpoint, stop );
        return data.empty() ? 1 : result;
    }
    if ( data.empty() ) {
        return 1;
    }
    return DoStreamToDatagram( data, endpoint, stop );
}

bool StreamToDatagramAdapter::TakeLength( std::uint16_t value ) {
    if ( value == DATAGRAM_ACK_REQUEST ) {
        if ( m_ackRequested ) {
            KORVEL_LOG(
                50, "StreamToDatagram: Read 0xFFFF size more than once... invalid data stream" );
            throw StreamDatagramInvalidData();
        }
        m_ackRequested = true;
        return false;
    }
    if ( value > MAX_DATAGRAM_ON_STREAM_SIZE ) {
        KORVEL_LOG( 50, "StreamToDatagram: datagram too big: " << value << " bytes" );
        throw StreamDatagramTooBig();
    }
    m_currentLength = value;
    m_held = 0;
    return true;
}

int StreamToDatagramAdapter::DoStreamToDatagram( Range<std::uint8_t const*> data,
                                                 MessageEndpoint& endpoint,
                                                 StopInterface* stop ) {
    std::uint8_t const* next = data.begin();
    std::uint8_t const* const end = data.end();
    // Both length bytes of the frame in progress came in this call (the TLS check needs that).
    bool lengthInThisCall = false;
    for ( ;; ) {
        if ( m_currentLength == 0 ) {
            std::uint16_t value;
            if ( m_lengthBytePending ) {
                KORVEL_LOG( 50, "StreamToDatagram: one byte flag set" );
                if ( next == end ) {
                    return 0;
                }
                std::uint8_t const joined[2] = { m_pendingLengthByte, *next++ };
                m_lengthBytePending = false;
                value = ReadBigEndian16( joined );
            } else {
                if ( next == end ) {
                    return 0;
                }
                if ( end - next == 1 ) {
                    KORVEL_LOG( 50, "StreamToDatagram: Read first byte of size only" );
                    m_pendingLengthByte = *next;
                    m_lengthBytePending = true;
                    return 0;
                }
                value = ReadBigEndian16( next );
                next += 2;
                lengthInThisCall = true;
            }
            if ( !TakeLength( value ) ) {
                continue;
            }
            if ( m_currentLength == 0 ) {
                // Never handed on: to a stream an empty range is the end of the connection.
                KORVEL_LOG( 50, "StreamToDatagram: skipping zero-length datagram" );
                if ( m_ackRequested ) {
                    SendSize( endpoint, 0 );
                }
                ClearFrame();
                continue;
            }
        }
        if ( m_held == 0 && static_cast<std::size_t>( end - next ) >= m_currentLength ) {
            // A whole frame in this call goes to the handler straight from the input.
            Range<std::uint8_t const*> const datagram( next, next + m_currentLength );
            next += m_currentLength;
            KORVEL_LOG( 80, "StreamToDatagram: Full, pass to handler, size: "
                                << m_currentLength << " buffer size: " << m_currentLength
                                << " data left " << ( end - next ) );
            if ( Dispatch( datagram, endpoint, stop ) ) {
                return 1;
            }
            if ( m_reflection ) {
                return 0;
            }
            ClearFrame();
            lengthInThisCall = false;
            continue;
        }
        std::size_t const missing = m_currentLength - m_held;
        std::size_t const take = std::min<std::size_t>( missing, end - next );
        if ( !m_buffer ) {
            m_buffer.reset( new std::uint8_t[m_currentLength] );
        }
        std::memcpy( m_buffer.get() + m_held, next, take );
        m_held += take;
        next += take;
        if ( m_held < m_currentLength ) {
            KORVEL_LOG( 80, "StreamToDatagram: Not full, size: " << m_currentLength
                                                                 << " buffer size: " << m_held );
            if ( lengthInThisCall && m_tlsCheckPending ) {
                m_tlsCheckPending = false;
                std::uint8_t const header[3] = { static_cast<std::uint8_t>( m_currentLength >> 8 ),
                                                 static_cast<std::uint8_t>( m_currentLength ),
                                                 m_held >= 1 ? m_buffer[0] : std::uint8_t( 0 ) };
                if ( m_held >= 1 && TLSProtocolDescriptor::MatchesTLSHeader(
                                        Range<std::uint8_t const*>( header, header + 3 ) ) ) {
                    KORVEL_LOG( 80, "StreamToDatagram: Dropping TLS connection" );
                    return 1;
                }
            }
            return 0;
        }
        KORVEL_LOG( 80, "StreamToDatagram: Full, pass to handler, size: "
                            << m_currentLength << " buffer size: " << m_held << " data left "
                            << ( end - next ) );
        if ( Dispatch(
                 Range<std::uint8_t const*>( m_buffer.get(), m_buffer.get() + m_currentLength ),
                 endpoint, stop ) ) {
            return 1;
        }
        if ( m_reflection ) {
            // What followed the switching datagram is not for this reader.
            return 0;
        }
        ClearFrame();
        lengthInThisCall = false;
    }
}

bool StreamToDatagramAdapter::Dispatch( Range<std::uint8_t const*> datagram,
                                        MessageEndpoint& endpoint,
                                        StopInterface* stop ) {
    int result;
    m_delivered.store( true, std::memory_order_release );
    try {
        result = m_handler->Receive( datagram, endpoint, stop );
    } catch ( DatagramReflectionSwitch const& reflection ) {
        KORVEL_LOG( 90, "StreamToDatagram: Caught reflection connection." );
        m_reflection = true;
        m_ackReceiver = std::make_shared<DatagramAckReceiver>( m_clock, m_threadModel );
        reflection.TakeOver( endpoint.GetSharedEndpoint(), m_ackReceiver );
        return false;
    }
    if ( m_ackRequested ) {
        SendSize( endpoint, static_cast<unsigned short>( datagram.size() ) );
    }
    return result != 0;
}

void StreamToDatagramAdapter::SendSize( MessageEndpoint& endpoint, unsigned short size ) {
    KORVEL_LOG( 90, "StreamToDatagram: Sending size acknowledgement" );
    std::uint8_t bytes[2];
    WriteBigEndian16( bytes, size );
    endpoint.Send( Range<std::uint8_t const*>( bytes, bytes + 2 ) );
}

// ---- Datagram ----

Datagram CopyDatagram( Datagram const& datagram, Range<std::uint8_t*> buffer ) {
    std::size_t const n = datagram.bytes.size();
    if ( buffer.size() < n ) {
        throw OutputRangeTooSmall();
    }
    if ( n != 0 ) {
        std::memcpy( buffer.begin(), datagram.bytes.begin(), n );
    }
    return Datagram{ datagram.address,
                     Range<std::uint8_t const*>( buffer.begin(), buffer.begin() + n ) };
}

OwnedDatagram CopyDatagram( Datagram const& datagram ) {
    std::size_t const n = datagram.bytes.size();
    std::uint8_t* copy = new std::uint8_t[n == 0 ? 1 : n];
    if ( n != 0 ) {
        std::memcpy( copy, datagram.bytes.begin(), n );
    }
    return OwnedDatagram(
        Datagram{ datagram.address, Range<std::uint8_t const*>( copy, copy + n ) } );
}
