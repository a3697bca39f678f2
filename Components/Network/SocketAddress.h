// SocketAddress.h - one network endpoint (IPv4, IPv6 or none), its families and its wire codec.

#pragma once

#include <cstdint>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/IP6Address.h"
#include "Foundation/Range.h"

struct sockaddr;
struct sockaddr_in;
struct sockaddr_in6;

class UnknownSocketAddressFamilyCode : public BasicException {};

class NoIP6Address : public BasicException {};

// Room for the largest platform socket address, laid out as the platform's own structure.
struct alignas( 8 ) SocketAddressStorage {
    unsigned char bytes[128];
};

class SocketAddressFamily;

// An address of one family with its port. Copying, comparing and coding never allocate; the
// family object decides every family-specific behaviour.
class SocketAddress {
public:
    // The no-address family.
    SocketAddress();
    explicit SocketAddress( SocketAddressFamily const& family );
    SocketAddress( SocketAddress const& other );
    SocketAddress& operator=( SocketAddress const& other );

    SocketAddressFamily const& Family() const { return *m_family; }

    SocketAddressStorage& Storage() { return m_storage; }

    SocketAddressStorage const& Storage() const { return m_storage; }

    template <typename T>
    T& Interpret() {
        return *reinterpret_cast<T*>( &m_storage );
    }

    template <typename T>
    T const& Interpret() const {
        return *reinterpret_cast<T const*>( &m_storage );
    }

    // The platform length: 16 for IPv4, 28 for IPv6; no address throws
    // UnknownSocketAddressFamilyCode.
    unsigned AddressSize() const;
    bool IsIP6Address() const;
    // "512:port:a.b.c.d", "5888:port:..." or "NoAddress".
    std::string ToString() const;
    // The address alone, without family code and port.
    std::string AddressToString() const;

    friend bool operator==( SocketAddress const& a, SocketAddress const& b );
    friend bool operator<( SocketAddress const& a, SocketAddress const& b );

private:
    SocketAddressFamily const* m_family;
    SocketAddressStorage m_storage;
};

// The behaviour of one address family over a SocketAddressStorage. The three instances live for
// the whole process.
class SocketAddressFamily {
public:
    virtual void Initialize( SocketAddressStorage& storage ) const = 0;
    virtual void Copy( SocketAddressStorage& to, SocketAddressStorage const& from ) const = 0;
    virtual SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                             SocketAddressStorage const& storage ) const = 0;
    virtual SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                  SocketAddressStorage& storage ) const = 0;
    virtual unsigned short FamilyCode() const = 0;
    virtual bool Equal( SocketAddressStorage const& a, SocketAddressStorage const& b ) const = 0;
    virtual bool Less( SocketAddressStorage const& a, SocketAddressStorage const& b ) const = 0;
    virtual bool HasIP6( SocketAddressStorage const& storage ) const;
    virtual IP6PortAddress IP6( SocketAddressStorage const& storage ) const;
    virtual std::string ToString( SocketAddressStorage const& storage ) const = 0;
    virtual std::string AddressToString( SocketAddressStorage const& storage ) const = 0;
    virtual ~SocketAddressFamily() = default;
};

SocketAddressFamily const& NoSocketAddressFamily();

namespace Posix {

// The POSIX families add the platform length of their structure.
class SocketAddressFamily : public ::SocketAddressFamily {
public:
    virtual unsigned AddressSize() const = 0;
};

SocketAddressFamily const& IP4AddressFamily();
SocketAddressFamily const& IP6AddressFamily();

class UnsupportedAddressFamily : public BasicException {};

SocketAddress MakeSocketAddress( sockaddr_in const& address );
SocketAddress MakeSocketAddress( sockaddr_in6 const& address );
SocketAddress MakeSocketAddress( sockaddr const& address, unsigned long addressSize );
// From a host-order address number and port.
SocketAddress MakeIP4SocketAddress( unsigned address, unsigned short port );
SocketAddress MakeIP4SocketAddress(
    unsigned char a, unsigned char b, unsigned char c, unsigned char d, unsigned short port );
SocketAddress MakeIP6SocketAddress( unsigned short g1,
                                    unsigned short g2,
                                    unsigned short g3,
                                    unsigned short g4,
                                    unsigned short g5,
                                    unsigned short g6,
                                    unsigned short g7,
                                    unsigned short g8,
                                    unsigned short port );

}  // namespace Posix

// The family's body codec: the reader needs an address of the right family already.
SplitRange<std::uint8_t*> operator<<( SplitRange<std::uint8_t*> out, SocketAddress const& address );
SplitRange<std::uint8_t const*> operator>>( SplitRange<std::uint8_t const*> in,
                                            SocketAddress& address );

// The self-describing form: a 2-byte big-endian family code (0, 2 or 10), then the body.
void WriteSocketAddress( SplitRange<std::uint8_t*>& out, SocketAddress address );
// Accepts the codes 0, 2, 10, 23, 512 and 5888; any other throws UnknownSocketAddressFamilyCode
// before a body byte is read.
SocketAddress ReadSocketAddress( SplitRange<std::uint8_t const*>& in );
SocketAddress GetSocketAddressFromFamilyCode( unsigned short code );

// The port as stored, in network byte order; 0 for other families.
unsigned short GetAddressPort( SocketAddress const& address );
void SetAddressPort( SocketAddress& address, unsigned short port );
void MaskAddress( SocketAddress& address, unsigned addressMask, unsigned short portMask );
// The IPv6 form with the port in host order; NoIP6Address for no address.
IP6PortAddress GetIP6PortAddress( SocketAddress const& address );
