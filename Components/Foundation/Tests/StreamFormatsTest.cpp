// StreamFormatsTest.cpp - field forms of versioned text streams: exact texts, widths, failures,
// versioned address forms and round trips of every form.

#include "Foundation/StreamFormats.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Date.h"
#include "Foundation/Hex.h"
#include "Foundation/NumberText.h"
#include "Foundation/UnmangleTypeInfoName.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();

std::string Spaces( std::size_t n ) {
    return std::string( n, ' ' );
}

AbsoluteTime const MAY25 = Date( 2017, 5, 25 ).Start();

// The fields a writer puts into a fragment of a latest-version stream, or "!" and the readable
// name of what it throws.
std::string Written( std::function<void( OutStream& )> const& write ) {
    std::ostringstream os;
    OutStreamToOStream out( os, LatestStreamVersion(), OutStreamToOStream::OmitVersion() );
    try {
        write( out );
    } catch ( std::exception const& e ) {
        return os.str() + "!" + UnmangleTypeInfoName( e.what() );
    }
    return os.str();
}

// A latest-version stream holding the fields.
std::string Stream( std::string const& fields ) {
    std::ostringstream os;
    OutStreamToOStream out( os, LatestStreamVersion() );
    out.WriteRaw( fields );
    return os.str();
}

// What a reader gives for the fields, as text, or "!" and the readable name of what it throws.
std::string Read( std::string const& fields, std::function<std::string( InStream& )> const& read ) {
    std::istringstream is( Stream( fields ) );
    InStreamFromIStream in( is );
    try {
        return read( in );
    } catch ( std::exception const& e ) {
        return "!" + UnmangleTypeInfoName( e.what() );
    }
}

