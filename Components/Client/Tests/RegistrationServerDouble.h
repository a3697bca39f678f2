// RegistrationServerDouble.h - a server on a loopback address that takes one registration
// request, records it and plays a script of reply datagrams, with builders for those datagrams.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "Config/ClientSettings.h"
#include "Messages/ContentMessages.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/ReportMessages.h"
#include "Messages/RingMessages.h"
#include "Messages/SignedPair.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Network/SocketAddress.h"

namespace RegistrationDouble {

// A plain reply message for client control.
template <typename T>
Bytes Plain( T const& message ) {
    return MakeDatagram(
        MessageLabel( SimpleMessageLabel( 1, NameOf<T>(), IntendedForClientControl() ) ), message );
}

// A signed pair as the server sends it; the block is handed back for comparison.
template <typename C, typename S>
Bytes SignedPair( AuthenticationCreator& signer,
                  C const& clear,
                  S const& signedPart,
                  AuthenticatedBlock* blockOut = nullptr ) {
    AuthenticatedBlock const block = MakeSignedBlock( signer, signedPart );
    if ( blockOut != nullptr ) {
        *blockOut = block;
    }
    Bytes body( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out =
        WriteSignedPair( SplitRange<std::uint8_t*>( AllAsArray( body ) ), clear, block );
    body.resize( out.Fore().size() );
    return MakeDatagram(
        MessageLabel( SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                          IntendedForVerificationFromServer() ) ),
        body );
}

inline Bytes Setting( AuthenticationCreator& signer,
                      std::string const& name,
                      ClientSetting const& setting,
                      AuthenticatedBlock* blockOut = nullptr ) {
    ClientSettingMessageClear clear;
    clear.ttl = 5;
    return SignedPair( signer, clear, ClientSettingMessageSigned( name, setting ), blockOut );
}

inline Bytes NumericSetting( AuthenticationCreator& signer,
                             std::string const& name,
                             unsigned value ) {
    return Setting( signer, name, ClientSetting{ "", value, false, false } );
}

inline Bytes End( unsigned count, SocketAddress const& seen, AbsoluteTime serverTime ) {
    return Plain( EndNetConfigMessage( count, seen, serverTime ) );
}

// Listens on the given loopback address; Play accepts one agent, reads its request and runs the
// script on the double's own thread. Send and Close may be called from any thread.
class Server {
public:
    explicit Server( char const* ip = "127.0.0.1" ) {
        m_listener = ::socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton( AF_INET, ip, &address.sin_addr );
        if ( ::bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ||
             ::listen( m_listener, 4 ) != 0 ) {
            throw std::runtime_error( "server double cannot listen" );
        }
        socklen_t size = sizeof address;
        ::getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &size );
        m_address = Posix::MakeSocketAddress( address );
        m_port = ntohs( address.sin_port );
    }

    ~Server() {
        m_serving = false;
        Join();
        CloseConnection();
        for ( int kept : m_kept ) {
            ::close( kept );
        }
        ::close( m_listener );
    }

    Server( Server const& ) = delete;
    Server& operator=( Server const& ) = delete;

    SocketAddress const& Address() const { return m_address; }

    unsigned short Port() const { return m_port; }

    // With answerFirst the script runs as soon as the agent connects, before its request is read.
    void Play( std::function<void( Server& )> script, bool answerFirst = false ) {
        Join();
        m_thread = std::thread( [this, answerFirst, script = std::move( script )] {
            int const connection = ::accept( m_listener, nullptr, nullptr );
            {
                std::lock_guard<std::mutex> lock( m_mutex );
                m_connection = connection;
            }
            if ( answerFirst ) {
                script( *this );
            }
            std::optional<Bytes> request = ReadDatagram();
            if ( request ) {
                std::lock_guard<std::mutex> lock( m_mutex );
                m_requests.push_back( *request );
            }
            m_changed.notify_all();
            if ( !answerFirst ) {
                script( *this );
            }
        } );
    }

    // Plays the script for every agent that connects, one after another, until destroyed.
    void Serve( std::function<void( Server& )> script ) {
        Join();
        m_serving = true;
        m_thread = std::thread( [this, script = std::move( script )] {
            while ( m_serving ) {
                pollfd descriptor{ m_listener, POLLIN, 0 };
                if ( ::poll( &descriptor, 1, 50 ) <= 0 ) {
                    continue;
                }
                int const connection = ::accept( m_listener, nullptr, nullptr );
                {
                    std::lock_guard<std::mutex> lock( m_mutex );
                    if ( m_connection >= 0 ) {
                        ::close( m_connection );
                    }
                    m_connection = connection;
                }
                std::optional<Bytes> request = ReadDatagram();
                if ( request ) {
                    std::lock_guard<std::mutex> lock( m_mutex );
                    m_requests.push_back( *request );
                }
                script( *this );
            }
        } );
    }

    void Join() {
        if ( m_thread.joinable() ) {
            m_thread.join();
        }
    }

