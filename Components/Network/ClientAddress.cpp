// ClientAddress.cpp - a node's address pair.

#include "Network/ClientAddress.h"

ClientAddress::ClientAddress( SocketAddress const& address, SocketAddress const& natAddress )
    : m_address( address ), m_natAddress( natAddress ) {
    SetAddressPort( m_natAddress, 0 );
}

ClientAddress ClientAddress::LoopBack() {
    SocketAddress const loopBack = Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 );
    return ClientAddress( loopBack, loopBack );
}

bool ClientAddress::HasZeroPort() const {
    unsigned short const code = m_address.Family().FamilyCode();
    bool const posix = code == Posix::IP4AddressFamily().FamilyCode() ||
                       code == Posix::IP6AddressFamily().FamilyCode();
    return posix && GetAddressPort( m_address ) == 0;
}

std::string ClientAddress::ToString() const {
    return m_address.ToString() + "_" + m_natAddress.ToString();
}

bool operator<( ClientAddress const& a, ClientAddress const& b ) {
    if ( a.m_natAddress < b.m_natAddress ) {
        return true;
    }
    if ( b.m_natAddress < a.m_natAddress ) {
        return false;
    }
    return a.m_address < b.m_address;
}
