// AddressConversions.h - the POSIX socket-address text forms and the conversions between
// platform structures, text and IP6PortAddress.

#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <iosfwd>
#include <string>

#include "Foundation/Exceptions.h"
#include "Foundation/IP6Address.h"
#include "Foundation/Range.h"
#include "Foundation/Text.h"
#include "Network/SocketAddress.h"

namespace Posix {

class CantConvertTextToSocketAddress : public BasicException {};

class CantWriteSocketAddress : public BasicException {};

class NoIP6Address : public BasicException {};

class UnknownAddressFamily : public BasicException {};

// The form SocketAddressFamily::ToString prints: family code (512 or 2 for IPv4, 5888 or 23 for
// IPv6), ":", port, ":", then four dotted octets or sixteen dotted decimal bytes. Numbers read as
// an unsigned short does in boost::lexical_cast (a "-" negates modulo 65536); a bad number throws
// boost::bad_lexical_cast, an octet above 255 ConversionLostHugePositive, a missing separator an
// AssertionFailure, another family code UnsupportedAddressFamily. Nothing is built from a
// malformed text.
SocketAddress TextToSocketAddress( Text<UTF8> text );
// IPv4 for an IPv4-mapped address, else IPv6 with flow information and scope 0.
SocketAddress IP6ToSocketAddress( IP6PortAddress const& address );
// "port:a.b.c.d" and "port:b1.b2.....b16", after the family code.
SocketAddress TextToIP4Address( SplitRange<unsigned char const*> text );
SocketAddress TextToIP6Address( SplitRange<unsigned char const*> text );

// Zeroes all of the storage (AF_UNSPEC).
void AssignDefault( sockaddr_storage& storage );
void Assign( sockaddr_storage& storage, sockaddr_in const& address );
void Assign( sockaddr_storage& storage, sockaddr_in6 const& address );
// Copies an IPv4 or IPv6 address; any other family leaves the storage zeroed.
void Assign( sockaddr_storage& storage, sockaddr_storage const& address );
// An IPv4-mapped address becomes AF_INET, any other AF_INET6 with flow and scope 0.
void Assign( sockaddr_storage& storage, IP6PortAddress const& address );

// inet_ntop texts; "address:port" and "[address]:port" for the socket addresses.
std::ostream& operator<<( std::ostream& stream, in_addr const& address );
std::ostream& operator<<( std::ostream& stream, in6_addr const& address );
std::ostream& operator<<( std::ostream& stream, sockaddr_in const& address );
std::ostream& operator<<( std::ostream& stream, sockaddr_in6 const& address );
// Another family throws CantWriteSocketAddress.
std::ostream& operator<<( std::ostream& stream, sockaddr_storage const& address );

bool HasIP6( sockaddr_storage const& address );
// The port in host order; another family throws Posix::NoIP6Address.
IP6PortAddress GetIP6( sockaddr_in const& address );
IP6PortAddress GetIP6( sockaddr_in6 const& address );
IP6PortAddress GetIP6( sockaddr_storage const& address );

// 16 or 28; another family throws UnknownAddressFamily.
unsigned SocketAddressLength( sockaddr const& address );
unsigned SocketAddressLength( sockaddr_storage const& address );

// Brackets around the text are dropped; a text that is no address throws
// CantConvertTextToSocketAddress.
void Extract_in_addr( in_addr& address, std::string text );
void Extract_in6_addr( in6_addr& address, std::string text );
// The port in network order; a text that does not read leaves whatever the stream gave.
void Extract_in_port_t( unsigned short& port, std::string const& text );
// "address:port", split at the last ":"; the structure is filled as the text is read, so after
// an exception it is not to be used.
void Extract_sockaddr_in( sockaddr_in& address, std::string const& text );
void Extract_sockaddr_in6( sockaddr_in6& address, std::string const& text );
// Two or more ":" read as IPv6, anything else as IPv4.
void Extract_sockaddr_storage( sockaddr_storage& address, std::string const& text );

}  // namespace Posix
