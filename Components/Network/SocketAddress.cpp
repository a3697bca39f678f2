// SocketAddress.cpp - the family-independent parts of SocketAddress and its self-describing codec.

#include "Network/SocketAddress.h"

#include <cstring>

#include "Foundation/BigEndian.h"

bool SocketAddressFamily::HasIP6( SocketAddressStorage const& ) const {
    return false;
}

IP6PortAddress SocketAddressFamily::IP6( SocketAddressStorage const& ) const {
    throw NoIP6Address();
}

SocketAddress::SocketAddress() : m_family( &NoSocketAddressFamily() ), m_storage() {}

SocketAddress::SocketAddress( SocketAddressFamily const& family )
    : m_family( &family ), m_storage() {
    family.Initialize( m_storage );
}

SocketAddress::SocketAddress( SocketAddress const& other )
    : m_family( other.m_family ), m_storage() {
    m_family->Copy( m_storage, other.m_storage );
}

SocketAddress& SocketAddress::operator=( SocketAddress const& other ) {
    if ( this != &other ) {
        m_family = other.m_family;
        m_family->Copy( m_storage, other.m_storage );
    }
    return *this;
}

std::string SocketAddress::ToString() const {
    return m_family->ToString( m_storage );
}

std::string SocketAddress::AddressToString() const {
    return m_family->AddressToString( m_storage );
}

bool operator==( SocketAddress const& a, SocketAddress const& b ) {
    return a.m_family == b.m_family && a.m_family->Equal( a.m_storage, b.m_storage );
}

bool operator<( SocketAddress const& a, SocketAddress const& b ) {
    if ( a.m_family != b.m_family ) {
        return a.m_family->FamilyCode() < b.m_family->FamilyCode();
    }
    return a.m_family->Less( a.m_storage, b.m_storage );
}

SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out,
                                      SocketAddress const& address ) {
    return address.Family().Write( out, address.Storage() );
}

SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            SocketAddress& address ) {
    return address.Family().Read( in, address.Storage() );
}

void WriteSocketAddress( SplitRange<std::uint8_t*>& out, SocketAddress address ) {
    unsigned short const code = address.Family().FamilyCode();
    out = FieldOperator<BigEndian, unsigned short>::Write( out, BigEndian( 16 ), code );
    out = out << address;
}

SocketAddress ReadSocketAddress( SplitRange<std::uint8_t const*>& in ) {
    unsigned short code = 0;
    in = FieldOperator<BigEndian, unsigned short>::Read( in, BigEndian( 16 ), code );
    SocketAddress address = GetSocketAddressFromFamilyCode( code );
    in = in >> address;
    return address;
}

IP6PortAddress GetIP6PortAddress( SocketAddress const& address ) {
    return address.Family().IP6( address.Storage() );
}
