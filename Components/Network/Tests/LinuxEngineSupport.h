// LinuxEngineSupport.h - a running Linux network of the server engine and plain client sockets
// on the loopback address, for the engine's end-to-end tests and benchmarks.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "Network/Linux/Network.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopInterface.h"

namespace LinuxEngineTest {

struct NeverStopped : StopInterface {
    bool IsStopped() const override { return false; }
};

// The network with its engine started: sends unthrottled, two pending-socket threads.
struct Engine {
    explicit Engine( unsigned sendOpSize = 16384 )
        : network( sendOpSize,
                   clock,
                   threadModel,
                   0x1234,
                   30,
                   400000,
                   64,
                   "/nonexistent/ThrottleSubnets.txt",
                   0,
                   30,
                   10,
                   stop ) {
        network.SetThrottleDisabledFlag( true );
        network.SetConcurrency( 4, 4, 0, 1000, 16, 256, 1000, 1, 2 );
        network.Start();
    }

    ~Engine() {
        try {
            network.Stop( false );
        } catch ( ... ) {
        }
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    NeverStopped stop;
    Linux::Network network;
};

inline unsigned short PortOf( SocketAddress const& address ) {
    return ntohs( GetAddressPort( address ) );
}

// Raises the soft descriptor limit as far as the hard limit allows; answers the new limit.
inline rlim_t RaiseDescriptorLimit() {
    rlimit limit{};
    if ( getrlimit( RLIMIT_NOFILE, &limit ) != 0 ) {
        return 0;
    }
    limit.rlim_cur = limit.rlim_max;
    setrlimit( RLIMIT_NOFILE, &limit );
    getrlimit( RLIMIT_NOFILE, &limit );
    return limit.rlim_cur;
}

// A blocking client socket connected to the port on 127.0.0.1 (or ::1); -1 on failure. A
// receive buffer size other than 0 is set before connecting, so the window stays small.
inline int ConnectClient( unsigned short port, bool ip6 = false, int receiveBuffer = 0 ) {
    int const fd = ::socket( ip6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0 );
    if ( fd < 0 ) {
        return -1;
    }
    if ( receiveBuffer != 0 ) {
        ::setsockopt( fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer );
    }
    int result = -1;
    if ( ip6 ) {
        sockaddr_in6 address{};
        address.sin6_family = AF_INET6;
        address.sin6_port = htons( port );
        address.sin6_addr = in6addr_loopback;
        result = ::connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons( port );
        address.sin_addr.s_addr = htonl( INADDR_LOOPBACK );
        result = ::connect( fd, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    }
    if ( result != 0 ) {
        ::close( fd );
        return -1;
    }
    return fd;
}

inline bool SendAll( int fd, std::string const& bytes ) {
    std::size_t done = 0;
    while ( done < bytes.size() ) {
        ssize_t const n = ::send( fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL );
        if ( n <= 0 ) {
            return false;
        }
        done += std::size_t( n );
    }
    return true;
}

// Up to size bytes, fewer when the peer closes first; waits at most the seconds for each piece.
inline std::string ReceiveUpTo( int fd, std::size_t size, int seconds = 20 ) {
    timeval timeout{ seconds, 0 };
    ::setsockopt( fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout );
    std::string bytes;
    std::vector<char> buffer( 65536 );
    while ( bytes.size() < size ) {
        ssize_t const n = ::recv( fd, buffer.data(), std::min( buffer.size(), size - bytes.size() ), 0 );
        if ( n <= 0 ) {
            break;
        }
        bytes.append( buffer.data(), std::size_t( n ) );
    }
    return bytes;
}

// True when the next read sees the end of the stream (FIN) within the seconds.
inline bool SeesEnd( int fd, int seconds = 20 ) {
    timeval timeout{ seconds, 0 };
    ::setsockopt( fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout );
    char byte = 0;
    return ::recv( fd, &byte, 1, 0 ) == 0;
}

// Closes with a reset instead of a FIN.
inline void Reset( int fd ) {
    linger abort{ 1, 0 };
    ::setsockopt( fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort );
    ::close( fd );
}

inline std::string Frame( std::string const& payload ) {
    return std::string( 1, char( ( payload.size() >> 8 ) & 0xFF ) ) +
           char( payload.size() & 0xFF ) + payload;
}

// Distinct bytes for each index, so a mix-up between connections shows.
inline std::string Pattern( std::size_t size, unsigned seed ) {
    std::string bytes( size, '\0' );
    std::uint32_t state = seed * 2654435761u + 1;
    for ( char& c : bytes ) {
        state = state * 1103515245u + 12345u;
        c = char( state >> 24 );
    }
    return bytes;
}

}  // namespace LinuxEngineTest