TEST( StreamFormatsTest, WrittenTexts ) {
    struct {
        std::function<void( OutStream& )> write;
        std::string text;
    } const cases[] = {
        { []( OutStream& o ) { WriteBoolean( o, true ); }, "T " },
        { []( OutStream& o ) { WriteBoolean( o, false ); }, "f " },
        { []( OutStream& o ) { WriteCharacter( o, 'x' ); }, "'x' " },
        { []( OutStream& o ) { WriteCharacter( o, '\'' ); }, "''' " },
        { []( OutStream& o ) { WriteCharacter( o, ' ' ); }, "' ' " },
        { []( OutStream& o ) {
             WriteFormattedLongDouble( o, FixedDecimal{ 3, 2 }, 3.14159L );
         },
          "  +3.14 " },
        { []( OutStream& o ) {
             WriteFormattedLongDouble( o, FixedDecimal{ 1, 2 }, -3.14159L );
         },
          "-3.14 " },
        { []( OutStream& o ) {
             WriteFormattedLongDouble( o, FixedDecimal{ 1, 2 }, 31.4L );
         },
          "!OutStream::WriteFailed" },
        { []( OutStream& o ) {
             WriteFormattedLongDouble( o, FloatingDecimal{ 1, 3, 2 }, 1234.56L );
         },
          "+1.235e+03 " },
        { []( OutStream& o ) {
             WriteFormattedLongDouble( o, FloatingDecimal{ 1, 3, 3 }, -1234.56L );
         },
          "-1.235e+003 " },
        { []( OutStream& o ) { WriteFormattedIntMax( o, SignedDecimal{ 5 }, -42 ); }, "   -42 " },
        { []( OutStream& o ) { WriteFormattedIntMax( o, SignedDecimal{ 2 }, 0 ); }, " +0 " },
        { []( OutStream& o ) { WriteFormattedIntMax( o, SignedDecimal{ 2 }, 100 ); },
          "!OutStream::WriteFailed" },
        { []( OutStream& o ) { WriteFormattedUIntMax( o, UnsignedDecimal{ 5 }, 42 ); }, "   42 " },
        { []( OutStream& o ) { WriteFormattedUIntMax( o, UnsignedDecimal{ 5 }, 123456 ); },
          "!OutStream::WriteFailed" },
        { []( OutStream& o ) {
             WriteFormattedHexadecimalUIntMax( o, UnsignedHexadecimal{ 4, true }, 9, 0xAB );
         },
          "00AB " },
        { []( OutStream& o ) {
             WriteFormattedHexadecimalUIntMax( o, UnsignedHexadecimal{ 0, false }, 6, 0xAB );
         },
          "0000ab " },
        // More digits than the format asks for are written, never truncated.
        { []( OutStream& o ) {
             WriteFormattedHexadecimalUIntMax( o, UnsignedHexadecimal{ 2, false }, 0, 0x12345 );
         },
          "12345 " },
        { []( OutStream& o ) {
             WriteFormatted( o, HexData(), std::vector<std::uint8_t>{ 1, 2, 0xff } );
         },
          Spaces( 19 ) + "3 [0102ff] " },
        { []( OutStream& o ) { WriteFormatted( o, HexData(), std::vector<std::uint8_t>() ); },
          Spaces( 19 ) + "0 [] " },
        { []( OutStream& o ) { o << std::string(); }, Spaces( 19 ) + "0 \"\" " },
        { []( OutStream& o ) { o << std::string( "a\"b\n c" ); },
          Spaces( 19 ) + "6 \"a\"b\n c\" " },
        { []( OutStream& o ) {
             WriteFormatted( o, AbsoluteTimeFormat{ 1 }, MAY25 + TimeDifference( 49507.9 ) );
         },
          "2017-05-25T13:45:07 " },
        { []( OutStream& o ) {
             WriteFormatted( o, AbsoluteTimeFormat{ 0.001 }, MAY25 + TimeDifference( 49507.9 ) );
         },
          "2017-05-25T13:45:07.900 " },
        { []( OutStream& o ) {
             WriteFormatted( o, AbsoluteTimeFormat{ 60 }, MAY25 + TimeDifference( 49507.9 ) );
         },
          "2017-05-25T13:45 " },
        { []( OutStream& o ) { WriteFormatted( o, AbsoluteTimeFormat{ 86400 }, MAY25 ); },
          "2017-05-25 " },
        { []( OutStream& o ) { WriteFormatted( o, AbsoluteTimeFormat{ 1 }, AbsoluteTime( INF ) ); },
          Spaces( 15 ) + "+inf " },
        { []( OutStream& o ) {
             WriteFormatted( o, TimeDifferenceFormat{ 1, 8640000 }, 90 );
         },
          Spaces( 8 ) + "+1m30s " },
        { []( OutStream& o ) {
             WriteFormatted( o, TimeDifferenceFormat{ 1, 3600 }, 3601 );
         },
          "   +inf " },
        { []( OutStream& o ) {
             WriteFormatted( o, TimeDifferenceFormat{ 1, 3600 }, -3601 );
         },
          "   -inf " },
        { []( OutStream& o ) {
             WriteFormatted( o, TimeDifferenceFormat{ 1, 3600 }, std::nan( "" ) );
         },
          "    NaN " },
        // Not above the maximum, but a day part is wider than the width.
        { []( OutStream& o ) {
             WriteFormatted( o, TimeDifferenceFormat{ 1, 86400 }, 86400 );
         },
          "!OutStream::WriteFailed" },
        { []( OutStream& o ) {
             WriteFormatted( o, IP6Format(), IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ) );
         },
          Spaces( 42 ) + "::1 " },
        { []( OutStream& o ) {
             WriteFormatted( o, IP6Format{ true, true, true, true },
                             IP6Address( IP4Address( 10, 1, 2, 3 ) ) );
         },
          Spaces( 6 ) + "0000:0000:0000:0000:0000:FFFF:0A01:0203 " },
        { []( OutStream& o ) {
             WriteFormatted( o, IP6Format(),
                             IP6PortAddress( IP6Address( 0xfe80, 0, 0, 0, 0, 0, 0, 1 ), 17472 ) );
         },
          Spaces( 38 ) + "[fe80::1]:17472 " },
        { []( OutStream& o ) { o << LineBreak(); }, "\n" },
        { []( OutStream& o ) { WriteLiteral( o, Chars( "abc" ) ); }, "abc " },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.text, Written( c.write ) );
    }
}

