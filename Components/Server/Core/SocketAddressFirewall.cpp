// SocketAddressFirewall.cpp - parsing the allowed hosts and checking sources against them.

#include "Server/Core/SocketAddressFirewall.h"

#include <utility>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringHelpers.h"
#include "Network/HostAndPort.h"
#include "Runtime/Mutex.h"
#include "Runtime/ThreadModel.h"

namespace {

bool HasIP( SocketAddress const& address ) {
    return address.Family().HasIP6( address.Storage() );
}

}  // namespace

std::vector<SocketAddress> ParseAllowedHosts( std::string const& text,
                                              HostResolver const& resolve ) {
    std::vector<SocketAddress> allowed;
    for ( std::string const& entry : MySplit( text, "," ) ) {
        try {
            HostAndPort const parsed = ParseHostAndPort( entry, 0 );
            SocketAddress const address = resolve( parsed.Host(), parsed.Port() );
            if ( !HasIP( address ) ) {
                KORVEL_LOG( 0, "Ignoring invalid socket address: " << address.ToString() );
                continue;
            }
            KORVEL_LOG( 20, "Adding allowed address: " << address.ToString() );
            allowed.push_back( address );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Error parsing host " << entry << ": " << WhatOfCaughtException() );
        }
    }
    return allowed;
}

std::vector<SocketAddress> ParseAllowedHosts( std::string const& text,
                                              Network& network,
                                              StopInterface& stop ) {
    return ParseAllowedHosts( text, [&network, &stop]( std::string const& host, unsigned port ) {
        return ResolveHost( network, stop, host, port );
    } );
}

SocketAddressFirewall::SocketAddressFirewall( ThreadModel& threadModel,
                                              Network& network,
                                              StopInterface& stop )
    : SocketAddressFirewall( threadModel,
                             [&network, &stop]( std::string const& host, unsigned port ) {
                                 return ResolveHost( network, stop, host, port );
                             } ) {}

SocketAddressFirewall::SocketAddressFirewall( ThreadModel& threadModel, HostResolver resolve )
    : m_resolve( std::move( resolve ) ),
      m_updateMutex( threadModel.NewMutex( false ) ),
      m_allowed( threadModel ) {}

SocketAddressFirewall::~SocketAddressFirewall() = default;

void SocketAddressFirewall::SetAndEnforceFirewall( std::string const& text ) {
    // Only setters write the list, one at a time, so the text read here stays current until
    // this setter replaces it.
    MutexLock const updating = LockMutex( *m_updateMutex );
    if ( m_allowed.Read()->text != text ) {
        // Resolution may wait on the network: checks keep the previous list meanwhile.
        std::vector<SocketAddress> addresses = ParseAllowedHosts( text, m_resolve );
        auto const allowed = m_allowed.Write();
        allowed->text = text;
        allowed->addresses = std::move( addresses );
    }
    m_enforcing.exchange( 1 );
}

void SocketAddressFirewall::DisableFirewall() {
    m_enforcing.exchange( 0 );
}

bool SocketAddressFirewall::IsSourceAllowed( SocketAddress const& source ) const {
    if ( m_enforcing.load() == 0 ) {
        return true;
    }
    if ( !HasIP( source ) ) {
        KORVEL_LOG( 0, "Disallowing message from invalid SocketAddress: " << source.ToString() );
        return false;
    }
    IP6Address const ip = GetIP6PortAddress( source ).Address();
    auto const allowed = m_allowed.Read();
    for ( SocketAddress const& address : allowed->addresses ) {
        if ( GetIP6PortAddress( address ).Address() == ip ) {
            KORVEL_LOG( 60, "Found matching allowed address: " << address.ToString() );
            return true;
        }
    }
    return false;
}

SocketAddressFirewall::AllowedHosts SocketAddressFirewall::GetAllowedHosts() const {
    return *m_allowed.Read();
}
