// IPAddressText.cpp - address texts: display forms, the lenient reader and CIDR blocks.

#include "Foundation/IPAddressText.h"

#include <ostream>

#include "Foundation/AddressText.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"

namespace {

enum class AddressForm { None, IP6, IP4 };

Range<char const*> All( std::string const& text ) {
    return Range<char const*>( text.data(), text.data() + text.size() );
}

// Settings and API fields feed allow-lists from these texts, so nothing but a real address may
// read as one: the IPv6 reader would take "" or "abc" for zero-filled groups, so it gets only
// texts with a colon, and IPv4 must be four dotted decimal octets below 256.
AddressForm ReadAddress( std::string const& text, IP6Address& address ) {
    try {
        if ( text.find( ':' ) != std::string::npos ) {
            address = InterpretIP6AddressRepresentation( All( text ) );
            return AddressForm::IP6;
        }
        address = IP6Address( InterpretIP4AddressRepresentation( All( text ) ) );
        return AddressForm::IP4;
    } catch ( BasicException const& ) {
        return AddressForm::None;
    }
}

bool IsIP4Mapped( IP6Address const& address ) {
    return address.High() == 0 && ( address.Low() >> 32 ) == 0xFFFF;
}

}  // namespace

std::ostream& operator<<( std::ostream& stream, IP6Address const& address ) {
    SmallVector<char, 45> const text =
        MakeIP6AddressRepresentation( address, false, false, false, false );
    return stream.write( text.data(), static_cast<std::streamsize>( text.size() ) );
}

std::string IP6AddressToString( IP6Address const& address ) {
    SmallVector<char, 45> const text =
        MakeIP6AddressRepresentation( address, false, false, false, false );
    return std::string( text.begin(), text.end() );
}

std::string IPAddressToStringFriendly( IP6Address const& address ) {
    if ( IsIP4Mapped( address ) ) {
        return IP4AddressToString( IP4Address( static_cast<std::uint32_t>( address.Low() ) ) );
    }
    return IP6AddressToString( address );
}

std::ostream& operator<<( std::ostream& stream, IP6PortAddress const& address ) {
    SmallVector<char, 53> const text =
        MakeIP6PortAddressRepresentation( address, false, false, false, false );
    return stream.write( text.data(), static_cast<std::streamsize>( text.size() ) );
}

template <>
bool GetObjectFromString<IP6Address>( std::string const& text, IP6Address& value ) {
    IP6Address address;
    if ( ReadAddress( text, address ) == AddressForm::None ) {
        return false;
    }
    value = address;
    return true;
}

Potential<IP6AddressRange> IP6AddressRange::FromCIDRString( std::string const& text ) {
    std::vector<std::string> const pieces = MySplit( text, "/" );
    if ( pieces.size() != 2 ) {
        return {};
    }
    IP6Address address;
    AddressForm const form = ReadAddress( TrimWhiteSpace( pieces[0] ), address );
    unsigned long prefix = 0;
    if ( form == AddressForm::None ||
         !GetObjectFromString( TrimWhiteSpace( pieces[1] ), prefix ) ) {
        return {};
    }
    if ( IsIP4Mapped( address ) && prefix <= 32 ) {
        prefix += 96;
    } else if ( form == AddressForm::IP4 ) {
        // "1.2.3.4/64" would otherwise be ::/64, which holds every IPv4 address.
        return {};
    }
    return IP6AddressRange( address, prefix );
}
