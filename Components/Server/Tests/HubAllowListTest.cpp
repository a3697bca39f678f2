// HubAllowListTest.cpp - which senders the hub admission lets through, for each form of entry,
// and that a change of the list applies at the next check.

#include "Server/Core/HubAllowList.h"

#include <string>

#include <gtest/gtest.h>

#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

// A connection from `address` as the acceptor reports it.
ReplyEndpoint From( SocketAddress const& address ) {
    return ReplyEndpoint( ClientAddress( address, address ) );
}

SocketAddress Loopback6() {
    return Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, 443 );
}

}  // namespace

TEST( HubAllowListTest, OnlyListedIPAddressesAreAdmittedAndNamesAreNeverResolved ) {
    Posix::ThreadModel threads;
    std::string list;
    HubAllowList hubs( threads, [&list] { return list; } );

    struct {
        char const* list;
        SocketAddress sender;
        bool admitted;
    } const cases[] = {
        { "", IP4( 5 ), false },
        { "127.0.0.5", IP4( 5 ), true },
        { "127.0.0.5", IP4( 6 ), false },
        // Spaces around entries and ports are ignored.
        { "10.0.0.1, 127.0.0.5:443", IP4( 5, 17472 ), true },
        { "[::1]", Loopback6(), true },
        { "[::1]", IP4( 1 ), false },
        // A name would need a resolver on the socket thread: it is left out, not resolved.
        { "localhost", IP4( 1 ), false },
        { "not an address, 127.0.0.1", IP4( 1 ), true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( "\"" ) + c.list + "\" " + c.sender.ToString() );
        list = c.list;
        CapturedLog log;
        EXPECT_EQ( hubs.Admits( From( c.sender ) ), c.admitted );
    }
}
