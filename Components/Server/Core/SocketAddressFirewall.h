// SocketAddressFirewall.h - an allow-list of source addresses given as a text of hosts.

#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Network/SocketAddress.h"
#include "Runtime/MutexGuarded.h"

class Mutex;
class Network;
class StopInterface;
class ThreadModel;

// Turns a host and a port into an address; throws when the host does not resolve.
using HostResolver = std::function<SocketAddress( std::string const& host, unsigned port )>;

// The allowed addresses of a comma-separated text of hosts, each a name or an IP address with an
// optional port ("[...]" around an IPv6 address), in the order of the text. Entries that do not
// parse or resolve, or resolve to no IP, are logged and left out.
std::vector<SocketAddress> ParseAllowedHosts( std::string const& text,
                                              HostResolver const& resolve );
std::vector<SocketAddress> ParseAllowedHosts( std::string const& text,
                                              Network& network,
                                              StopInterface& stop );

// Answers whether a message's source address may be served: while enforcing, only sources whose
// IP (IPv4 in its mapped form; ports aside) is one of the allowed hosts'; while not enforcing,
// every source. Host names are resolved when the text changes, and never under the lock that
// checks take: checks go on against the previous list while a new one resolves, then the new
// list replaces it at once. Setters are serialised among themselves. Any thread may call
// anything; DisableFirewall takes effect at once.
class SocketAddressFirewall {
public:
    struct AllowedHosts {
        std::string text;
        std::vector<SocketAddress> addresses;
    };

    SocketAddressFirewall( ThreadModel& threadModel, Network& network, StopInterface& stop );
    // Resolves through the given function instead of the system resolver.
    SocketAddressFirewall( ThreadModel& threadModel, HostResolver resolve );
    ~SocketAddressFirewall();

    SocketAddressFirewall( SocketAddressFirewall const& ) = delete;
    SocketAddressFirewall& operator=( SocketAddressFirewall const& ) = delete;

    // Resolves the text when it differs from the last one given, then enforces the list.
    void SetAndEnforceFirewall( std::string const& text );

    // Lets every source through; the list stays for the next SetAndEnforceFirewall.
    void DisableFirewall();

    bool IsSourceAllowed( SocketAddress const& source ) const;

    bool IsEnforcing() const { return m_enforcing.load() != 0; }

    // A copy of the text and list in force.
    AllowedHosts GetAllowedHosts() const;

private:
    HostResolver m_resolve;
    Owned<Mutex*, DisposeByDeleting> m_updateMutex;
    ReadWriteGuarded<AllowedHosts> m_allowed;
    std::atomic<int> m_enforcing{ 0 };
};
