// Network.h - the factory of sockets and pumps of one back end, and its address conversions.

#pragma once

#include "Foundation/IP6Address.h"
#include "Foundation/Text.h"
#include "Network/Socket.h"
#include "Runtime/TimeDifference.h"

class StreamPump;

// The components that carry connections see sockets only through this interface; the POSIX back
// end and the server's engine implement it. Sockets and pumps it returns belong to the caller.
class Network {
public:
    // The text form that SocketAddress prints: a family code, ":", and the family's own text.
    virtual SocketAddress TextToSocketAddress( Text<UTF8> text ) = 0;
    // IPv4 for an IPv4-mapped address, else IPv6 with flow information and scope 0.
    virtual SocketAddress IP6ToSocketAddress( IP6PortAddress const& address ) = 0;
    virtual ~Network() = default;
    // A TCP socket of the destination's family, connected within the time-out.
    virtual StreamSocket* NewStreamSocket( SocketAddress const& destination,
                                           TimeDifference timeout ) = 0;
    // The same after binding the socket to the local address.
    virtual StreamSocket* NewStreamSocket( SocketAddress const& destination,
                                           SocketAddress const& local,
                                           TimeDifference timeout ) = 0;
    virtual ListeningSocket* NewListeningSocket( SocketAddress const& address,
                                                 unsigned backlog ) = 0;
    // A new idle pump of this back end.
    virtual StreamPump* NewStreamPump() = 0;
};
