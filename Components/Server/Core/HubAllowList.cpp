// HubAllowList.cpp - the hub admission over the address firewall, IP literals only.

#include "Server/Core/HubAllowList.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <utility>

#include "Network/HostAndPort.h"
#include "Network/MessageEndpoint.h"

SocketAddress LiteralIPAddress( std::string const& host, unsigned port ) {
    sockaddr_in ip4{};
    if ( ::inet_pton( AF_INET, host.c_str(), &ip4.sin_addr ) == 1 ) {
        ip4.sin_family = AF_INET;
        ip4.sin_port = htons( static_cast<unsigned short>( port ) );
        return Posix::MakeSocketAddress( ip4 );
    }
    sockaddr_in6 ip6{};
    if ( ::inet_pton( AF_INET6, host.c_str(), &ip6.sin6_addr ) == 1 ) {
        ip6.sin6_family = AF_INET6;
        ip6.sin6_port = htons( static_cast<unsigned short>( port ) );
        return Posix::MakeSocketAddress( ip6 );
    }
    throw ResolveHostFailed( host + " is not an IP address" );
}

HubAllowList::HubAllowList( ThreadModel& threadModel, std::function<std::string()> listText )
    : m_listText( std::move( listText ) ), m_firewall( threadModel, &LiteralIPAddress ) {}

bool HubAllowList::Admits( MessageEndpoint const& sender ) {
    // Enforcing from the first check on: the firewall's own default lets everybody through.
    m_firewall.SetAndEnforceFirewall( m_listText() );
    return m_firewall.IsSourceAllowed( sender.GetSendAddress().NATAddress() );
}
