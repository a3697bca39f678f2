// StreamFormats.cpp - the field forms of versioned text streams for the basic value types.

#include "Foundation/StreamFormats.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "Foundation/AddressText.h"
#include "Foundation/Hex.h"
#include "Foundation/NumberText.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/Statistics.h"
#include "Foundation/TimeText.h"

namespace {

// The widest padded field each reader accepts, leading spaces included.
constexpr std::size_t TIME_FIELD_CAPACITY = 56;
constexpr std::size_t FIXED_DECIMAL_FIELD_CAPACITY = 352;
constexpr std::size_t FLOATING_DECIMAL_FIELD_CAPACITY = 448;
constexpr std::size_t INTEGER_FIELD_CAPACITY = 320;
constexpr std::size_t HEXADECIMAL_FIELD_CAPACITY = 256;
constexpr std::size_t IP6_ADDRESS_FIELD_CAPACITY = 45;
constexpr std::size_t IP6_PORT_ADDRESS_FIELD_CAPACITY = 53;

// The count of byte data and the length of a string.
constexpr UnsignedDecimal LENGTH_FORMAT = { 20 };
// The port after an address in its earlier form.
constexpr UnsignedDecimal PORT_FORMAT = { 5 };
// The length of an address in its earlier form: uncompressed, padded, without an IPv4 tail.
constexpr std::size_t FULL_IP6_ADDRESS_LENGTH = 39;

// Declared lengths are not trusted for allocation: data is read in pieces of at most this size,
// so a length beyond the stream's end fails when the stream runs out.
constexpr std::size_t READ_PIECE = 64 * 1024;

StreamVersion AddressFormChange() {
    static StreamVersion const change = MakeStreamVersion( 2014, 9, 4 );
    return change;
}

template <std::size_t N>
void WritePadded( OutStream& out, SmallVector<char, N> const& text, std::size_t width ) {
    out.WritePadded( text.AsRange(), Narrow<unsigned>( width ) );
}

// A padded field of at most N characters, read and handed to interpret.
template <std::size_t N, typename Interpret>
auto ReadPaddedAs( InStream& in, Interpret const& interpret ) {
    char buffer[N];
    SplitRange<char*> const field = in.ReadPadded( Range<char*>( buffer, buffer + N ) );
    return interpret( Range<char const*>( field.Fore() ) );
}

// Appends count characters from the stream, one piece at a time.
template <typename Container>
void ReadCharacters( InStream& in, std::uint64_t count, Container& target ) {
    while ( count != 0 ) {
        std::size_t const piece =
            static_cast<std::size_t>( std::min<std::uint64_t>( count, READ_PIECE ) );
        std::size_t const before = target.size();
        target.resize( before + piece );
        char* const begin = reinterpret_cast<char*>( target.data() ) + before;
        in.Read( Range<char*>( begin, begin + piece ) );
        count -= piece;
    }
}

void Expect( InStream& in, char expected ) {
    if ( in.Get() != expected ) {
        throw InStream::ReadFailed();
    }
}

void WriteFullAddress( OutStream& out, IP6Address const& address ) {
    SmallVector<char, 45> const text =
        MakeIP6AddressRepresentation( address, true, true, true, true );
    for ( char c : text ) {
        WriteCharacter( out, c );
    }
}

IP6Address ReadFullAddress( InStream& in ) {
    char text[FULL_IP6_ADDRESS_LENGTH];
    for ( char& c : text ) {
        c = ReadCharacter( in );
    }
    return InterpretIP6AddressRepresentation(
        Range<char const*>( text, text + FULL_IP6_ADDRESS_LENGTH ) );
}

}  // namespace

// --- Times and durations ---

unsigned AbsoluteTimeFormat::FieldWidth() const {
    double const p = precision.Seconds();
    if ( p >= 86400 ) {
        return 10;
    }
    if ( p >= 60 ) {
        return 16;
    }
    if ( p >= 1 ) {
        return 19;
    }
    return 20 + Nearby<unsigned>( NumberOfFractionDigits( p ) );
}

