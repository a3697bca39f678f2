// AddressProtos.cpp - the conversions between addresses and their protocol-buffer messages.

#include "Network/AddressProtos.h"

#include "Foundation/NumericConversion.h"
#include "Protobuf/Address.pb.h"

namespace {

unsigned short PortOf( SocketAddressProto const& proto ) {
    if ( !proto.has_port() ) {
        throw DetailedException( "SocketAddressProto has no port" );
    }
    return Narrow<unsigned short>( proto.port() );
}

void Fill( SocketAddressProto& proto, SocketAddress const& address ) {
    if ( !address.Family().HasIP6( address.Storage() ) ) {
        return;
    }
    IP6PortAddress const ip6 = GetIP6PortAddress( address );
    IP6Address const& a = ip6.Address();
    proto.set_port( ip6.Port() );
    // ::ffff:a.b.c.d: the first 80 bits zero and the next 16 all ones.
    if ( a.High() == 0 && ( a.Low() >> 32 ) == 0xFFFF ) {
        proto.set_ipv4( std::uint32_t( a.Low() ) );
        return;
    }
    for ( unsigned i = 8; i-- > 0; ) {
        proto.add_ipv6( a.Group( i ) );
    }
}

}  // namespace

SocketAddress FromSocketAddressProto( SocketAddressProto const& proto ) {
    if ( proto.has_ipv4() ) {
        unsigned short const port = PortOf( proto );
        return Posix::MakeIP4SocketAddress( proto.ipv4(), port );
    }
    if ( proto.ipv6_size() == 0 ) {
        return SocketAddress();
    }
    if ( proto.ipv6_size() != 8 ) {
        throw DetailedException( "SocketAddressProto ipv6 address has wrong number of bytes" );
    }
    unsigned short const port = PortOf( proto );
    unsigned short g[8];
    for ( int i = 0; i < 8; ++i ) {
        g[7 - i] = Narrow<unsigned short>( proto.ipv6( i ) );
    }
    return Posix::MakeIP6SocketAddress( g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7], port );
}

ClientAddress FromClientAddressProto( ClientAddressProto const& proto ) {
    SocketAddress const address =
        proto.has_address() ? FromSocketAddressProto( proto.address() ) : SocketAddress();
    SocketAddress const nat =
        proto.has_nat_address() ? FromSocketAddressProto( proto.nat_address() ) : SocketAddress();
    return ClientAddress( address, nat );
}

Owned<SocketAddressProto*> ToSocketAddressProto( SocketAddress const& address ) {
    Owned<SocketAddressProto*> proto( new SocketAddressProto );
    Fill( *proto, address );
    return proto;
}

Owned<ClientAddressProto*> ToClientAddressProto( ClientAddress const& address ) {
    Owned<ClientAddressProto*> proto( new ClientAddressProto );
    Fill( *proto->mutable_address(), address.Address() );
    Fill( *proto->mutable_nat_address(), address.NATAddress() );
    return proto;
}
