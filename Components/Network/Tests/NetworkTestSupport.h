// NetworkTestSupport.h - loopback listeners and connected socket pairs for the network tests.

#pragma once

#include <sys/resource.h>

#include <memory>
#include <string>
#include <vector>

#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"

namespace NetworkTest {

inline SocketAddress IP4Loopback( unsigned short port = 0 ) {
    return Posix::MakeIP4SocketAddress( 127, 0, 0, 1, port );
}

inline SocketAddress IP6Loopback( unsigned short port = 0 ) {
    return Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, port );
}

inline Range<std::uint8_t const*> Bytes( std::string const& text ) {
    auto const* p = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( p, p + text.size() );
}

// A POSIX network with its own thread model and the process clock.
struct Fixture {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Posix::Network network{ threadModel, clock };

    // A connected pair on the loopback address of the family: the client side and the side the
    // listener accepted.
    struct Pair {
        std::unique_ptr<ListeningSocket> listener;
        std::unique_ptr<StreamSocket> client;
        std::unique_ptr<StreamSocket> server;
        SocketAddress peer;
    };

    Pair Connect( SocketAddress const& loopback ) {
        Pair pair;
        pair.listener.reset( network.NewListeningSocket( loopback, 16 ) );
        pair.client.reset( network.NewStreamSocket( pair.listener->Address(), 5.0 ) );
        pair.server.reset( pair.listener->NewAcceptedConnection( pair.peer ) );
        return pair;
    }

    // Every byte the socket delivers until the text is complete or the peer closes.
    static std::string ReceiveText( StreamSocket& socket, std::size_t size ) {
        std::string text;
        std::vector<std::uint8_t> buffer( 4096 );
        while ( text.size() < size ) {
            SplitRange<std::uint8_t*> const read =
                socket.Receive( SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) );
            if ( read.Fore().empty() ) {
                break;
            }
            text.append( read.Fore().begin(), read.Fore().end() );
        }
        return text;
    }
};

}  // namespace NetworkTest