TEST( StreamFormatsTest, FieldWidths ) {
    struct {
        double precision;
        unsigned width;
    } const times[] = { { 86400, 10 }, { 1e6, 10 }, { 3600, 16 }, { 60, 16 },
                        { 59, 19 },    { 1, 19 },   { 0.5, 21 },  { 0.001, 23 } };

    for ( auto const& c : times ) {
        SCOPED_TRACE( c.precision );
        EXPECT_EQ( c.width, AbsoluteTimeFormat{ c.precision }.FieldWidth() );
    }

    struct {
        double precision;
        double maximum;
        unsigned width;
    } const durations[] = {
        { 1, 1, 1 },              // a maximum of a second leaves one character
        { 1, 60, 4 },             // "+59s"
        { 1, 3600, 7 },           // "+59m59s"
        { 1, 86400, 10 },         // "+23h59m59s"
        { 1, 86401, 12 },         // "+1d00h00m01s"
        { 1, 8640000, 14 },       // "+100d00h00m00s"
        { 0.01, 3600, 10 },       // "+59m59.99s"
        { 60, 86401, 9 },         // "+1d00h00m"
        { 3600, 86401 * 20, 7 },  // "+20d00h"
        { 86400, 86401 * 20, 4 },
    };

    for ( auto const& c : durations ) {
        SCOPED_TRACE( testing::Message() << c.precision << " " << c.maximum );
        EXPECT_EQ( c.width, ( TimeDifferenceFormat{ c.precision, c.maximum }.FieldWidth() ) );
    }
}

TEST( StreamFormatsTest, ReaderFailures ) {
    struct {
        std::string fields;
        std::function<std::string( InStream& )> read;
        char const* outcome;
    } const cases[] = {
        { "T ", []( InStream& in ) { return std::to_string( ReadBoolean( in ) ); }, "1" },
        { "f ", []( InStream& in ) { return std::to_string( ReadBoolean( in ) ); }, "0" },
        { "t ", []( InStream& in ) { return std::to_string( ReadBoolean( in ) ); },
          "!ReadBooleanFailed" },
        { "  T ", []( InStream& in ) { return std::to_string( ReadBoolean( in ) ); },
          "!InStream::ReadFailed" },
        { "'x'", []( InStream& in ) { return std::string( 1, ReadCharacter( in ) ); },
          "!InStream::ReadFailed" },
        { "\"x\" ", []( InStream& in ) { return std::string( 1, ReadCharacter( in ) ); },
          "!InStream::ReadFailed" },
        { "''' ", []( InStream& in ) { return std::string( 1, ReadCharacter( in ) ); }, "'" },
        { "65535 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedUIntMax( in, UnsignedDecimal{ 5 }, 65535 ) );
          },
          "65535" },
        { "65536 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedUIntMax( in, UnsignedDecimal{ 5 }, 65535 ) );
          },
          "!UnsignedDecimalOutOfRange" },
        { "+5 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedUIntMax( in, UnsignedDecimal{ 5 }, 65535 ) );
          },
          "!NotADigitRepresentation" },
        { "-5 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedIntMax( in, SignedDecimal{ 1 }, -5, 5 ) );
          },
          "-5" },
        { "+5 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedIntMax( in, SignedDecimal{ 1 }, -5, 5 ) );
          },
          "5" },
        { "+6 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedIntMax( in, SignedDecimal{ 1 }, -5, 5 ) );
          },
          "!SignedDecimalOutOfRange" },
        { "-6 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedIntMax( in, SignedDecimal{ 1 }, -5, 5 ) );
          },
          "!SignedDecimalOutOfRange" },
        // Negative values are below any max, also one that is huge as unsigned.
        { "-1 ",
          []( InStream& in ) {
              return std::to_string(
                  ReadFormattedIntMax( in, SignedDecimal{ 1 }, -5, UINT64_MAX ) );
          },
          "-1" },
        { "5 ",
          []( InStream& in ) {
              return std::to_string( ReadFormattedIntMax( in, SignedDecimal{ 1 }, -5, 5 ) );
          },
          "!NotASignRepresentation" },
        { "ff ",
          []( InStream& in ) {
              return std::to_string(
                  ReadFormattedHexadecimalUIntMax( in, UnsignedHexadecimal{ 2, false }, 0xfe ) );
          },
          "!UnsignedHexadecimalOutOfRange" },
        { "0FE ",
          []( InStream& in ) {
              return std::to_string(
                  ReadFormattedHexadecimalUIntMax( in, UnsignedHexadecimal{ 2, false }, 0xfe ) );
          },
          "254" },
        { "3 [0102] ",
          []( InStream& in ) {
              std::vector<std::uint8_t> data;
              ReadFormatted( in, HexData(), data );
              return HexEncode( AllAsArray( data ) );
          },
          "!InStream::ReadFailed" },
        { "1 [0102] ",
          []( InStream& in ) {
              std::vector<std::uint8_t> data;
              ReadFormatted( in, HexData(), data );
              return HexEncode( AllAsArray( data ) );
          },
          "!InStream::ReadFailed" },
        { "2 [01zz] ",
          []( InStream& in ) {
              std::vector<std::uint8_t> data;
              ReadFormatted( in, HexData(), data );
              return HexEncode( AllAsArray( data ) );
          },
          "!NotAHexDigit" },
        { "2 (0102) ",
          []( InStream& in ) {
              std::vector<std::uint8_t> data;
              ReadFormatted( in, HexData(), data );
              return HexEncode( AllAsArray( data ) );
          },
          "!InStream::ReadFailed" },
        { "3 \"ab\" ",
          []( InStream& in ) {
              std::string s;
              in >> s;
              return s;
          },
          "!InStream::ReadFailed" },
        { "2 \"abc\" ",
          []( InStream& in ) {
              std::string s;
              in >> s;
              return s;
          },
          "!InStream::ReadFailed" },
        { "2 \"ab\"",
          []( InStream& in ) {
              std::string s;
              in >> s;
              return s;
          },
          "!InStream::ReadFailed" },
        { "x \"\" ",
          []( InStream& in ) {
              std::string s;
              in >> s;
              return s;
          },
          "!NotADigitRepresentation" },
        { "2017-05-25T07:04Z ",
          []( InStream& in ) {
              AbsoluteTime t;
              ReadFormatted( in, AbsoluteTimeFormat{ 1 }, t );
              return std::to_string( t.Seconds() );
          },
          "!NotADigitRepresentation" },
        { "1:2:3:4:5:6:7:8:9 ",
          []( InStream& in ) {
              IP6Address a;
              ReadFormatted( in, IP6Format(), a );
              return std::string( "read" );
          },
          "!InterpretIP6AddressRepresentationFailed" },
        // Wider than any address field may be.
        { Spaces( 43 ) + "::1 ",
          []( InStream& in ) {
              IP6Address a;
              ReadFormatted( in, IP6Format(), a );
              return std::string( "read" );
          },
          "!InStream::ReadFailed" },
        { "x\n",
          []( InStream& in ) {
              in >> LineBreak();
              return std::string( "read" );
          },
          "!InStream::ReadFailed" },
        { "abd ",
          []( InStream& in ) {
              MatchLiteral( in, Chars( "abc" ) );
              return std::string( "read" );
          },
          "!InStream::ReadFailed" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.fields );
        EXPECT_EQ( c.outcome, Read( c.fields, c.read ) );
    }
}