unsigned TimeDifferenceFormat::FieldWidth() const {
    double const p = precision.Seconds();
    double const m = maximum.Seconds();
    unsigned width = 1;
    if ( m > 86400 ) {
        width = Nearby<unsigned>( NumberOfWholeDigits( m / 86400 ) ) + 2;
    }
    if ( m > 3600 && p < 86400 ) {
        width += 3;
    }
    if ( m > 60 && p < 3600 ) {
        width += 3;
    }
    if ( m > 1 && p < 60 ) {
        width += 3;
    }
    if ( p < 1 ) {
        width += Nearby<unsigned>( NumberOfFractionDigits( p ) ) + 1;
    }
    return width;
}

void WriteFormatted( OutStream& out, AbsoluteTimeFormat const& format, AbsoluteTime const& t ) {
    WritePadded( out, MakeAbsoluteTimeRepresentation( t, format.precision ), format.FieldWidth() );
}

void ReadFormatted( InStream& in, AbsoluteTimeFormat const&, AbsoluteTime& t ) {
    t = ReadPaddedAs<TIME_FIELD_CAPACITY>( in, InterpretAbsoluteTimeRepresentation );
}

void WriteFormatted( OutStream& out, TimeDifferenceFormat const& format, TimeDifference const& d ) {
    double value = d.Seconds();
    double const m = format.maximum.Seconds();
    if ( value > m ) {
        value = std::numeric_limits<double>::infinity();
    } else if ( value < -m ) {
        value = -std::numeric_limits<double>::infinity();
    }
    WritePadded( out, MakeTimeDifferenceRepresentation( value, format.precision ),
                 format.FieldWidth() );
}

void ReadFormatted( InStream& in, TimeDifferenceFormat const&, TimeDifference& d ) {
    d = ReadPaddedAs<TIME_FIELD_CAPACITY>( in, InterpretTimeDifferenceRepresentation );
}

// --- Booleans and characters ---

void WriteBoolean( OutStream& out, bool value ) {
    out.WritePadded( Chars( value ? "T" : "f" ), 1 );
}

bool ReadBoolean( InStream& in ) {
    return ReadPaddedAs<1>( in, []( Range<char const*> text ) {
        if ( text[0] == 'T' ) {
            return true;
        }
        if ( text[0] == 'f' ) {
            return false;
        }
        throw ReadBooleanFailed();
    } );
}

void WriteCharacter( OutStream& out, char c ) {
    char const field[4] = { '\'', c, '\'', ' ' };
    out.WriteRaw( Range<char const*>( field, field + 4 ) );
}

char ReadCharacter( InStream& in ) {
    char field[4];
    in.Read( Range<char*>( field, field + 4 ) );
    if ( field[0] != '\'' || field[2] != '\'' || field[3] != ' ' ) {
        throw InStream::ReadFailed();
    }
    return field[1];
}

// --- Numbers ---

void WriteFormattedLongDouble( OutStream& out, FixedDecimal const& format, long double x ) {
    WritePadded( out, MakeSignedFixedDecimalRepresentation( x, format.fractionDigits, 1 ),
                 std::size_t( format.integerDigits ) + format.fractionDigits + 2 );
}

long double ReadFormattedLongDouble( InStream& in, FixedDecimal const& ) {
    return ReadPaddedAs<FIXED_DECIMAL_FIELD_CAPACITY>( in,
                                                       InterpretSignedFixedDecimalRepresentation );
}

void WriteFormattedLongDouble( OutStream& out, FloatingDecimal const& format, long double x ) {
    WritePadded(
        out,
        MakeSignedFloatingDecimalRepresentation( x, format.integerDigits, format.fractionDigits,
                                                 format.exponentDigits ),
        std::size_t( format.integerDigits ) + format.fractionDigits + format.exponentDigits + 4 );
}

