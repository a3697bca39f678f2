// HostAndPort.h - host-and-port texts and the resolution of host names into socket addresses.

#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/IP6Address.h"
#include "Network/SocketAddress.h"

class Network;
class StopInterface;

class InvalidHostAndPort : public DetailedException {
public:
    explicit InvalidHostAndPort( std::string const& detail )
        : DetailedException( "InvalidHostAndPort: Invalid host/port " + detail ) {}
};

class ResolveHostFailed : public DetailedException {
public:
    explicit ResolveHostFailed( std::string const& detail )
        : DetailedException( "ResolveHostFailed:  " + detail ) {}
};

// A host (a name or an address literal without brackets) and a port. Ordered by host text, then
// port.
class HostAndPort {
public:
    HostAndPort( std::string const& host, unsigned short port ) : m_host( host ), m_port( port ) {}

    std::string const& Host() const { return m_host; }

    unsigned short Port() const { return m_port; }

    // "host:port"; an IPv6 host is written without brackets, so the text may not parse back.
    std::string ToString() const;

    friend bool operator==( HostAndPort const& a, HostAndPort const& b ) {
        return a.m_host == b.m_host && a.m_port == b.m_port;
    }

    friend bool operator!=( HostAndPort const& a, HostAndPort const& b ) { return !( a == b ); }

    friend bool operator<( HostAndPort const& a, HostAndPort const& b ) {
        return a.m_host != b.m_host ? a.m_host < b.m_host : a.m_port < b.m_port;
    }

private:
    std::string m_host;
    unsigned short m_port;
};

std::ostream& operator<<( std::ostream& stream, HostAndPort const& value );

// "host", "host:port", "[ip6]" or "[ip6]:port", both parts trimmed. A missing port is the
// default; the port 65535 is never accepted from the text, since it stands for no port. Throws
// InvalidHostAndPort.
HostAndPort ParseHostAndPort( std::string const& text, unsigned short defaultPort );

// One address to connect to: a dotted IPv4 literal directly, otherwise the first IPv4 address the
// resolver gives, and only without one the first IPv6 address. Throws ResolveHostFailed; the stop
// interface is not consulted, a resolver call runs to its end.
SocketAddress ResolveHost( Network& network,
                           StopInterface& stop,
                           std::string const& host,
                           unsigned port );
// The text must carry a port ("No host port provided.").
SocketAddress ResolveHost( Network& network, StopInterface& stop, std::string const& hostAndPort );
SocketAddress ResolveHost( Network& network, StopInterface& stop, HostAndPort const& hostAndPort );

// Every IPv4 and IPv6 address of the name, in the resolver's order, without ports.
std::vector<IP6Address> GetHostAddresses( std::string const& text );
// Every address of the machine's interfaces but the loopback ones, in the system's order.
std::vector<IP6Address> GetLocalAddresses();
