// IPAddressText.h - the texts of IPv6 addresses in logs, settings and API fields.

#pragma once

#include <iosfwd>
#include <string>

#include "Foundation/GetObjectFromString.h"
#include "Foundation/IP6Address.h"
#include "Foundation/IP6AddressRange.h"

// The shortest IPv6 text ("::ffff:10.1.2.3", "fe80::1").
std::ostream& operator<<( std::ostream& stream, IP6Address const& address );
std::string IP6AddressToString( IP6Address const& address );

// Dotted IPv4 text for an IPv4-mapped address, the IPv6 text otherwise.
std::string IPAddressToStringFriendly( IP6Address const& address );

// "[fe80::1]:17472".
std::ostream& operator<<( std::ostream& stream, IP6PortAddress const& address );