long double ReadFormattedLongDouble( InStream& in, FloatingDecimal const& ) {
    return ReadPaddedAs<FLOATING_DECIMAL_FIELD_CAPACITY>(
        in, InterpretSignedFloatingDecimalRepresentation );
}

void WriteFormattedIntMax( OutStream& out, SignedDecimal const& format, std::int64_t value ) {
    WritePadded( out, MakeSignedDecimalRepresentation( value, 1 ),
                 std::size_t( format.digits ) + 1 );
}

std::int64_t ReadFormattedIntMax( InStream& in,
                                  SignedDecimal const&,
                                  std::int64_t min,
                                  std::uint64_t max ) {
    std::int64_t const value =
        ReadPaddedAs<INTEGER_FIELD_CAPACITY>( in, InterpretSignedDecimalRepresentation );
    // Compared as numbers: a negative value is below any max.
    if ( value < min || ( value >= 0 && static_cast<std::uint64_t>( value ) > max ) ) {
        throw SignedDecimalOutOfRange();
    }
    return value;
}

void WriteFormattedUIntMax( OutStream& out, UnsignedDecimal const& format, std::uint64_t value ) {
    WritePadded( out, MakeUnsignedDecimalRepresentation( value, 1 ), format.width );
}

std::uint64_t ReadFormattedUIntMax( InStream& in, UnsignedDecimal const&, std::uint64_t max ) {
    std::uint64_t const value =
        ReadPaddedAs<INTEGER_FIELD_CAPACITY>( in, InterpretUnsignedDecimalRepresentation );
    if ( value > max ) {
        throw UnsignedDecimalOutOfRange();
    }
    return value;
}

void WriteFormattedHexadecimalUIntMax( OutStream& out,
                                       UnsignedHexadecimal const& format,
                                       unsigned digits,
                                       std::uint64_t value ) {
    SmallVector<char, 16> const text = MakeUnsignedHexadecimalRepresentation(
        value, format.digits != 0 ? format.digits : digits, format.upperCase );
    out.WriteLiteral( text.AsRange() );
}

std::uint64_t ReadFormattedHexadecimalUIntMax( InStream& in,
                                               UnsignedHexadecimal const&,
                                               std::uint64_t max ) {
    std::uint64_t const value =
        ReadPaddedAs<HEXADECIMAL_FIELD_CAPACITY>( in, InterpretUnsignedHexadecimalRepresentation );
    if ( value > max ) {
        throw UnsignedHexadecimalOutOfRange();
    }
    return value;
}

// --- Byte data and strings ---

void WriteFormatted( OutStream& out, HexData const&, Range<std::uint8_t const*> const& data ) {
    std::string const hex = HexEncode( data );
    WriteFormattedUIntMax( out, LENGTH_FORMAT, data.size() );
    out.WriteQuoted( Chars( hex ), '[', ']' );
}

void WriteFormatted( OutStream& out,
                     HexData const& format,
                     std::vector<std::uint8_t> const& data ) {
    WriteFormatted( out, format, AllAsArray( data ) );
}

void ReadFormatted( InStream& in, HexData const&, std::vector<std::uint8_t>& data ) {
    std::uint64_t const count =
        ReadFormattedUIntMax( in, LENGTH_FORMAT, std::numeric_limits<std::uint64_t>::max() );
    Expect( in, '[' );
    // Two digits per octet, counted in two halves so that no count overflows.
    std::string hex;
    ReadCharacters( in, count, hex );
    ReadCharacters( in, count, hex );
    Expect( in, ']' );
    Expect( in, ' ' );
    data = HexDecode( hex );
}

void WriteFormatted( OutStream& out,
                     MultiLineData const&,
                     Range<std::uint8_t const*> const& data ) {
    WriteFormattedUIntMax( out, LENGTH_FORMAT, data.size() );
    out.WriteLiteral( "{" );
    out.WriteLineBreak();
    for ( std::uint8_t byte : data ) {
        WriteFormattedUIntMax( out, UnsignedDecimal{ 3 }, byte );
        out.WriteLineBreak();
    }
    out.WriteLiteral( "}" );
    out.WriteLineBreak();
}

