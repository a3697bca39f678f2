// AddressConversions.cpp - POSIX socket-address texts and structure conversions.

#include "Network/Posix/AddressConversions.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <cstring>
#include <ostream>
#include <sstream>
#include <typeinfo>

#include <boost/lexical_cast.hpp>

#include "Foundation/Assertions.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/NumericConversion.h"

namespace Posix {

namespace {

using Cursor = SplitRange<unsigned char const*>;

// The text up to the first separator; the cursor moves past the separator.
std::string TakeUntil( Cursor& text, unsigned char separator ) {
    unsigned char const* const b = text.Split();
    unsigned char const* const e = text.End();
    unsigned char const* const m = std::find( b, e, separator );
    KORVEL_ASSERT( m != e );
    text.Advance( std::size_t( m - b ) + 1 );
    return std::string( b, m );
}

std::string TakeRest( Cursor& text ) {
    std::string rest( text.Split(), text.End() );
    text.Advance( text.Aft().size() );
    return rest;
}

// As boost::lexical_cast<unsigned short> reads it, without its overflow on some non-digits.
unsigned short ReadNumber( std::string const& text ) {
    unsigned short number = 0;
    if ( !GetObjectFromString<unsigned short>( text, number ) ) {
        throw boost::bad_lexical_cast( typeid( std::string ), typeid( unsigned short ) );
    }
    return number;
}

unsigned char ReadOctet( std::string const& text ) {
    return Narrow<unsigned char>( ReadNumber( text ) );
}

}  // namespace

SocketAddress TextToSocketAddress( Text<UTF8> text ) {
    Cursor cursor( text.Units() );
    unsigned short const family = ReadNumber( TakeUntil( cursor, ':' ) );
    if ( family == 512 || family == 2 ) {
        return TextToIP4Address( cursor );
    }
    if ( family == 5888 || family == 23 ) {
        return TextToIP6Address( cursor );
    }
    throw UnsupportedAddressFamily();
}

SocketAddress IP6ToSocketAddress( IP6PortAddress const& address ) {
    IP6Address const& a = address.Address();
    if ( a.High() == 0 && ( a.Low() >> 32 ) == 0xFFFF ) {
        return MakeIP4SocketAddress( std::uint32_t( a.Low() ), address.Port() );
    }
    return MakeIP6SocketAddress( a.Group( 0 ), a.Group( 1 ), a.Group( 2 ), a.Group( 3 ),
                                 a.Group( 4 ), a.Group( 5 ), a.Group( 6 ), a.Group( 7 ),
                                 address.Port() );
}

SocketAddress TextToIP4Address( SplitRange<unsigned char const*> text ) {
    unsigned short const port = ReadNumber( TakeUntil( text, ':' ) );
    unsigned char octets[4];
    for ( unsigned i = 0; i < 3; ++i ) {
        octets[i] = ReadOctet( TakeUntil( text, '.' ) );
    }
    octets[3] = ReadOctet( TakeRest( text ) );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons( port );
    std::memcpy( &address.sin_addr.s_addr, octets, 4 );
    return MakeSocketAddress( address );
}

SocketAddress TextToIP6Address( SplitRange<unsigned char const*> text ) {
    unsigned short const port = ReadNumber( TakeUntil( text, ':' ) );
    sockaddr_in6 address{};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons( port );
    for ( unsigned i = 0; i < 15; ++i ) {
        address.sin6_addr.s6_addr[i] = ReadOctet( TakeUntil( text, '.' ) );
    }
    address.sin6_addr.s6_addr[15] = ReadOctet( TakeRest( text ) );
    return MakeSocketAddress( address );
}

void AssignDefault( sockaddr_storage& storage ) {
    std::memset( &storage, 0, sizeof storage );
}

void Assign( sockaddr_storage& storage, sockaddr_in const& address ) {
    AssignDefault( storage );
    std::memcpy( &storage, &address, sizeof address );
}

void Assign( sockaddr_storage& storage, sockaddr_in6 const& address ) {
    AssignDefault( storage );
    std::memcpy( &storage, &address, sizeof address );
}

void Assign( sockaddr_storage& storage, sockaddr_storage const& address ) {
    if ( &storage == &address ) {
        return;
    }
    if ( address.ss_family == AF_INET ) {
        Assign( storage, reinterpret_cast<sockaddr_in const&>( address ) );
    } else if ( address.ss_family == AF_INET6 ) {
        Assign( storage, reinterpret_cast<sockaddr_in6 const&>( address ) );
    } else {
        AssignDefault( storage );
    }
}

void Assign( sockaddr_storage& storage, IP6PortAddress const& address ) {
    AssignDefault( storage );
    IP6Address const& a = address.Address();
    if ( a.High() == 0 && ( a.Low() >> 32 ) == 0xFFFF ) {
        auto& in = reinterpret_cast<sockaddr_in&>( storage );
        in.sin_family = AF_INET;
        in.sin_port = htons( address.Port() );
        in.sin_addr.s_addr = htonl( std::uint32_t( a.Low() ) );
        return;
    }
    auto& in6 = reinterpret_cast<sockaddr_in6&>( storage );
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons( address.Port() );
    for ( unsigned i = 0; i < 8; ++i ) {
        in6.sin6_addr.s6_addr[2 * i] = std::uint8_t( a.Group( i ) >> 8 );
        in6.sin6_addr.s6_addr[2 * i + 1] = std::uint8_t( a.Group( i ) );
    }
}

std::ostream& operator<<( std::ostream& stream, in_addr const& address ) {
    char text[INET_ADDRSTRLEN];
    if ( inet_ntop( AF_INET, &address, text, sizeof text ) == nullptr ) {
        throw ErrnoException( "Failed to serialize in_addr", errno );
    }
    return stream << text;
}

std::ostream& operator<<( std::ostream& stream, in6_addr const& address ) {
    char text[INET6_ADDRSTRLEN];
    if ( inet_ntop( AF_INET6, &address, text, sizeof text ) == nullptr ) {
        throw ErrnoException( "Failed to serialize in6_addr", errno );
    }
    return stream << text;
}

std::ostream& operator<<( std::ostream& stream, sockaddr_in const& address ) {
    return stream << address.sin_addr << ":" << ntohs( address.sin_port );
}

std::ostream& operator<<( std::ostream& stream, sockaddr_in6 const& address ) {
    return stream << "[" << address.sin6_addr << "]:" << ntohs( address.sin6_port );
}

std::ostream& operator<<( std::ostream& stream, sockaddr_storage const& address ) {
    if ( address.ss_family == AF_INET ) {
        return stream << reinterpret_cast<sockaddr_in const&>( address );
    }
    if ( address.ss_family == AF_INET6 ) {
        return stream << reinterpret_cast<sockaddr_in6 const&>( address );
    }
    throw CantWriteSocketAddress();
}

bool HasIP6( sockaddr_storage const& address ) {
    return address.ss_family == AF_INET || address.ss_family == AF_INET6;
}

IP6PortAddress GetIP6( sockaddr_in const& address ) {
    return IP6PortAddress( IP6Address( IP4Address( ntohl( address.sin_addr.s_addr ) ) ),
                           ntohs( address.sin_port ) );
}

IP6PortAddress GetIP6( sockaddr_in6 const& address ) {
    return GetIP6PortAddress( MakeSocketAddress( address ) );
}

IP6PortAddress GetIP6( sockaddr_storage const& address ) {
    if ( address.ss_family == AF_INET ) {
        return GetIP6( reinterpret_cast<sockaddr_in const&>( address ) );
    }
    if ( address.ss_family == AF_INET6 ) {
        return GetIP6( reinterpret_cast<sockaddr_in6 const&>( address ) );
    }
    throw Posix::NoIP6Address();
}

unsigned SocketAddressLength( sockaddr const& address ) {
    if ( address.sa_family == AF_INET ) {
        return sizeof( sockaddr_in );
    }
    if ( address.sa_family == AF_INET6 ) {
        return sizeof( sockaddr_in6 );
    }
    throw UnknownAddressFamily();
}

unsigned SocketAddressLength( sockaddr_storage const& address ) {
    return SocketAddressLength( reinterpret_cast<sockaddr const&>( address ) );
}

namespace {

std::string WithoutBrackets( std::string text ) {
    if ( text.size() > 1 && text.front() == '[' && text.back() == ']' ) {
        return text.substr( 1, text.size() - 2 );
    }
    return text;
}

void Extract( int family, void* address, std::string const& text, char const* failure ) {
    int const result = inet_pton( family, WithoutBrackets( text ).c_str(), address );
    if ( result == 0 ) {
        throw CantConvertTextToSocketAddress();
    }
    if ( result < 0 ) {
        throw ErrnoException( failure, errno );
    }
}

// The address and the port texts, split at the last ":".
std::pair<std::string, std::string> SplitPort( std::string const& text ) {
    std::size_t const colon = text.rfind( ':' );
    if ( colon == std::string::npos ) {
        throw CantConvertTextToSocketAddress();
    }
    return { text.substr( 0, colon ), text.substr( colon + 1 ) };
}

}  // namespace

void Extract_in_addr( in_addr& address, std::string text ) {
    Extract( AF_INET, &address, text, "Failed to parse in_addr" );
}

void Extract_in6_addr( in6_addr& address, std::string text ) {
    Extract( AF_INET6, &address, text, "Failed to parse in6_addr" );
}

void Extract_in_port_t( unsigned short& port, std::string const& text ) {
    std::istringstream stream( text );
    unsigned short value = 0;
    stream >> value;
    port = htons( value );
}

void Extract_sockaddr_in( sockaddr_in& address, std::string const& text ) {
    auto const [host, port] = SplitPort( text );
    address.sin_family = AF_INET;
    Extract_in_addr( address.sin_addr, host );
    Extract_in_port_t( address.sin_port, port );
}

void Extract_sockaddr_in6( sockaddr_in6& address, std::string const& text ) {
    auto const [host, port] = SplitPort( text );
    address.sin6_family = AF_INET6;
    address.sin6_flowinfo = 0;
    address.sin6_scope_id = 0;
    Extract_in6_addr( address.sin6_addr, host );
    Extract_in_port_t( address.sin6_port, port );
}

void Extract_sockaddr_storage( sockaddr_storage& address, std::string const& text ) {
    AssignDefault( address );
    if ( std::count( text.begin(), text.end(), ':' ) >= 2 ) {
        Extract_sockaddr_in6( reinterpret_cast<sockaddr_in6&>( address ), text );
    } else {
        Extract_sockaddr_in( reinterpret_cast<sockaddr_in&>( address ), text );
    }
}

}  // namespace Posix
