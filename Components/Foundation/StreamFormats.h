// StreamFormats.h - the field forms of versioned text streams for the basic value types.

#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "Foundation/Exceptions.h"
#include "Foundation/IP6Address.h"
#include "Foundation/IP6Format.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

// Each form is a format object, a writer on OutStream and a reader on InStream. Padded fields are
// right-aligned in the format's width and read into a buffer that bounds their whole width, so a
// reader accepts any width up to its bound. A writer whose text does not fit its width throws
// OutStream::WriteFailed before writing anything; readers pass on the interpreters' exceptions.

class ReadBooleanFailed : public BasicException {};

class SignedDecimalOutOfRange : public BasicException {};

class UnsignedDecimalOutOfRange : public BasicException {};

class UnsignedHexadecimalOutOfRange : public BasicException {};

// An instant written to the precision: a whole day, minute or second, or fraction digits.
struct AbsoluteTimeFormat {
    TimeDifference precision;

    unsigned FieldWidth() const;
};

// A duration written to the precision; magnitudes above maximum are written as infinities.
struct TimeDifferenceFormat {
    TimeDifference precision;
    TimeDifference maximum;

    unsigned FieldWidth() const;
};

struct FixedDecimal {
    std::uint32_t integerDigits;
    std::uint32_t fractionDigits;
};

struct FloatingDecimal {
    std::uint32_t integerDigits;
    std::uint32_t fractionDigits;
    std::uint32_t exponentDigits;
};

// The number of digits; the sign is written too.
struct SignedDecimal {
    std::uint32_t digits;
};

struct UnsignedDecimal {
    std::uint32_t width;
};

// digits 0: the writer's third argument gives the digits.
struct UnsignedHexadecimal {
    std::uint32_t digits;
    bool upperCase;
};

// Byte data: the count, then the octets in hexadecimal between brackets.
struct HexData {};

// "\n".
struct LineBreak {};

// Byte data as a list: the count in a 20-column field and "{" on the first line, then one line per
// byte in a 3-column field, then "}" on a line of its own.
struct MultiLineData {};

void WriteFormatted( OutStream& out, AbsoluteTimeFormat const& format, AbsoluteTime const& t );
void ReadFormatted( InStream& in, AbsoluteTimeFormat const& format, AbsoluteTime& t );

void WriteFormatted( OutStream& out, TimeDifferenceFormat const& format, TimeDifference const& d );
void ReadFormatted( InStream& in, TimeDifferenceFormat const& format, TimeDifference& d );

// "T " or "f ".
void WriteBoolean( OutStream& out, bool value );
bool ReadBoolean( InStream& in );

// "'x' ": any character, a space or an apostrophe included.
void WriteCharacter( OutStream& out, char c );
char ReadCharacter( InStream& in );

void WriteFormattedLongDouble( OutStream& out, FixedDecimal const& format, long double x );
long double ReadFormattedLongDouble( InStream& in, FixedDecimal const& format );

void WriteFormattedLongDouble( OutStream& out, FloatingDecimal const& format, long double x );
long double ReadFormattedLongDouble( InStream& in, FloatingDecimal const& format );

// A value below min or above max (every negative value is below any max) throws
// SignedDecimalOutOfRange after the read.
void WriteFormattedIntMax( OutStream& out, SignedDecimal const& format, std::int64_t value );
std::int64_t ReadFormattedIntMax( InStream& in,
                                  SignedDecimal const& format,
                                  std::int64_t min,
                                  std::uint64_t max );

void WriteFormattedUIntMax( OutStream& out, UnsignedDecimal const& format, std::uint64_t value );
std::uint64_t ReadFormattedUIntMax( InStream& in,
                                    UnsignedDecimal const& format,
                                    std::uint64_t max );

// Zero-filled to the digits and written as a literal, without leading spaces.
void WriteFormattedHexadecimalUIntMax( OutStream& out,
                                       UnsignedHexadecimal const& format,
                                       unsigned digits,
                                       std::uint64_t value );
std::uint64_t ReadFormattedHexadecimalUIntMax( InStream& in,
                                               UnsignedHexadecimal const& format,
                                               std::uint64_t max );

// The count is read before the data and never trusted for allocation: a count beyond the
// stream's end throws InStream::ReadFailed once the stream runs out.
void WriteFormatted( OutStream& out,
                     HexData const& format,
                     Range<std::uint8_t const*> const& data );
void WriteFormatted( OutStream& out, HexData const& format, std::vector<std::uint8_t> const& data );
void ReadFormatted( InStream& in, HexData const& format, std::vector<std::uint8_t>& data );

void WriteFormatted( OutStream& out,
                     MultiLineData const& format,
                     Range<std::uint8_t const*> const& data );
void WriteFormatted( OutStream& out,
                     MultiLineData const& format,
                     std::vector<std::uint8_t> const& data );

// Reads a byte list into any vector of bytes (zeroing ones too), one push_back per byte: the count
// is never trusted for allocation.
template <typename ByteVector>
void ReadFormatted( InStream& in, MultiLineData const&, ByteVector& data ) {
    std::uint64_t const count = ReadFormattedUIntMax( in, UnsignedDecimal{ 20 },
                                                      std::numeric_limits<std::uint64_t>::max() );
    in.MatchLiteral( "{" );
    in.MatchLineBreak();
    data.clear();
    for ( std::uint64_t i = 0; i < count; ++i ) {
        data.push_back(
            static_cast<std::uint8_t>( ReadFormattedUIntMax( in, UnsignedDecimal{ 3 }, 255 ) ) );
        in.MatchLineBreak();
    }
    in.MatchLiteral( "}" );
    in.MatchLineBreak();
}

// The length, then the raw bytes between double quotation marks; the length is trusted no more
// than that of byte data.
OutStream& operator<<( OutStream& out, std::string const& s );
InStream& operator>>( InStream& in, std::string& s );

void WriteFormatted( OutStream& out, IP6Format const& format, IP6Address const& address );
void ReadFormatted( InStream& in, IP6Format const& format, IP6Address& address );

void WriteFormatted( OutStream& out, IP6Format const& format, IP6PortAddress const& address );
void ReadFormatted( InStream& in, IP6Format const& format, IP6PortAddress& address );

// Addresses in the form the stream's version allows: the short form from 2014-09-04 on, before
// it the full upper-case form as 39 character fields (and the port as an unsigned field).
OutStream& operator<<( OutStream& out, IP6Address const& address );
InStream& operator>>( InStream& in, IP6Address& address );
OutStream& operator<<( OutStream& out, IP6PortAddress const& address );
InStream& operator>>( InStream& in, IP6PortAddress& address );

OutStream& operator<<( OutStream& out, LineBreak const& );
InStream& operator>>( InStream& in, LineBreak const& );

void WriteLiteral( OutStream& out, Range<char const*> s );
void MatchLiteral( InStream& in, Range<char const*> s );
