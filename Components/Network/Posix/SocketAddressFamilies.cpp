// SocketAddressFamilies.cpp - the IPv4, IPv6 and no-address families over the platform structures.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>
#include <string>

#include "Foundation/Assertions.h"
#include "Foundation/BigEndian.h"
#include "Network/SocketAddress.h"

namespace {

// Body octets must be present or have room; the same checks as every fixed-width field.
void CheckRoom( SplitRange<std::uint8_t*> const& buffer, unsigned octetsLeft ) {
    KORVEL_ASSERT( Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft );
}

void CheckPresence( SplitRange<std::uint8_t const*> const& buffer, unsigned octetsLeft ) {
    KORVEL_ASSERT( Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft );
}

sockaddr_in const& In4( SocketAddressStorage const& s ) {
    return *reinterpret_cast<sockaddr_in const*>( &s );
}

sockaddr_in& In4( SocketAddressStorage& s ) {
    return *reinterpret_cast<sockaddr_in*>( &s );
}

sockaddr_in6 const& In6( SocketAddressStorage const& s ) {
    return *reinterpret_cast<sockaddr_in6 const*>( &s );
}

sockaddr_in6& In6( SocketAddressStorage& s ) {
    return *reinterpret_cast<sockaddr_in6*>( &s );
}

class AddressFamilyForUninitializedAddresses : public SocketAddressFamily {
public:
    void Initialize( SocketAddressStorage& ) const override {}

    void Copy( SocketAddressStorage&, SocketAddressStorage const& ) const override {}

    SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                     SocketAddressStorage const& ) const override {
        return out;
    }

    SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                          SocketAddressStorage& ) const override {
        return in;
    }

    unsigned short FamilyCode() const override { return 0; }

    bool Equal( SocketAddressStorage const&, SocketAddressStorage const& ) const override {
        return true;
    }

    bool Less( SocketAddressStorage const&, SocketAddressStorage const& ) const override {
        return false;
    }

    std::string ToString( SocketAddressStorage const& ) const override { return "NoAddress"; }

    std::string AddressToString( SocketAddressStorage const& ) const override {
        return "NoAddress";
    }
};

class AddressFamilyForPosixIP4 : public Posix::SocketAddressFamily {
public:
    void Initialize( SocketAddressStorage& s ) const override {
        std::memset( &s, 0, sizeof( sockaddr_in ) );
        In4( s ).sin_family = AF_INET;
    }

    void Copy( SocketAddressStorage& to, SocketAddressStorage const& from ) const override {
        std::memcpy( &to, &from, sizeof( sockaddr_in ) );
    }

    // 00 02, the port low byte first, the address last octet first.
    SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                     SocketAddressStorage const& s ) const override {
        CheckRoom( out, 8 );
        std::uint8_t* o = out.Split();
        auto const* port = reinterpret_cast<std::uint8_t const*>( &In4( s ).sin_port );
        auto const* address = reinterpret_cast<std::uint8_t const*>( &In4( s ).sin_addr.s_addr );
        o[0] = 0x00;
        o[1] = 0x02;
        o[2] = port[1];
        o[3] = port[0];
        o[4] = address[3];
        o[5] = address[2];
        o[6] = address[1];
        o[7] = address[0];
        return out.Advance( 8 );
    }

    SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                          SocketAddressStorage& s ) const override {
        CheckPresence( in, 8 );
        std::uint8_t const* i = in.Split();
        Initialize( s );
        auto* port = reinterpret_cast<std::uint8_t*>( &In4( s ).sin_port );
        auto* address = reinterpret_cast<std::uint8_t*>( &In4( s ).sin_addr.s_addr );
        port[1] = i[2];
        port[0] = i[3];
        address[3] = i[4];
        address[2] = i[5];
        address[1] = i[6];
        address[0] = i[7];
        return in.Advance( 8 );
    }

    unsigned short FamilyCode() const override { return AF_INET; }

    bool Equal( SocketAddressStorage const& a, SocketAddressStorage const& b ) const override {
        return In4( a ).sin_addr.s_addr == In4( b ).sin_addr.s_addr &&
               In4( a ).sin_port == In4( b ).sin_port;
    }

    bool Less( SocketAddressStorage const& a, SocketAddressStorage const& b ) const override {
        unsigned short const pa = ntohs( In4( a ).sin_port ), pb = ntohs( In4( b ).sin_port );
        if ( pa != pb ) {
            return pa < pb;
        }
        return ntohl( In4( a ).sin_addr.s_addr ) < ntohl( In4( b ).sin_addr.s_addr );
    }

    bool HasIP6( SocketAddressStorage const& ) const override { return true; }

    IP6PortAddress IP6( SocketAddressStorage const& s ) const override {
        return IP6PortAddress( IP6Address( IP4Address( ntohl( In4( s ).sin_addr.s_addr ) ) ),
                               ntohs( In4( s ).sin_port ) );
    }

    std::string ToString( SocketAddressStorage const& s ) const override {
        return "512:" + std::to_string( ntohs( In4( s ).sin_port ) ) + ":" + AddressToString( s );
    }

    std::string AddressToString( SocketAddressStorage const& s ) const override {
        auto const* a = reinterpret_cast<std::uint8_t const*>( &In4( s ).sin_addr.s_addr );
        return std::to_string( a[0] ) + "." + std::to_string( a[1] ) + "." +
               std::to_string( a[2] ) + "." + std::to_string( a[3] );
    }

    unsigned AddressSize() const override { return sizeof( sockaddr_in ); }
};