void WriteFormatted( OutStream& out,
                     MultiLineData const& format,
                     std::vector<std::uint8_t> const& data ) {
    WriteFormatted( out, format, AllAsArray( data ) );
}

OutStream& operator<<( OutStream& out, std::string const& s ) {
    WriteFormattedUIntMax( out, LENGTH_FORMAT, s.size() );
    out.WriteQuoted( Chars( s ), '"', '"' );
    return out;
}

InStream& operator>>( InStream& in, std::string& s ) {
    std::uint64_t const length =
        ReadFormattedUIntMax( in, LENGTH_FORMAT, std::numeric_limits<std::uint64_t>::max() );
    Expect( in, '"' );
    std::string read;
    ReadCharacters( in, length, read );
    Expect( in, '"' );
    Expect( in, ' ' );
    s.swap( read );
    return in;
}

// --- Addresses ---

void WriteFormatted( OutStream& out, IP6Format const& format, IP6Address const& address ) {
    WritePadded( out,
                 MakeIP6AddressRepresentation( address, format.noCompression, format.pad,
                                               format.noIPv4Tail, format.upperCase ),
                 IP6_ADDRESS_FIELD_CAPACITY );
}

void ReadFormatted( InStream& in, IP6Format const&, IP6Address& address ) {
    address = ReadPaddedAs<IP6_ADDRESS_FIELD_CAPACITY>( in, InterpretIP6AddressRepresentation );
}

void WriteFormatted( OutStream& out, IP6Format const& format, IP6PortAddress const& address ) {
    WritePadded( out,
                 MakeIP6PortAddressRepresentation( address, format.noCompression, format.pad,
                                                   format.noIPv4Tail, format.upperCase ),
                 IP6_PORT_ADDRESS_FIELD_CAPACITY );
}

void ReadFormatted( InStream& in, IP6Format const&, IP6PortAddress& address ) {
    address =
        ReadPaddedAs<IP6_PORT_ADDRESS_FIELD_CAPACITY>( in, InterpretIP6PortAddressRepresentation );
}

OutStream& operator<<( OutStream& out, IP6Address const& address ) {
    if ( out.version.TestAtLeast( AddressFormChange() ) ) {
        WriteFormatted( out, IP6Format(), address );
    } else {
        WriteFullAddress( out, address );
    }
    return out;
}

InStream& operator>>( InStream& in, IP6Address& address ) {
    if ( in.version.TestAtLeast( AddressFormChange() ) ) {
        ReadFormatted( in, IP6Format(), address );
    } else {
        address = ReadFullAddress( in );
    }
    return in;
}

OutStream& operator<<( OutStream& out, IP6PortAddress const& address ) {
    if ( out.version.TestAtLeast( AddressFormChange() ) ) {
        WriteFormatted( out, IP6Format(), address );
    } else {
        WriteFullAddress( out, address.Address() );
        WriteFormattedUIntMax( out, PORT_FORMAT, address.Port() );
    }
    return out;
}

InStream& operator>>( InStream& in, IP6PortAddress& address ) {
    if ( in.version.TestAtLeast( AddressFormChange() ) ) {
        ReadFormatted( in, IP6Format(), address );
    } else {
        IP6Address const ip6 = ReadFullAddress( in );
        auto const port = Narrow<std::uint16_t>( ReadFormattedUIntMax( in, PORT_FORMAT, 65535 ) );
        address = IP6PortAddress( ip6, port );
    }
    return in;
}

// --- Line breaks and literals ---

OutStream& operator<<( OutStream& out, LineBreak const& ) {
    out.WriteLineBreak();
    return out;
}

InStream& operator>>( InStream& in, LineBreak const& ) {
    in.MatchLineBreak();
    return in;
}

void WriteLiteral( OutStream& out, Range<char const*> s ) {
    out.WriteLiteral( s );
}

void MatchLiteral( InStream& in, Range<char const*> s ) {
    in.MatchLiteral( s );
}