// A reader must not allocate what a corrupt or hostile length declares: it reads what is there
// and then fails like any truncated stream.
TEST( StreamFormatsTest, DeclaredLengthsAreNotTrustedForAllocation ) {
    for ( std::string const length : { "18446744073709551615", "9223372036854775808",
                                       "1000000000000000", "4294967296", "70000" } ) {
        SCOPED_TRACE( length );
        std::string const tail = "some bytes that are there\" ";
        EXPECT_EQ( "!InStream::ReadFailed", Read( length + " \"" + tail, []( InStream& in ) {
                       std::string s( "unchanged" );
                       try {
                           in >> s;
                       } catch ( ... ) {
                           EXPECT_EQ( "unchanged", s );
                           throw;
                       }
                       return s;
                   } ) );
        EXPECT_EQ( "!InStream::ReadFailed", Read( length + " [0102] ", []( InStream& in ) {
                       std::vector<std::uint8_t> data{ 7 };
                       try {
                           ReadFormatted( in, HexData(), data );
                       } catch ( ... ) {
                           EXPECT_EQ( std::vector<std::uint8_t>{ 7 }, data );
                           throw;
                       }
                       return std::string( "read" );
                   } ) );
    }
}

TEST( StreamFormatsTest, ReadersAcceptAnyWidthWithinTheirBound ) {
    EXPECT_EQ(
        "42", Read( "42 ", []( InStream& in ) {
            return std::to_string( ReadFormattedUIntMax( in, UnsignedDecimal{ 20 }, UINT64_MAX ) );
        } ) );
    EXPECT_EQ(
        "42", Read( Spaces( 318 ) + "42 ", []( InStream& in ) {
            return std::to_string( ReadFormattedUIntMax( in, UnsignedDecimal{ 1 }, UINT64_MAX ) );
        } ) );
    EXPECT_EQ(
        "!InStream::ReadFailed", Read( Spaces( 319 ) + "42 ", []( InStream& in ) {
            return std::to_string( ReadFormattedUIntMax( in, UnsignedDecimal{ 1 }, UINT64_MAX ) );
        } ) );
    EXPECT_EQ( "90", Read( Spaces( 50 ) + "+1m30s ", []( InStream& in ) {
                   TimeDifference d;
                   ReadFormatted( in, TimeDifferenceFormat{ 1, 60 }, d );
                   return std::to_string( static_cast<int>( d.Seconds() ) );
               } ) );
}