class AddressFamilyForPosixIP6 : public Posix::SocketAddressFamily {
public:
    void Initialize( SocketAddressStorage& s ) const override {
        std::memset( &s, 0, sizeof( sockaddr_in6 ) );
        In6( s ).sin6_family = AF_INET6;
    }

    void Copy( SocketAddressStorage& to, SocketAddressStorage const& from ) const override {
        std::memcpy( &to, &from, sizeof( sockaddr_in6 ) );
    }

    // 00 17, the port low byte first, the flow information reversed, the scope identifier most
    // significant first, then the address in network order.
    SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                     SocketAddressStorage const& s ) const override {
        CheckRoom( out, 28 );
        std::uint8_t* o = out.Split();
        sockaddr_in6 const& a = In6( s );
        auto const* port = reinterpret_cast<std::uint8_t const*>( &a.sin6_port );
        auto const* flow = reinterpret_cast<std::uint8_t const*>( &a.sin6_flowinfo );
        o[0] = 0x00;
        o[1] = 0x17;
        o[2] = port[1];
        o[3] = port[0];
        for ( unsigned i = 0; i < 4; ++i ) {
            o[4 + i] = flow[3 - i];
            o[8 + i] = std::uint8_t( a.sin6_scope_id >> ( 24 - 8 * i ) );
        }
        std::memcpy( o + 12, a.sin6_addr.s6_addr, 16 );
        return out.Advance( 28 );
    }

    SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                          SocketAddressStorage& s ) const override {
        CheckPresence( in, 28 );
        std::uint8_t const* i = in.Split();
        Initialize( s );
        sockaddr_in6& a = In6( s );
        auto* port = reinterpret_cast<std::uint8_t*>( &a.sin6_port );
        auto* flow = reinterpret_cast<std::uint8_t*>( &a.sin6_flowinfo );
        port[1] = i[2];
        port[0] = i[3];
        std::uint32_t scope = 0;
        for ( unsigned k = 0; k < 4; ++k ) {
            flow[3 - k] = i[4 + k];
            scope = ( scope << 8 ) | i[8 + k];
        }
        a.sin6_scope_id = scope;
        std::memcpy( a.sin6_addr.s6_addr, i + 12, 16 );
        return in.Advance( 28 );
    }

    unsigned short FamilyCode() const override { return AF_INET6; }

    bool Equal( SocketAddressStorage const& a, SocketAddressStorage const& b ) const override {
        return std::memcmp( In6( a ).sin6_addr.s6_addr, In6( b ).sin6_addr.s6_addr, 16 ) == 0 &&
               In6( a ).sin6_port == In6( b ).sin6_port;
    }

    bool Less( SocketAddressStorage const& a, SocketAddressStorage const& b ) const override {
        unsigned short const pa = ntohs( In6( a ).sin6_port ), pb = ntohs( In6( b ).sin6_port );
        if ( pa != pb ) {
            return pa < pb;
        }
        if ( In6( a ).sin6_scope_id != In6( b ).sin6_scope_id ) {
            return In6( a ).sin6_scope_id < In6( b ).sin6_scope_id;
        }
        return std::memcmp( In6( a ).sin6_addr.s6_addr, In6( b ).sin6_addr.s6_addr, 16 ) < 0;
    }

    bool HasIP6( SocketAddressStorage const& ) const override { return true; }

    IP6PortAddress IP6( SocketAddressStorage const& s ) const override {
        std::uint8_t const* b = In6( s ).sin6_addr.s6_addr;
        std::uint16_t g[8];
        for ( unsigned i = 0; i < 8; ++i ) {
            g[i] = std::uint16_t( ( b[2 * i] << 8 ) | b[2 * i + 1] );
        }
        return IP6PortAddress( IP6Address( g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7] ),
                               ntohs( In6( s ).sin6_port ) );
    }

    std::string ToString( SocketAddressStorage const& s ) const override {
        return "5888:" + std::to_string( ntohs( In6( s ).sin6_port ) ) + ":" + AddressToString( s );
    }

    std::string AddressToString( SocketAddressStorage const& s ) const override {
        std::string text;
        for ( unsigned i = 0; i < 16; ++i ) {
            if ( i != 0 ) {
                text += '.';
            }
            text += std::to_string( In6( s ).sin6_addr.s6_addr[i] );
        }
        return text;
    }

    unsigned AddressSize() const override { return sizeof( sockaddr_in6 ); }
};

