// AddressText.h - exact, locale-free text forms of IPv4 and IPv6 addresses and addresses with a
// port.

#pragma once

#include "Foundation/Exceptions.h"
#include "Foundation/IP4Address.h"
#include "Foundation/IP6Address.h"
#include "Foundation/Range.h"
#include "Foundation/SmallVector.h"

// The forms follow those of numbers (NumberText.h): Interpret… reads a whole text, Write… writes
// at the split and returns it advanced, Make… returns the text in a small vector.

class InterpretIP4AddressRepresentationFailed : public BasicException {};

class InterpretIP6AddressRepresentationFailed : public BasicException {};

class InterpretIP6PortAddressRepresentationFailed : public BasicException {};

// Four dotted decimal octets; leading zeros are decimal, not octal ("010.001.000.255").
IP4Address InterpretIP4AddressRepresentation( Range<char const*> text );

// Each octet with three digits when pad is set, with the fewest otherwise.
SplitRange<char*> WriteIP4AddressRepresentation( SplitRange<char*> out,
                                                 IP4Address const& address,
                                                 bool pad );

SmallVector<char, 15> MakeIP4AddressRepresentation( IP4Address const& address, bool pad );

// Hexadecimal groups in either case, one "::" for a run of zero groups and an optional dotted
// IPv4 tail. A text of fewer groups without "::" is filled with zero groups at its end; the empty
// text is the zero address.
IP6Address InterpretIP6AddressRepresentation( Range<char const*> text );

// The flags: every group written and no "::"; four hexadecimal digits per group, three decimal
// digits per tail octet and five per port; no dotted IPv4 tail for mapped addresses; upper-case
// hexadecimal digits. All false gives the shortest form.
SplitRange<char*> WriteIP6AddressRepresentation( SplitRange<char*> out,
                                                 IP6Address const& address,
                                                 bool noCompression,
                                                 bool pad,
                                                 bool noIPv4Tail,
                                                 bool upperCase );

SmallVector<char, 45> MakeIP6AddressRepresentation(
    IP6Address const& address, bool noCompression, bool pad, bool noIPv4Tail, bool upperCase );

// "[fe80::1]:17472". An empty port reads as 0; a port above 65535 throws
// ConversionLostHugePositive.
IP6PortAddress InterpretIP6PortAddressRepresentation( Range<char const*> text );

SplitRange<char*> WriteIP6PortAddressRepresentation( SplitRange<char*> out,
                                                     IP6PortAddress const& address,
                                                     bool noCompression,
                                                     bool pad,
                                                     bool noIPv4Tail,
                                                     bool upperCase );

SmallVector<char, 53> MakeIP6PortAddressRepresentation(
    IP6PortAddress const& address, bool noCompression, bool pad, bool noIPv4Tail, bool upperCase );
