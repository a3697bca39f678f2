// ReportServerDouble.h - a server on a loopback address that keeps every datagram agents send
// it, acknowledging those that ask, with each connection on a thread of its own; registration
// requests can be answered on their connection.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include "Messages/HypothesisProtocol.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/RingMessages.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Network/SocketAddress.h"

class ReportServerDouble {
public:
    // Writes one datagram, framed with its length, on the connection of the request.
    using Reply = std::function<void( Bytes const& datagram )>;
    // Called on the connection's thread for each registration request.
    using RequestHandler = std::function<void( Bytes const& request, Reply const& reply )>;

    explicit ReportServerDouble( RequestHandler onRequest = nullptr )
        : m_onRequest( std::move( onRequest ) ) {
        m_listener = ::socket( AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        socklen_t size = sizeof address;
        if ( ::bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ||
             ::listen( m_listener, 16 ) != 0 ||
             ::getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &size ) != 0 ) {
            throw std::runtime_error( "report server double cannot listen" );
        }
        m_address = Posix::MakeSocketAddress( address );
        m_acceptor = std::thread( [this] { AcceptLoop(); } );
    }

    ~ReportServerDouble() {
        m_stopping = true;
        m_acceptor.join();
        for ( std::thread& reader : m_readers ) {
            reader.join();
        }
        ::close( m_listener );
    }

    ReportServerDouble( ReportServerDouble const& ) = delete;
    ReportServerDouble& operator=( ReportServerDouble const& ) = delete;

    SocketAddress const& Address() const { return m_address; }

    // Every datagram received but the registration requests, in arrival order.
    std::vector<Bytes> Datagrams() const {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_datagrams;
    }

    std::size_t RequestCount() const { return m_requests; }

    // The messages of type T received with the intent, read with the system's codecs.
    template <typename T>
    std::vector<T> Messages( MessageIntent const& intent ) const {
        SimpleMessageLabel const wanted( 1, NameOf<T>(), intent );
        std::vector<T> found;
        for ( Bytes const& datagram : Datagrams() ) {
            SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
            MessageLabel label;
            in = in >> label;
            if ( label.label == wanted ) {
                T message;
                FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(),
                                                              message );
                found.push_back( std::move( message ) );
            }
        }
        return found;
    }

private:
    void AcceptLoop() {
        while ( !m_stopping ) {
            pollfd descriptor{ m_listener, POLLIN, 0 };
            if ( ::poll( &descriptor, 1, 20 ) <= 0 ) {
                continue;
            }
            int const connection = ::accept4( m_listener, nullptr, nullptr, SOCK_CLOEXEC );
            if ( connection >= 0 ) {
                m_readers.emplace_back( [this, connection] { ReadLoop( connection ); } );
            }
        }
    }

    // Reads exactly count octets unless the peer closes or the double stops.
    bool ReadExactly( int connection, std::uint8_t* to, std::size_t count ) {
        std::size_t done = 0;
        while ( done < count ) {
            pollfd descriptor{ connection, POLLIN, 0 };
            if ( m_stopping ) {
                return false;
            }
            if ( ::poll( &descriptor, 1, 20 ) <= 0 ) {
                continue;
            }
            ssize_t const n = ::recv( connection, to + done, count - done, 0 );
            if ( n <= 0 ) {
                return false;
            }
            done += static_cast<std::size_t>( n );
        }
        return true;
    }

    static void SendAll( int connection, Bytes const& bytes ) {
        std::size_t sent = 0;
        while ( sent < bytes.size() ) {
            ssize_t const n =
                ::send( connection, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL );
            if ( n <= 0 ) {
                return;
            }
            sent += static_cast<std::size_t>( n );
        }
    }

    void ReadLoop( int connection ) {
        std::mutex writing;
        Reply const reply = [connection, &writing]( Bytes const& datagram ) {
            Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() ) };
            framed.insert( framed.end(), datagram.begin(), datagram.end() );
            std::lock_guard<std::mutex> lock( writing );
            SendAll( connection, framed );
        };
        SimpleMessageLabel const request( 1, NameOf<RequestNetConfigMessage>(),
                                          IntendedForClientControl() );
        for ( ;; ) {
            std::uint8_t head[2];
            if ( !ReadExactly( connection, head, 2 ) ) {
                break;
            }
            std::uint16_t length = std::uint16_t( ( head[0] << 8 ) | head[1] );
            bool const ackRequested = length == 0xFFFF;
            if ( ackRequested && !ReadExactly( connection, head, 2 ) ) {
                break;
            }
            length = std::uint16_t( ( head[0] << 8 ) | head[1] );
            Bytes datagram( length );
            if ( !ReadExactly( connection, datagram.data(), datagram.size() ) ) {
                break;
            }
            if ( ackRequested ) {
                std::lock_guard<std::mutex> lock( writing );
                SendAll( connection, Bytes{ head[0], head[1] } );
            }
            SplitRange<std::uint8_t const*> in( AllAsArray( datagram ) );
            MessageLabel label;
            in = in >> label;
            if ( label.label == request ) {
                ++m_requests;
                if ( m_onRequest ) {
                    m_onRequest( datagram, reply );
                }
                continue;
            }
            std::lock_guard<std::mutex> lock( m_mutex );
            m_datagrams.push_back( std::move( datagram ) );
        }
        ::close( connection );
    }

    RequestHandler m_onRequest;
    int m_listener = -1;
    SocketAddress m_address;
    std::atomic<bool> m_stopping{ false };
    std::atomic<std::size_t> m_requests{ 0 };
    std::thread m_acceptor;
    // Touched by the acceptor thread only, until the destructor has joined it.
    std::vector<std::thread> m_readers;
    mutable std::mutex m_mutex;
    std::vector<Bytes> m_datagrams;
};
