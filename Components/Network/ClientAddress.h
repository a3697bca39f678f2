// ClientAddress.h - a node's address paired with its NAT address.

#pragma once

#include <string>

#include "Network/SocketAddress.h"

// The address at which a node is reached and the address its traffic shows after address
// translation. The NAT address never keeps a port. Ordered by NAT address, then address.
class ClientAddress {
public:
    ClientAddress() = default;
    ClientAddress( SocketAddress const& address, SocketAddress const& natAddress );

    // 127.0.0.1 port 0, twice.
    static ClientAddress LoopBack();

    SocketAddress const& Address() const { return m_address; }

    SocketAddress const& NATAddress() const { return m_natAddress; }

    // True when the address (not the NAT address) is IPv4 or IPv6 with port 0.
    bool HasZeroPort() const;
    // The two address texts joined by "_".
    std::string ToString() const;

    friend bool operator==( ClientAddress const& a, ClientAddress const& b ) {
        return a.m_address == b.m_address && a.m_natAddress == b.m_natAddress;
    }

    friend bool operator<( ClientAddress const& a, ClientAddress const& b );

private:
    SocketAddress m_address;
    SocketAddress m_natAddress;
};
