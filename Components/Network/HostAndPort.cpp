// HostAndPort.cpp - host-and-port texts and host resolution.

#include "Network/HostAndPort.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <ostream>

#include <boost/lexical_cast.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Network/Network.h"

namespace {

constexpr unsigned short NO_PORT = 65535;

unsigned short PortOrThrow( std::string const& trimmed, std::string const& shown ) {
    unsigned short port = 0;
    if ( !GetObjectFromString<unsigned short>( trimmed, port ) || port == NO_PORT ) {
        throw InvalidHostAndPort( "Invalid port: " + shown );
    }
    return port;
}

struct AddressInfoDeleter {
    void operator()( addrinfo* list ) const { freeaddrinfo( list ); }
};

using AddressInfoList = std::unique_ptr<addrinfo, AddressInfoDeleter>;

// Stream results only, so each address comes once. The error text names what the caller shows.
AddressInfoList Lookup( std::string const& host, std::string const& shown ) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    int const error = getaddrinfo( host.c_str(), nullptr, &hints, &list );
    if ( error != 0 ) {
        throw ResolveHostFailed( "Unable to resolve host name " + shown + " (error code " +
                                 std::to_string( error ) + ", errstr=" + gai_strerror( error ) +
                                 "), either host name is invalid or DNS is not working." );
    }
    return AddressInfoList( list );
}

Potential<IP6Address> IP6Of( sockaddr const* address ) {
    if ( address == nullptr ) {
        return Potential<IP6Address>();
    }
    if ( address->sa_family == AF_INET ) {
        return GetIP6PortAddress(
                   Posix::MakeSocketAddress( *reinterpret_cast<sockaddr_in const*>( address ) ) )
            .Address();
    }
    if ( address->sa_family == AF_INET6 ) {
        return GetIP6PortAddress(
                   Posix::MakeSocketAddress( *reinterpret_cast<sockaddr_in6 const*>( address ) ) )
            .Address();
    }
    return Potential<IP6Address>();
}

// A four-part dotted decimal literal the network's text form reads; other texts inet_addr takes
// ("10.1", octal or hexadecimal parts) go to the resolver, which reads them as inet_aton does.
Potential<SocketAddress> FromIP4Literal( Network& network,
                                         std::string const& host,
                                         unsigned port ) {
    in_addr_t const literal = inet_addr( host.c_str() );
    if ( literal == INADDR_NONE || literal == 0 ) {
        return Potential<SocketAddress>();
    }
    std::string const text = "512:" + std::to_string( port ) + ":" + host;
    try {
        return network.TextToSocketAddress( Text<UTF8>( Range<unsigned char const*>(
            reinterpret_cast<unsigned char const*>( text.data() ),
            reinterpret_cast<unsigned char const*>( text.data() ) + text.size() ) ) );
    } catch ( Assertions::AssertionFailure const& ) {
    } catch ( boost::bad_lexical_cast const& ) {
    } catch ( NumericConversionError<unsigned char, unsigned short> const& ) {
    }
    return Potential<SocketAddress>();
}

}  // namespace

std::string HostAndPort::ToString() const {
    return m_host + ":" + std::to_string( m_port );
}

std::ostream& operator<<( std::ostream& stream, HostAndPort const& value ) {
    return stream << value.ToString();
}

HostAndPort ParseHostAndPort( std::string const& text, unsigned short defaultPort ) {
    if ( !text.empty() && text[0] == '[' ) {
        std::size_t const close = text.find( ']' );
        if ( close == std::string::npos ) {
            throw InvalidHostAndPort( "Missing final bracket for IPV6: " + text );
        }
        std::string const host = TrimWhiteSpace( text.substr( 1, close - 1 ) );
        if ( close + 1 == text.size() ) {
            return HostAndPort( host, defaultPort );
        }
        if ( text[close + 1] != ':' ) {
            throw InvalidHostAndPort( "Expected a port after IPV6 address: " + text );
        }
        std::string const port = TrimWhiteSpace( text.substr( close + 2 ) );
        return HostAndPort( host, PortOrThrow( port, port ) );
    }
    if ( text.find( ':' ) == std::string::npos ) {
        return HostAndPort( TrimWhiteSpace( text ), defaultPort );
    }
    std::vector<std::string> const fields = MySplit( text, ":" );
    if ( fields.size() != 2 ) {
        throw InvalidHostAndPort( "Found too many colons" );
    }
    unsigned short const port = PortOrThrow( TrimWhiteSpace( fields[1] ), fields[1] );
    return HostAndPort( TrimWhiteSpace( fields[0] ), port );
}

