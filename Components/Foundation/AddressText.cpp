// AddressText.cpp - exact, locale-free text forms of IPv4 and IPv6 addresses and addresses with a
// port.

#include "Foundation/AddressText.h"

#include <algorithm>
#include <cstdint>

#include "Foundation/NumberText.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/RepresentationWriting.h"

namespace {

using RepresentationWriting::MakeWith;

constexpr unsigned GROUPS = 8;

struct Groups {
    std::uint16_t values[GROUPS] = {};
    unsigned count = 0;
};

// A list of groups separated by single colons; one trailing colon is ignored.
Groups InterpretGroupList( Range<char const*> text ) {
    Groups groups;
    char const* position = text.begin();
    while ( position != text.end() ) {
        char const* colon = std::find( position, text.end(), ':' );
        if ( colon == position || groups.count == GROUPS ) {
            throw InterpretIP6AddressRepresentationFailed();
        }
        unsigned long const value =
            InterpretUnsignedHexadecimalRepresentation( Range<char const*>( position, colon ) );
        if ( value > 0xFFFF ) {
            throw InterpretIP6AddressRepresentationFailed();
        }
        groups.values[groups.count++] = Narrow<std::uint16_t>( value );
        position = colon == text.end() ? colon : colon + 1;
    }
    return groups;
}

// The groups of text, zero groups filling the "::" (or the end when there is none) up to
// `required`.
Groups InterpretGroups( Range<char const*> text, unsigned required ) {
    static char const doubleColon[] = "::";
    Subrange<char const*> const compression =
        Search( text, Range<char const*>( doubleColon, doubleColon + 2 ) );
    Groups const before = InterpretGroupList( compression.Fore() );
    Groups const after = InterpretGroupList( compression.Aft() );
    if ( before.count + after.count > required ) {
        throw InterpretIP6AddressRepresentationFailed();
    }
    Groups result;
    result.count = required;
    std::copy( before.values, before.values + before.count, result.values );
    std::copy( after.values, after.values + after.count, result.values + required - after.count );
    return result;
}

SplitRange<char*> WriteGroups(
    SplitRange<char*> out, std::uint16_t const* groups, unsigned count, bool pad, bool upperCase ) {
    for ( unsigned i = 0; i < count; ++i ) {
        if ( i != 0 ) {
            out = out << ':';
        }
        out = WriteUnsignedHexadecimalRepresentation( out, groups[i], pad ? 4 : 1, upperCase );
    }
    return out;
}

// The groups with the first longest run of two or more zero groups written as "::".
SplitRange<char*> WriteCompressedGroups(
    SplitRange<char*> out, std::uint16_t const* groups, unsigned count, bool pad, bool upperCase ) {
    unsigned bestStart = 0;
    unsigned bestLength = 0;
    for ( unsigned i = 0; i < count; ) {
        if ( groups[i] != 0 ) {
            ++i;
            continue;
        }
        unsigned end = i;
        while ( end < count && groups[end] == 0 ) {
            ++end;
        }
        if ( end - i > bestLength ) {
            bestStart = i;
            bestLength = end - i;
        }
        i = end;
    }
    if ( bestLength < 2 ) {
        return WriteGroups( out, groups, count, pad, upperCase );
    }
    out = WriteGroups( out, groups, bestStart, pad, upperCase );
    out = out << ':' << ':';
    unsigned const after = bestStart + bestLength;
    return WriteGroups( out, groups + after, count - after, pad, upperCase );
}

}  // namespace

// --- IPv4 ---

IP4Address InterpretIP4AddressRepresentation( Range<char const*> text ) {
    std::uint32_t value = 0;
    char const* position = text.begin();
    for ( int i = 0; i < 4; ++i ) {
        char const* dot = i < 3 ? std::find( position, text.end(), '.' ) : text.end();
        if ( dot == text.end() && i < 3 ) {
            throw InterpretIP4AddressRepresentationFailed();
        }
        if ( dot == position ) {
            throw InterpretIP4AddressRepresentationFailed();
        }
        unsigned long const octet =
            InterpretUnsignedDecimalRepresentation( Range<char const*>( position, dot ) );
        if ( octet > 255 ) {
            throw InterpretIP4AddressRepresentationFailed();
        }
        value = ( value << 8 ) | static_cast<std::uint32_t>( octet );
        position = dot == text.end() ? dot : dot + 1;
    }
    return IP4Address( value );
}

SplitRange<char*> WriteIP4AddressRepresentation( SplitRange<char*> out,
                                                 IP4Address const& address,
                                                 bool pad ) {
    for ( int shift = 24; shift >= 0; shift -= 8 ) {
        if ( shift != 24 ) {
            out = out << '.';
        }
        out = WriteUnsignedDecimalRepresentation( out, ( address.Value() >> shift ) & 0xFF,
                                                  pad ? 3 : 1 );
    }
    return out;
}