// Only the POSIX families have ports and masks.
Posix::SocketAddressFamily const* AsPosix( SocketAddress const& address ) {
    unsigned short const code = address.Family().FamilyCode();
    if ( code != AF_INET && code != AF_INET6 ) {
        return nullptr;
    }
    return dynamic_cast<Posix::SocketAddressFamily const*>( &address.Family() );
}

}  // namespace

SocketAddressFamily const& NoSocketAddressFamily() {
    static AddressFamilyForUninitializedAddresses const family;
    return family;
}

namespace Posix {

SocketAddressFamily const& IP4AddressFamily() {
    static AddressFamilyForPosixIP4 const family;
    return family;
}

SocketAddressFamily const& IP6AddressFamily() {
    static AddressFamilyForPosixIP6 const family;
    return family;
}

SocketAddress MakeSocketAddress( sockaddr_in const& address ) {
    SocketAddress result( IP4AddressFamily() );
    std::memcpy( &result.Storage(), &address, sizeof( sockaddr_in ) );
    return result;
}

SocketAddress MakeSocketAddress( sockaddr_in6 const& address ) {
    SocketAddress result( IP6AddressFamily() );
    std::memcpy( &result.Storage(), &address, sizeof( sockaddr_in6 ) );
    return result;
}

SocketAddress MakeSocketAddress( sockaddr const& address, unsigned long addressSize ) {
    switch ( address.sa_family ) {
    case AF_INET:
        KORVEL_ASSERT( addressSize == sizeof( sockaddr_in ) );
        return MakeSocketAddress( reinterpret_cast<sockaddr_in const&>( address ) );
    case AF_INET6:
        KORVEL_ASSERT( addressSize == sizeof( sockaddr_in6 ) );
        return MakeSocketAddress( reinterpret_cast<sockaddr_in6 const&>( address ) );
    case 0:
        return SocketAddress();
    default:
        throw UnsupportedAddressFamily();
    }
}

SocketAddress MakeIP4SocketAddress( unsigned address, unsigned short port ) {
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons( port );
    in.sin_addr.s_addr = htonl( address );
    return MakeSocketAddress( in );
}

SocketAddress MakeIP4SocketAddress(
    unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned short port ) {
    return MakeIP4SocketAddress(
        ( unsigned( a ) << 24 ) | ( unsigned( b ) << 16 ) | ( unsigned( c ) << 8 ) | d, port );
}

SocketAddress MakeIP6SocketAddress( unsigned short g1,
                                    unsigned short g2,
                                    unsigned short g3,
                                    unsigned short g4,
                                    unsigned short g5,
                                    unsigned short g6,
                                    unsigned short g7,
                                    unsigned short g8,
                                    unsigned short port ) {
    sockaddr_in6 in{};
    in.sin6_family = AF_INET6;
    in.sin6_port = htons( port );
    unsigned short const groups[8] = { g1, g2, g3, g4, g5, g6, g7, g8 };
    for ( unsigned i = 0; i < 8; ++i ) {
        in.sin6_addr.s6_addr[2 * i] = std::uint8_t( groups[i] >> 8 );
        in.sin6_addr.s6_addr[2 * i + 1] = std::uint8_t( groups[i] );
    }
    return MakeSocketAddress( in );
}

}  // namespace Posix

