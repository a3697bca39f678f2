// AddressProtos.h - socket and client addresses to and from their protocol-buffer messages.

#pragma once

#include "Foundation/Owned.h"
#include "Network/ClientAddress.h"

class SocketAddressProto;
class ClientAddressProto;

// Throws DetailedException "SocketAddressProto has no port" or "SocketAddressProto ipv6
// address has wrong number of bytes", and ConversionLostHugePositive for a port or group above
// 65535. A message with neither ipv4 nor ipv6 is the empty address.
SocketAddress FromSocketAddressProto( SocketAddressProto const& proto );
// A missing address or NAT address is the empty address.
ClientAddress FromClientAddressProto( ClientAddressProto const& proto );

// An IPv4-mapped address travels as ipv4, any other IPv6 address as eight groups, last group
// first; an address without an IPv6 form as an empty message.
Owned<SocketAddressProto*> ToSocketAddressProto( SocketAddress const& address );
// Both fields always present.
Owned<ClientAddressProto*> ToClientAddressProto( ClientAddress const& address );