SmallVector<char, 15> MakeIP4AddressRepresentation( IP4Address const& address, bool pad ) {
    return MakeWith<15>( [&]( SplitRange<char*> out ) {
        return WriteIP4AddressRepresentation( out, address, pad );
    } );
}

// --- IPv6 ---

IP6Address InterpretIP6AddressRepresentation( Range<char const*> text ) {
    if ( std::find( text.begin(), text.end(), '.' ) == text.end() ) {
        Groups const groups = InterpretGroups( text, 8 );
        std::uint16_t const* g = groups.values;
        return IP6Address( g[0], g[1], g[2], g[3], g[4], g[5], g[6], g[7] );
    }
    // A dotted IPv4 tail after the last colon.
    auto const lastColon = std::find( std::make_reverse_iterator( text.end() ),
                                      std::make_reverse_iterator( text.begin() ), ':' );
    if ( lastColon == std::make_reverse_iterator( text.begin() ) ) {
        throw InterpretIP6AddressRepresentationFailed();
    }
    char const* const colon = lastColon.base() - 1;
    if ( colon == text.begin() ) {
        throw InterpretIP6AddressRepresentationFailed();
    }
    IP4Address const tail =
        InterpretIP4AddressRepresentation( Range<char const*>( colon + 1, text.end() ) );
    // The second colon of a "::" stays with the groups, where it marks the compression.
    char const* const groupEnd = colon[-1] == ':' ? colon + 1 : colon;
    Groups const groups = InterpretGroups( Range<char const*>( text.begin(), groupEnd ), 6 );
    std::uint16_t const* g = groups.values;
    return IP6Address( g[0], g[1], g[2], g[3], g[4], g[5], tail );
}

SplitRange<char*> WriteIP6AddressRepresentation( SplitRange<char*> out,
                                                 IP6Address const& address,
                                                 bool noCompression,
                                                 bool pad,
                                                 bool noIPv4Tail,
                                                 bool upperCase ) {
    std::uint16_t groups[GROUPS];
    for ( unsigned i = 0; i < GROUPS; ++i ) {
        groups[i] = address.Group( i );
    }
    bool const mapped = address.High() == 0 && ( ( groups[4] == 0 && groups[5] == 0xFFFF ) ||
                                                 ( groups[4] == 0xFFFF && groups[5] == 0 ) );
    unsigned const hexadecimalGroups = mapped && !noIPv4Tail ? 6 : GROUPS;
    out = noCompression ? WriteGroups( out, groups, hexadecimalGroups, pad, upperCase )
                        : WriteCompressedGroups( out, groups, hexadecimalGroups, pad, upperCase );
    if ( hexadecimalGroups == GROUPS ) {
        return out;
    }
    out = out << ':';
    return WriteIP4AddressRepresentation(
        out, IP4Address( static_cast<std::uint32_t>( address.Low() ) ), pad );
}

SmallVector<char, 45> MakeIP6AddressRepresentation(
    IP6Address const& address, bool noCompression, bool pad, bool noIPv4Tail, bool upperCase ) {
    return MakeWith<45>( [&]( SplitRange<char*> out ) {
        return WriteIP6AddressRepresentation( out, address, noCompression, pad, noIPv4Tail,
                                              upperCase );
    } );
}

// --- IPv6 with a port ---

IP6PortAddress InterpretIP6PortAddressRepresentation( Range<char const*> text ) {
    if ( text.empty() || text[0] != '[' ) {
        throw InterpretIP6PortAddressRepresentationFailed();
    }
    char const* const close = std::find( text.begin() + 1, text.end(), ']' );
    if ( close == text.end() || close + 1 == text.end() || close[1] != ':' ) {
        throw InterpretIP6PortAddressRepresentationFailed();
    }
    std::uint16_t const port = Narrow<std::uint16_t>(
        InterpretUnsignedDecimalRepresentation( Range<char const*>( close + 2, text.end() ) ) );
    IP6Address const address =
        InterpretIP6AddressRepresentation( Range<char const*>( text.begin() + 1, close ) );
    return IP6PortAddress( address, port );
}

SplitRange<char*> WriteIP6PortAddressRepresentation( SplitRange<char*> out,
                                                     IP6PortAddress const& address,
                                                     bool noCompression,
                                                     bool pad,
                                                     bool noIPv4Tail,
                                                     bool upperCase ) {
    out = out << '[';
    out = WriteIP6AddressRepresentation( out, address.Address(), noCompression, pad, noIPv4Tail,
                                         upperCase );
    out = out << ']' << ':';
    return WriteUnsignedDecimalRepresentation( out, address.Port(), pad ? 5 : 1 );
}

SmallVector<char, 53> MakeIP6PortAddressRepresentation(
    IP6PortAddress const& address, bool noCompression, bool pad, bool noIPv4Tail, bool upperCase ) {
    return MakeWith<53>( [&]( SplitRange<char*> out ) {
        return WriteIP6PortAddressRepresentation( out, address, noCompression, pad, noIPv4Tail,
                                                  upperCase );
    } );
}