TEST( StreamFormatsTest, AddressFormsFollowTheStreamVersion ) {
    IP6Address const loopback( 0, 0, 0, 0, 0, 0, 0, 1 );
    IP6PortAddress const withPort( loopback, 80 );
    std::string const fullForm =
        "'0' '0' '0' '0' ':' '0' '0' '0' '0' ':' '0' '0' '0' '0' ':' "
        "'0' '0' '0' '0' ':' '0' '0' '0' '0' ':' '0' '0' '0' '0' ':' "
        "'0' '0' '0' '0' ':' '0' '0' '0' '1' ";

    struct {
        StreamVersion target;
        std::string text;
        StreamVersion actual;
    } const cases[] = {
        { MakeStreamVersion( 2014, 9, 3 ), fullForm + fullForm + "   80 ", StreamVersion() },
        { MakeStreamVersion( 2014, 9, 4 ), Spaces( 42 ) + "::1 " + Spaces( 45 ) + "[::1]:80 ",
          MakeStreamVersion( 2014, 9, 4 ) },
        { LatestStreamVersion(), Spaces( 42 ) + "::1 " + Spaces( 45 ) + "[::1]:80 ",
          MakeStreamVersion( 2014, 9, 4 ) },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.target.Time().Seconds() );
        std::ostringstream os;
        OutStreamToOStream out( os, c.target );
        out << loopback << withPort;
        EXPECT_EQ( c.actual, out.version.actual );
        out.WriteTrailingVersionLine();
        out.RewriteInitialVersionLine();
        EXPECT_EQ( c.text, os.str().substr( 88, c.text.size() ) );

        std::istringstream is( os.str() );
        InStreamFromIStream in( is );
        IP6Address address;
        IP6PortAddress port;
        in >> address >> port;
        EXPECT_EQ( loopback, address );
        EXPECT_EQ( withPort, port );
        EXPECT_EQ( out.version, in.ReadTrailingVersionLine() );
    }
    // The earlier form's port is bounded by 65535.
    std::string older =
        "2014-09-03T00:00:00 2014-09-03T00:00:00 -inf" + Spaces( 43 ) + "\n" + fullForm + "65536 ";
    std::istringstream is( older );
    InStreamFromIStream in( is );
    IP6PortAddress port;
    EXPECT_THROW( in >> port, UnsignedDecimalOutOfRange );
}

