// HubAllowList.h - which senders the server serves as hubs: those at an address of a configured
// list of IP addresses.

#pragma once

#include <functional>
#include <string>

#include "Network/SocketAddress.h"
#include "Server/Core/SocketAddressFirewall.h"

class MessageEndpoint;
class ThreadModel;

// The entries of the list are IP addresses (IPv4, or IPv6 in brackets; a port is allowed and
// ignored), separated by commas; a host name is logged and left out, so that no check waits on
// a resolver. The list text is read at every check and parsed again only when it changed; an
// empty or unset list admits nobody. Any thread.
class HubAllowList {
public:
    HubAllowList( ThreadModel& threadModel, std::function<std::string()> listText );

    // Whether the sender's address (the NAT member of its send address) is listed.
    bool Admits( MessageEndpoint const& sender );

private:
    std::function<std::string()> m_listText;
    SocketAddressFirewall m_firewall;
};

// The address of an IP literal with the port; ResolveHostFailed for anything else.
SocketAddress LiteralIPAddress( std::string const& host, unsigned port );