unsigned SocketAddress::AddressSize() const {
    unsigned short const code = Family().FamilyCode();
    if ( code == Posix::IP4AddressFamily().FamilyCode() ) {
        return Posix::IP4AddressFamily().AddressSize();
    }
    if ( code == Posix::IP6AddressFamily().FamilyCode() ) {
        return Posix::IP6AddressFamily().AddressSize();
    }
    throw UnknownSocketAddressFamilyCode();
}

bool SocketAddress::IsIP6Address() const {
    return Family().FamilyCode() == Posix::IP6AddressFamily().FamilyCode();
}

SocketAddress GetSocketAddressFromFamilyCode( unsigned short code ) {
    SocketAddressFamily const* family = nullptr;
    if ( code == Posix::IP4AddressFamily().FamilyCode() ) {
        family = &Posix::IP4AddressFamily();
    } else if ( code == Posix::IP6AddressFamily().FamilyCode() ) {
        family = &Posix::IP6AddressFamily();
    } else if ( code == NoSocketAddressFamily().FamilyCode() ) {
        family = &NoSocketAddressFamily();
    } else if ( code == 0x0200 || code == 0x0002 ) {
        family = &Posix::IP4AddressFamily();
    } else if ( code == 0x1700 || code == 0x0017 ) {
        family = &Posix::IP6AddressFamily();
    } else {
        throw UnknownSocketAddressFamilyCode();
    }
    SocketAddress address( *family );
    family->Initialize( address.Storage() );
    return address;
}

unsigned short GetAddressPort( SocketAddress const& address ) {
    if ( AsPosix( address ) == nullptr ) {
        return 0;
    }
    return address.Family().FamilyCode() == AF_INET ? address.Interpret<sockaddr_in>().sin_port
                                                    : address.Interpret<sockaddr_in6>().sin6_port;
}

void SetAddressPort( SocketAddress& address, unsigned short port ) {
    if ( AsPosix( address ) == nullptr ) {
        return;
    }
    if ( address.Family().FamilyCode() == AF_INET ) {
        address.Interpret<sockaddr_in>().sin_port = port;
    } else {
        address.Interpret<sockaddr_in6>().sin6_port = port;
    }
}

void MaskAddress( SocketAddress& address, unsigned addressMask, unsigned short portMask ) {
    if ( AsPosix( address ) == nullptr ) {
        return;
    }
    std::uint8_t* bytes;
    std::uint8_t* port;
    if ( address.Family().FamilyCode() == AF_INET ) {
        bytes =
            reinterpret_cast<std::uint8_t*>( &address.Interpret<sockaddr_in>().sin_addr.s_addr );
        port = reinterpret_cast<std::uint8_t*>( &address.Interpret<sockaddr_in>().sin_port );
    } else {
        bytes = address.Interpret<sockaddr_in6>().sin6_addr.s6_addr + 12;
        port = reinterpret_cast<std::uint8_t*>( &address.Interpret<sockaddr_in6>().sin6_port );
    }
    for ( unsigned i = 0; i < 4; ++i ) {
        bytes[i] &= std::uint8_t( addressMask >> ( 8 * i ) );
    }
    port[0] &= std::uint8_t( portMask );
    port[1] &= std::uint8_t( portMask >> 8 );
}