SocketAddress ResolveHost( Network& network,
                           StopInterface&,
                           std::string const& host,
                           unsigned port ) {
    Potential<SocketAddress> const literal = FromIP4Literal( network, host, port );
    if ( literal.Exists() ) {
        return literal.Get();
    }
    AddressInfoList const list = Lookup( host, host );
    unsigned short const networkPort = htons( Narrow<unsigned short>( port ) );
    addrinfo const* chosen = nullptr;
    for ( addrinfo const* entry = list.get(); entry != nullptr; entry = entry->ai_next ) {
        if ( entry->ai_addr != nullptr && entry->ai_family == AF_INET ) {
            chosen = entry;
            break;
        }
    }
    for ( addrinfo const* entry = list.get(); chosen == nullptr && entry != nullptr;
          entry = entry->ai_next ) {
        if ( entry->ai_addr != nullptr && entry->ai_family == AF_INET6 ) {
            chosen = entry;
        }
    }
    if ( chosen == nullptr ) {
        throw ResolveHostFailed( "Host name " + host +
                                 " does not resolve to an IP4 or IP6 address (possibly it is "
                                 "NetBIOS?)" );
    }
    SocketAddress address = Posix::MakeSocketAddress( *chosen->ai_addr, chosen->ai_addrlen );
    SetAddressPort( address, networkPort );
    return address;
}

SocketAddress ResolveHost( Network& network, StopInterface& stop, std::string const& hostAndPort ) {
    HostAndPort const parsed = ParseHostAndPort( hostAndPort, NO_PORT );
    if ( parsed.Port() == NO_PORT ) {
        throw ResolveHostFailed( "No host port provided." );
    }
    return ResolveHost( network, stop, parsed.Host(), parsed.Port() );
}

SocketAddress ResolveHost( Network& network, StopInterface& stop, HostAndPort const& hostAndPort ) {
    return ResolveHost( network, stop, hostAndPort.Host(), hostAndPort.Port() );
}

std::vector<IP6Address> GetHostAddresses( std::string const& text ) {
    if ( text.empty() ) {
        throw ResolveHostFailed( "No host name provided." );
    }
    HostAndPort const parsed = ParseHostAndPort( text, 0 );
    AddressInfoList const list = Lookup( parsed.Host(), text );
    std::vector<IP6Address> addresses;
    for ( addrinfo const* entry = list.get(); entry != nullptr; entry = entry->ai_next ) {
        Potential<IP6Address> const address = IP6Of( entry->ai_addr );
        if ( address.Exists() ) {
            addresses.push_back( address.Get() );
        }
    }
    if ( addresses.empty() ) {
        throw ResolveHostFailed( "Host name " + text +
                                 " does not resolve to an IPv4 or IPv6 address (possibly it is "
                                 "NetBIOS?)" );
    }
    return addresses;
}

std::vector<IP6Address> GetLocalAddresses() {
    ifaddrs* list = nullptr;
    if ( getifaddrs( &list ) != 0 ) {
        throw ErrnoException( "Unable to enumerate network interfaces", errno );
    }
    std::unique_ptr<ifaddrs, void ( * )( ifaddrs* )> const owned( list, &freeifaddrs );
    std::vector<IP6Address> addresses;
    for ( ifaddrs const* entry = list; entry != nullptr; entry = entry->ifa_next ) {
        if ( entry->ifa_addr == nullptr || ( entry->ifa_flags & IFF_LOOPBACK ) != 0 ) {
            continue;
        }
        Potential<IP6Address> const address = IP6Of( entry->ifa_addr );
        if ( address.Exists() ) {
            addresses.push_back( address.Get() );
        }
    }
    if ( addresses.empty() ) {
        throw ResolveHostFailed( "Local host does not seem to have an IPv4 or IPv6 address" );
    }
    return addresses;
}
