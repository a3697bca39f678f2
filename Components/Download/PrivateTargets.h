// PrivateTargets.h - the guard that keeps fetches made for agents' requests off the server's own
// and private networks.

#pragma once

#include <set>
#include <string>

struct sockaddr;

// Loopback, link-local, private, shared, unspecified, multicast and reserved addresses, IPv4
// and IPv6 (an IPv4-mapped IPv6 address as its IPv4 one).
bool IsPrivateAddress( sockaddr const* address );

// The lower-case host of a URL as libcurl reads it; empty when it has none.
std::string HostOfURL( std::string const& url );

// The process's policy: while it refuses, fetches reach private addresses only for the hosts
// allowed. Set once by the downloader program before it fetches; read by every transfer.
namespace PrivateTargets {
void Refuse( std::set<std::string> const& allowedHosts );
// A further host, such as the cluster peer a download is redirected to.
void Allow( std::string const& host );
bool IsRefusing();
// Whether a connection to the address for the host may be opened.
bool MayConnect( std::string const& host, sockaddr const* address );
// The first resolved address of the host that the policy refuses, as text; empty when none is.
std::string RefusedAddressOf( std::string const& host );
}  // namespace PrivateTargets