// One record of every form, written and read back with version lines.
TEST( StreamFormatsTest, EveryFormRoundTrips ) {
    std::vector<std::uint8_t> allOctets;
    for ( int i = 0; i < 256; ++i ) {
        allOctets.push_back( static_cast<std::uint8_t>( i ) );
    }
    char const awkwardText[] = "quote \" newline \n space, NUL \0 end";
    std::string const awkward( awkwardText, sizeof awkwardText - 1 );
    IP6Address const mapped( IP4Address( 10, 1, 2, 3 ) );
    IP6PortAddress const port( IP6Address( 0xfe80, 0, 0, 0, 1, 2, 3, 4 ), 65535 );
    IP6Format const allFlags{ true, true, true, true };
    IP6Format const padded{ true, true, false, false };
    AbsoluteTime const when = MAY25 + TimeDifference( 49507.25 );

    std::ostringstream os;
    {
        OutStreamToOStream out( os, LatestStreamVersion() );
        WriteFormatted( out, AbsoluteTimeFormat{ 0.001 }, when );
        WriteFormatted( out, AbsoluteTimeFormat{ 86400 }, when );
        WriteFormatted( out, AbsoluteTimeFormat{ 1 }, AbsoluteTime( -INF ) );
        WriteFormatted( out, TimeDifferenceFormat{ 0.01, 1e7 }, TimeDifference( -183845.25 ) );
        WriteFormatted( out, TimeDifferenceFormat{ 1, 60 }, TimeDifference( 1e9 ) );
        WriteBoolean( out, true );
        WriteBoolean( out, false );
        WriteCharacter( out, ' ' );
        WriteCharacter( out, '\n' );
        WriteFormattedLongDouble( out, FixedDecimal{ 6, 3 }, -123.25L );
        WriteFormattedLongDouble( out, FloatingDecimal{ 1, 17, 4 }, 6.02214076e23L );
        WriteFormattedIntMax( out, SignedDecimal{ 19 }, INT64_MIN );
        WriteFormattedIntMax( out, SignedDecimal{ 19 }, INT64_MAX );
        WriteFormattedUIntMax( out, UnsignedDecimal{ 20 }, UINT64_MAX );
        WriteFormattedHexadecimalUIntMax( out, UnsignedHexadecimal{ 0, true }, 16, UINT64_MAX );
        WriteFormatted( out, HexData(), allOctets );
        WriteFormatted( out, HexData(), Range<std::uint8_t const*>() );
        out << awkward << std::string() << LineBreak();
        WriteFormatted( out, allFlags, mapped );
        WriteFormatted( out, padded, mapped );
        WriteFormatted( out, allFlags, port );
        WriteFormatted( out, IP6Format(), port );
        out << mapped << port;
        WriteLiteral( out, Chars( "end" ) );
        out << LineBreak();
        out.WriteTrailingVersionLine();
        out.RewriteInitialVersionLine();
    }

    std::istringstream is( os.str() );
    InStreamFromIStream in( is );
    AbsoluteTime t;
    ReadFormatted( in, AbsoluteTimeFormat{ 0.001 }, t );
    EXPECT_EQ( when, t );
    ReadFormatted( in, AbsoluteTimeFormat{ 86400 }, t );
    EXPECT_EQ( MAY25, t );
    ReadFormatted( in, AbsoluteTimeFormat{ 1 }, t );
    EXPECT_EQ( AbsoluteTime( -INF ), t );
    TimeDifference d;
    ReadFormatted( in, TimeDifferenceFormat{ 0.01, 1e7 }, d );
    EXPECT_EQ( TimeDifference( -183845.25 ), d );
    ReadFormatted( in, TimeDifferenceFormat{ 1, 60 }, d );
    EXPECT_EQ( TimeDifference( INF ), d );
    EXPECT_TRUE( ReadBoolean( in ) );
    EXPECT_FALSE( ReadBoolean( in ) );
    EXPECT_EQ( ' ', ReadCharacter( in ) );
    EXPECT_EQ( '\n', ReadCharacter( in ) );
    EXPECT_EQ( -123.25L, ReadFormattedLongDouble( in, FixedDecimal{ 6, 3 } ) );
    EXPECT_NEAR( 6.02214076e23L, ReadFormattedLongDouble( in, FloatingDecimal{ 1, 17, 4 } ), 1e8L );
    EXPECT_EQ( INT64_MIN, ReadFormattedIntMax( in, SignedDecimal{ 19 }, INT64_MIN, UINT64_MAX ) );
    EXPECT_EQ( INT64_MAX, ReadFormattedIntMax( in, SignedDecimal{ 19 }, INT64_MIN, UINT64_MAX ) );
    EXPECT_EQ( UINT64_MAX, ReadFormattedUIntMax( in, UnsignedDecimal{ 20 }, UINT64_MAX ) );
    EXPECT_EQ( UINT64_MAX,
               ReadFormattedHexadecimalUIntMax( in, UnsignedHexadecimal{ 0, true }, UINT64_MAX ) );
    std::vector<std::uint8_t> data{ 9 };
    ReadFormatted( in, HexData(), data );
    EXPECT_EQ( allOctets, data );
    ReadFormatted( in, HexData(), data );
    EXPECT_TRUE( data.empty() );
    std::string text( "replaced" );
    std::string empty( "replaced" );
    in >> text >> empty >> LineBreak();
    EXPECT_EQ( awkward, text );
    EXPECT_EQ( "", empty );
    IP6Address address;
    ReadFormatted( in, allFlags, address );
    EXPECT_EQ( mapped, address );
    ReadFormatted( in, padded, address );
    EXPECT_EQ( mapped, address );
    IP6PortAddress readPort;
    ReadFormatted( in, allFlags, readPort );
    EXPECT_EQ( port, readPort );
    ReadFormatted( in, IP6Format(), readPort );
    EXPECT_EQ( port, readPort );
    in >> address >> readPort;
    EXPECT_EQ( mapped, address );
    EXPECT_EQ( port, readPort );
    MatchLiteral( in, Chars( "end" ) );
    in >> LineBreak();
    EXPECT_EQ( in.version, in.ReadTrailingVersionLine() );
    EXPECT_EQ( MakeStreamVersion( 2014, 9, 4 ), in.version.actual );
}

}  // namespace