    // Frames the datagram with its 2-octet big-endian length.
    void Send( Bytes const& datagram ) {
        Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() ) };
        framed.insert( framed.end(), datagram.begin(), datagram.end() );
        SendRaw( framed );
    }

    // Octets as given, in one write where the socket takes them.
    void SendRaw( Bytes const& framed ) {
        std::lock_guard<std::mutex> lock( m_mutex );
        std::size_t sent = 0;
        while ( m_connection >= 0 && sent < framed.size() ) {
            ssize_t const n =
                ::send( m_connection, framed.data() + sent, framed.size() - sent, MSG_NOSIGNAL );
            if ( n <= 0 ) {
                return;
            }
            sent += static_cast<std::size_t>( n );
        }
    }

    void SendAll( std::vector<Bytes> const& datagrams ) {
        for ( Bytes const& datagram : datagrams ) {
            Send( datagram );
        }
    }

    // Keeps the current connection open, unread, until the double is destroyed, as a server
    // keeps an agent's reflector connection.
    void KeepConnectionOpen() {
        std::lock_guard<std::mutex> lock( m_mutex );
        if ( m_connection >= 0 ) {
            m_kept.push_back( m_connection );
            m_connection = -1;
        }
    }

    void CloseConnection() {
        std::lock_guard<std::mutex> lock( m_mutex );
        if ( m_connection >= 0 ) {
            ::close( m_connection );
            m_connection = -1;
        }
    }

    // Waits, at most 60 s, for the agent to hang up.
    void WaitForAgentClose() {
        int connection;
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            connection = m_connection;
        }
        std::uint8_t buffer[4096];
        for ( int i = 0; i < 600; ++i ) {
            pollfd descriptor{ connection, POLLIN, 0 };
            if ( ::poll( &descriptor, 1, 100 ) > 0 &&
                 ::recv( connection, buffer, sizeof buffer, 0 ) <= 0 ) {
                return;
            }
        }
    }

    std::vector<Bytes> Requests() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_requests;
    }

    // The request datagram's label and message, read with the system's codecs.
    std::pair<MessageLabel, RequestNetConfigMessage> DecodedRequest( std::size_t index = 0 ) {
        Bytes const bytes = Requests().at( index );
        SplitRange<std::uint8_t const*> in( AllAsArray( bytes ) );
        MessageLabel label;
        in = in >> label;
        RequestNetConfigMessage request;
        FieldOperator<HypothesisProtocol_1, RequestNetConfigMessage>::Read(
            in, HypothesisProtocol_1(), request );
        return { label, request };
    }

    // The agent's own address from a registration request; nothing for any other datagram.
    std::optional<SocketAddress> RequestAddress( std::size_t index ) {
        try {
            auto const [label, request] = DecodedRequest( index );
            if ( !( label.label == SimpleMessageLabel( 1, NameOf<RequestNetConfigMessage>(),
                                                       IntendedForClientControl() ) ) ) {
                return std::nullopt;
            }
            return request.address;
        } catch ( ... ) {
            return std::nullopt;
        }
    }

private:
    bool ReadExactly( std::uint8_t* to, std::size_t count ) {
        std::size_t done = 0;
        while ( done < count ) {
            ssize_t const n = ::recv( m_connection, to + done, count - done, 0 );
            if ( n <= 0 ) {
                return false;
            }
            done += static_cast<std::size_t>( n );
        }
        return true;
    }

    std::optional<Bytes> ReadDatagram() {
        std::uint8_t length[2];
        if ( !ReadExactly( length, 2 ) ) {
            return std::nullopt;
        }
        Bytes datagram( ( length[0] << 8 ) | length[1] );
        if ( !ReadExactly( datagram.data(), datagram.size() ) ) {
            return std::nullopt;
        }
        return datagram;
    }

    int m_listener = -1;
    int m_connection = -1;
    SocketAddress m_address;
    unsigned short m_port = 0;
    std::thread m_thread;
    std::atomic<bool> m_serving{ false };
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Bytes> m_requests;
    std::vector<int> m_kept;
};

// The reply of a server whose ring is the given listening addresses, all on one machine: every
// address of the ring, then the end with the address the agent gave as its own.
inline std::vector<Bytes> RingReply( std::vector<SocketAddress> const& ring,
                                     SocketAddress const& agent,
                                     AbsoluteTime serverTime ) {
    std::vector<Bytes> reply;
    for ( std::size_t i = 0; i < ring.size(); ++i ) {
        reply.push_back( Plain( AddNetConfigMessage( 9, ClientAddress( ring[i], ring[i] ),
                                                     static_cast<unsigned>( i + 1 ),
                                                     static_cast<unsigned>( i ) ) ) );
    }
    reply.push_back( End( static_cast<unsigned>( ring.size() ), agent, serverTime ) );
    return reply;
}

// Serves every registration with the ring's reply until the server is destroyed.
inline void ServeRing( Server& server,
                       std::vector<SocketAddress> ring,
                       std::function<AbsoluteTime()> serverTime ) {
    server.Serve( [ring = std::move( ring ), serverTime = std::move( serverTime )]( Server& s ) {
        std::size_t const count = s.Requests().size();
        std::optional<SocketAddress> const agent =
            count == 0 ? std::nullopt : s.RequestAddress( count - 1 );
        if ( !agent ) {
            // Not a registration: a reflector connection an agent opened to its server.
            s.KeepConnectionOpen();
            return;
        }
        s.SendAll( RingReply( ring, *agent, serverTime() ) );
        s.WaitForAgentClose();
    } );
}

}  // namespace RegistrationDouble
