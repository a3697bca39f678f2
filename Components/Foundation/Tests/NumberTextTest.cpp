// NumberTextTest.cpp - text forms of numbers: exact texts, failures and round trips.

#include "Foundation/NumberText.h"

#include <bit>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <string>

#include <gtest/gtest.h>

namespace {

Range<char const*> Text( std::string const& text ) {
    return Range<char const*>( text.data(), text.data() + text.size() );
}

template <std::size_t N>
std::string String( SmallVector<char, N> const& text ) {
    return std::string( text.begin(), text.end() );
}

// The text a call makes, or "!" and the text of what it throws.
template <typename Make>
std::string Outcome( Make const& make ) {
    try {
        return String( make() );
    } catch ( BasicException const& e ) {
        return std::string( "!" ) + e.what();
    }
}

// The value a reader gives as the C library prints it, or "!" and the text of what it throws.
template <typename Read>
std::string Reading( Read const& read ) {
    try {
        char buffer[64];
        std::snprintf( buffer, sizeof buffer, "%.21Lg", static_cast<long double>( read() ) );
        return buffer;
    } catch ( BasicException const& e ) {
        return std::string( "!" ) + e.what();
    }
}

constexpr unsigned long LARGEST = ULONG_MAX;

TEST( NumberTextTest, FailuresReportTheirTypeNames ) {
    struct Case {
        std::function<void()> fail;
        char const* text;
    };

    Case const cases[] = {
        { [] { InterpretUnsignedDecimalRepresentation( Text( "1x" ) ); },
          "NotADigitRepresentation" },
        { [] { InterpretUnsignedDecimalRepresentation( Text( "18446744073709551616" ) ); },
          "InterpretUnsignedDecimalRepresentationFailed" },
        { [] { MakeUnsignedDecimalRepresentation( 1, 21 ); },
          "WriteUnsignedDecimalRepresentationFailed" },
        { [] { InterpretSignedDecimalRepresentation( Text( "1" ) ); }, "NotASignRepresentation" },
        { [] { InterpretSignedDecimalRepresentation( Text( "+9223372036854775808" ) ); },
          "SignedMagnitudeFailed" },
        { [] { InterpretSignedDecimalRepresentation( Text( "-9223372036854775809" ) ); },
          "SignedNegationFailed" },
        { [] { InterpretUnsignedHexadecimalRepresentation( Text( "0x1" ) ); },
          "NotAHexDigitRepresentation" },
        { [] { InterpretUnsignedHexadecimalRepresentation( Text( "10000000000000000" ) ); },
          "InterpretUnsignedHexadecimalRepresentationFailed" },
        { [] { MakeUnsignedHexadecimalRepresentation( 1, 17, true ); },
          "WriteUnsignedHexadecimalRepresentationFailed" },
        { [] { MakeUnsignedFixedDecimalRepresentation( -1.0L, 2, 1 ); },
          "WriteUnsignedFixedDecimalRepresentationFailed" },
        { [] { MakeUnsignedFloatingDecimalRepresentation( -1.0L, 1, 2, 1 ); },
          "WriteUnsignedFloatingDecimalRepresentationFailed" },
        { [] { InterpretNotANumberRepresentation( Text( "nan" ) ); },
          "NotANotANumberRepresentation" },
        { [] { MakeNotANumberRepresentation( 1.0 ); }, "NotANotANumber" },
        { [] { InterpretUnsignedInfinityRepresentation( Text( "Inf" ) ); },
          "NotAnUnsignedInfinityRepresentation" },
        { [] { MakeUnsignedInfinityRepresentation( -HUGE_VAL ); }, "NotAnUnsignedInfinity" },
        { [] { MakeUnsignedFixedDecimalRepresentation( 0, 21, 1 ); }, "OutputRangeTooSmall" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            c.fail();
            ADD_FAILURE() << "nothing thrown";
        } catch ( BasicException const& e ) {
            EXPECT_STREQ( c.text, e.what() );
        }
    }
}

TEST( NumberTextTest, ReadsIntegers ) {
    struct Case {
        char const* text;
        std::string unsignedDecimal;
        std::string signedDecimal;
        std::string hexadecimal;
    };

    Case const cases[] = {
        { "", "0", "!NotASignRepresentation", "0" },
        { "0", "0", "!NotASignRepresentation", "0" },
        { "007", "7", "!NotASignRepresentation", "7" },
        { "+", "!NotADigitRepresentation", "0", "!NotAHexDigitRepresentation" },
        { "-", "!NotADigitRepresentation", "0", "!NotAHexDigitRepresentation" },
        { "+42", "!NotADigitRepresentation", "42", "!NotAHexDigitRepresentation" },
        { "-0042", "!NotADigitRepresentation", "-42", "!NotAHexDigitRepresentation" },
        { "18446744073709551615", "18446744073709551615", "!NotASignRepresentation",
          "!InterpretUnsignedHexadecimalRepresentationFailed" },
        { "18446744073709551616", "!InterpretUnsignedDecimalRepresentationFailed",
          "!NotASignRepresentation", "!InterpretUnsignedHexadecimalRepresentationFailed" },
        { "000000000000000000000000018446744073709551615", "18446744073709551615",
          "!NotASignRepresentation", "!InterpretUnsignedHexadecimalRepresentationFailed" },
        { "-9223372036854775808", "!NotADigitRepresentation", "-9223372036854775808",
          "!NotAHexDigitRepresentation" },
        { "+9223372036854775807", "!NotADigitRepresentation", "9223372036854775807",
          "!NotAHexDigitRepresentation" },
        { "+9223372036854775808", "!NotADigitRepresentation", "!SignedMagnitudeFailed",
          "!NotAHexDigitRepresentation" },
        { "-9223372036854775809", "!NotADigitRepresentation", "!SignedNegationFailed",
          "!NotAHexDigitRepresentation" },
        { "+18446744073709551616", "!NotADigitRepresentation",
          "!InterpretUnsignedDecimalRepresentationFailed", "!NotAHexDigitRepresentation" },
        { "12a", "!NotADigitRepresentation", "!NotASignRepresentation", "298" },
        { " 12", "!NotADigitRepresentation", "!NotASignRepresentation",
          "!NotAHexDigitRepresentation" },
        { "+1 ", "!NotADigitRepresentation", "!NotADigitRepresentation",
          "!NotAHexDigitRepresentation" },
        { "ff", "!NotADigitRepresentation", "!NotASignRepresentation", "255" },
        { "FF", "!NotADigitRepresentation", "!NotASignRepresentation", "255" },
        { "0x1", "!NotADigitRepresentation", "!NotASignRepresentation",
          "!NotAHexDigitRepresentation" },
        { "ffffffffffffffff", "!NotADigitRepresentation", "!NotASignRepresentation",
          "18446744073709551615" },
        // Leading zeros do not count towards the limit; a leading non-zero seventeenth digit does.
        { "0FFFFFFFFFFFFFFFF", "!NotADigitRepresentation", "!NotASignRepresentation",
          "18446744073709551615" },
        { "10000000000000000", "10000000000000000", "!NotASignRepresentation",
          "!InterpretUnsignedHexadecimalRepresentationFailed" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::string( "\"" ) + c.text + "\"" );
        std::string text = c.text;
        auto number = []( auto read ) {
            try {
                return std::to_string( read() );
            } catch ( BasicException const& e ) {
                return std::string( "!" ) + e.what();
            }
        };
        EXPECT_EQ( c.unsignedDecimal, number( [&] {
                       return InterpretUnsignedDecimalRepresentation( Text( text ) );
                   } ) );
        EXPECT_EQ( c.signedDecimal,
                   number( [&] { return InterpretSignedDecimalRepresentation( Text( text ) ); } ) );
        EXPECT_EQ( c.hexadecimal, number( [&] {
                       return InterpretUnsignedHexadecimalRepresentation( Text( text ) );
                   } ) );
    }
}

TEST( NumberTextTest, MakesIntegers ) {
    struct Case {
        std::function<SmallVector<char, 20>()> make;
        std::string text;
    };

    Case const cases[] = {
        { [] { return MakeUnsignedDecimalRepresentation( 0, 0 ); }, "" },
        { [] { return MakeUnsignedDecimalRepresentation( 0, 1 ); }, "0" },
        { [] { return MakeUnsignedDecimalRepresentation( 42, 5 ); }, "00042" },
        { [] { return MakeUnsignedDecimalRepresentation( 12345, 2 ); }, "12345" },
        { [] { return MakeUnsignedDecimalRepresentation( LARGEST, 1 ); }, "18446744073709551615" },
        { [] { return MakeUnsignedDecimalRepresentation( 7, 20 ); }, "00000000000000000007" },
        { [] { return MakeUnsignedDecimalRepresentation( 7, 21 ); },
          "!WriteUnsignedDecimalRepresentationFailed" },
        // The signed writer always writes the sign, even with no digits.
        { [] { return MakeSignedDecimalRepresentation( 0, 0 ); }, "+" },
        { [] { return MakeSignedDecimalRepresentation( 0, 1 ); }, "+0" },
        { [] { return MakeSignedDecimalRepresentation( -12, 3 ); }, "-012" },
        { [] { return MakeSignedDecimalRepresentation( LONG_MIN, 1 ); }, "-9223372036854775808" },
        { [] { return MakeSignedDecimalRepresentation( LONG_MAX, 1 ); }, "+9223372036854775807" },
        { [] { return MakeSignedDecimalRepresentation( 5, 19 ); }, "+0000000000000000005" },
        { [] { return MakeSignedDecimalRepresentation( 5, 20 ); },
          "!WriteUnsignedDecimalRepresentationFailed" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.text, Outcome( c.make ) );
    }
    EXPECT_EQ( "0000BEEF",
               Outcome( [] { return MakeUnsignedHexadecimalRepresentation( 48879, 8, true ); } ) );
    EXPECT_EQ( "0000beef",
               Outcome( [] { return MakeUnsignedHexadecimalRepresentation( 48879, 8, false ); } ) );
    EXPECT_EQ( "", Outcome( [] { return MakeUnsignedHexadecimalRepresentation( 0, 0, true ); } ) );
    EXPECT_EQ( "FFFFFFFFFFFFFFFF", Outcome( [] {
                   return MakeUnsignedHexadecimalRepresentation( LARGEST, 1, true );
               } ) );
    EXPECT_EQ( "!WriteUnsignedHexadecimalRepresentationFailed",
               Outcome( [] { return MakeUnsignedHexadecimalRepresentation( 1, 17, true ); } ) );
}

TEST( NumberTextTest, WritersChainAndCheckTheRoomFirst ) {
    char buffer[8];
    std::memset( buffer, '#', sizeof buffer );
    SplitRange<char*> out( Range<char*>( buffer, buffer + sizeof buffer ) );
    out = WriteUnsignedDecimalRepresentation( out, 12, 0 );
    out = WriteSignedDecimalRepresentation( out, -3, 1 );
    out = WriteUnsignedHexadecimalRepresentation( out, 10, 2, false );
    EXPECT_EQ( "12-30a", std::string( out.Fore().begin(), out.Fore().end() ) );
    EXPECT_EQ( 2u, out.Aft().size() );

    // A minimum beyond the room fails before anything is stored.
    EXPECT_THROW( WriteUnsignedDecimalRepresentation( out, 1, 3 ),
                  WriteUnsignedDecimalRepresentationFailed );
    EXPECT_THROW( WriteUnsignedHexadecimalRepresentation( out, 1, 3, true ),
                  WriteUnsignedHexadecimalRepresentationFailed );
    EXPECT_THROW( WriteUnsignedDecimalRepresentation( out, 123, 0 ),
                  WriteUnsignedDecimalRepresentationFailed );
    EXPECT_EQ( "##", std::string( buffer + 6, buffer + 8 ) );

    SplitRange<char*> full = out.Advanced( 2 );
    EXPECT_THROW( WriteSignedDecimalRepresentation( full, 1, 0 ), OutputRangeTooSmall );
    EXPECT_THROW( WriteNotANumberRepresentation( full, NAN ), OutputRangeTooSmall );
    // Writing nothing needs no room.
    EXPECT_EQ( buffer + 8, WriteUnsignedDecimalRepresentation( full, 0, 0 ).Split() );
}

TEST( NumberTextTest, NotANumberAndInfinities ) {
    struct Case {
        char const* text;
        bool notANumber;
        bool unsignedInfinity;
        bool signedInfinity;
    };

    Case const cases[] = {
        { "NaN", true, false, false },   { "nan", false, false, false },
        { "NAN", false, false, false },  { "+NaN", false, false, false },
        { "inf", false, true, false },   { "Inf", false, false, false },
        { "INF", false, false, false },  { "+inf", false, false, true },
        { "-inf", false, false, true },  { "+Inf", false, false, false },
        { "", false, false, false },     { "+", false, false, false },
        { "inf ", false, false, false }, { "-infinity", false, false, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::string( "\"" ) + c.text + "\"" );
        std::string text = c.text;
        EXPECT_EQ( c.notANumber, IsNotANumberRepresentation( Text( text ) ) );
        EXPECT_EQ( c.unsignedInfinity, IsUnsignedInfinityRepresentation( Text( text ) ) );
        EXPECT_EQ( c.signedInfinity, IsSignedInfinityRepresentation( Text( text ) ) );
        if ( !c.notANumber ) {
            EXPECT_THROW( InterpretNotANumberRepresentation( Text( text ) ),
                          NotANotANumberRepresentation );
        }
    }

    EXPECT_EQ( 0x7FF8000000000000u,
               std::bit_cast<std::uint64_t>( InterpretNotANumberRepresentation( Text( "NaN" ) ) ) );
    EXPECT_EQ( HUGE_VAL, InterpretUnsignedInfinityRepresentation( Text( "inf" ) ) );
    EXPECT_EQ( -HUGE_VAL, InterpretSignedInfinityRepresentation( Text( "-inf" ) ) );
    EXPECT_EQ( HUGE_VAL, InterpretSignedInfinityRepresentation( Text( "+inf" ) ) );
    EXPECT_THROW( InterpretSignedInfinityRepresentation( Text( "inf" ) ), NotASignRepresentation );
    EXPECT_THROW( InterpretSignedInfinityRepresentation( Text( "" ) ), NotASignRepresentation );
    EXPECT_THROW( InterpretSignedInfinityRepresentation( Text( "-Inf" ) ),
                  NotAnUnsignedInfinityRepresentation );

    double const negativeNaN = -std::numeric_limits<double>::quiet_NaN();
    double const payloadNaN = std::bit_cast<double>( std::uint64_t( 0x7FF0000000000123 ) );

    struct Written {
        std::string text;
        std::string expected;
    };

    Written const written[] = {
        { Outcome( [] { return MakeNotANumberRepresentation( NAN ); } ), "NaN" },
        { Outcome( [&] { return MakeNotANumberRepresentation( negativeNaN ); } ), "NaN" },
        { Outcome( [&] { return MakeNotANumberRepresentation( payloadNaN ); } ), "NaN" },
        { Outcome( [] { return MakeNotANumberRepresentation( HUGE_VAL ); } ), "!NotANotANumber" },
        { Outcome( [] { return MakeUnsignedInfinityRepresentation( HUGE_VAL ); } ), "inf" },
        { Outcome( [] { return MakeUnsignedInfinityRepresentation( -HUGE_VAL ); } ),
          "!NotAnUnsignedInfinity" },
        { Outcome( [] { return MakeUnsignedInfinityRepresentation( DBL_MAX ); } ),
          "!NotAnUnsignedInfinity" },
        { Outcome( [] { return MakeUnsignedInfinityRepresentation( NAN ); } ),
          "!NotAnUnsignedInfinity" },
        { Outcome( [] { return MakeSignedInfinityRepresentation( HUGE_VAL ); } ), "+inf" },
        { Outcome( [] { return MakeSignedInfinityRepresentation( -HUGE_VAL ); } ), "-inf" },
        { Outcome( [] { return MakeSignedInfinityRepresentation( 1.0 ); } ),
          "!NotAnUnsignedInfinity" },
        { Outcome( [&] { return MakeSignedInfinityRepresentation( negativeNaN ); } ),
          "!NotAnUnsignedInfinity" },
    };
    for ( Written const& w : written ) {
        EXPECT_EQ( w.expected, w.text );
    }
}

TEST( NumberTextTest, ReadsFixedAndFloatingDecimals ) {
    struct Case {
        char const* text;
        std::string unsignedFixed;
        std::string unsignedFloating;
    };

    Case const cases[] = {
        { "", "0", "0" },
        { "7", "7", "7" },
        { "7.", "7", "7" },
        { ".5", "0.5", "0.5" },
        { ".", "0", "0" },
        { "3.25", "3.25", "3.25" },
        { "0.000", "0", "0" },
        { "NaN", "nan", "nan" },
        { "inf", "inf", "inf" },
        { "nan", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "Inf", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "INF", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "1.2.3", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "1.5 ", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "+1.5", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "18446744073709551615.", "18446744073709551615", "18446744073709551615" },
        { "18446744073709551616.5", "!InterpretUnsignedDecimalRepresentationFailed",
          "!InterpretUnsignedDecimalRepresentationFailed" },
        // Only a lower-case e marks an exponent, and the exponent needs its sign.
        { "1.5e+2", "!NotADigitRepresentation", "150" },
        { "1.5E+2", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "1.5e2", "!NotADigitRepresentation", "!NotASignRepresentation" },
        { "1.5e", "!NotADigitRepresentation", "1.5" },
        { "e+3", "!NotADigitRepresentation", "0" },
        { "1.5e+", "!NotADigitRepresentation", "1.5" },
        { "1.5e+2.0", "!NotADigitRepresentation", "!NotADigitRepresentation" },
        { "1e+5000", "!NotADigitRepresentation", "inf" },
        // Zero stays zero even where the power of five overflows.
        { "0e+9999", "!NotADigitRepresentation", "0" },
        { "0e+99999999999", "!NotADigitRepresentation", "0" },
        { "1e-99999", "!NotADigitRepresentation", "0" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::string( "\"" ) + c.text + "\"" );
        std::string text = c.text;
        EXPECT_EQ( c.unsignedFixed, Reading( [&] {
                       return InterpretUnsignedFixedDecimalRepresentation( Text( text ) );
                   } ) );
        EXPECT_EQ( c.unsignedFloating, Reading( [&] {
                       return InterpretUnsignedFloatingDecimalRepresentation( Text( text ) );
                   } ) );
    }

    // A negative power of five is inexact, so such a reading is close rather than exact.
    long double const small = InterpretUnsignedFloatingDecimalRepresentation( Text( "1.5e-2" ) );
    EXPECT_LE( std::fabs( small - 0.015L ), 2 * LDBL_EPSILON * 0.015L );

    struct SignedCase {
        char const* text;
        std::string fixed;
        std::string floating;
    };

    SignedCase const signedCases[] = {
        { "", "!NotASignRepresentation", "!NotASignRepresentation" },
        { "2.5", "!NotASignRepresentation", "!NotASignRepresentation" },
        { "+2.5", "2.5", "2.5" },
        { "-2.5", "-2.5", "-2.5" },
        { "-0", "-0", "-0" },
        { "NaN", "nan", "nan" },
        { "+NaN", "nan", "nan" },
        { "+inf", "inf", "inf" },
        { "-inf", "-inf", "-inf" },
        { "-1.5e+2", "!NotADigitRepresentation", "-150" },
        { "+", "0", "0" },
    };
    for ( SignedCase const& c : signedCases ) {
        SCOPED_TRACE( std::string( "\"" ) + c.text + "\"" );
        std::string text = c.text;
        EXPECT_EQ( c.fixed, Reading( [&] {
                       return InterpretSignedFixedDecimalRepresentation( Text( text ) );
                   } ) );
        EXPECT_EQ( c.floating, Reading( [&] {
                       return InterpretSignedFloatingDecimalRepresentation( Text( text ) );
                   } ) );
    }
}

TEST( NumberTextTest, MakesFixedDecimals ) {
    struct Case {
        std::function<SmallVector<char, 22>()> make;
        std::string text;
    };

    Case const cases[] = {
        { [] { return MakeUnsignedFixedDecimalRepresentation( 3.14159L, 2, 1 ); }, "3.14" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 2.7L, 0, 1 ); }, "3." },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.375L, 2, 0 ); }, ".38" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.375L, 2, 3 ); }, "000.38" },
        // Halves round up from the value's exact digits.
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.125L, 2, 1 ); }, "0.13" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 2.5L, 0, 1 ); }, "3." },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.0449L, 1, 1 ); }, "0.0" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 59.9996, 3, 2 ); }, "60.000" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.999, 2, 1 ); }, "1.00" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.0L, 0, 0 ); }, "." },
        { [] { return MakeUnsignedFixedDecimalRepresentation( -0.0L, 2, 1 ); }, "0.00" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 9.996L, 2, 1 ); }, "10.00" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 1e19L, 0, 1 ); },
          "10000000000000000000." },
        // The largest integer part; one half more rounds up beyond 64 bits.
        { [] { return MakeUnsignedFixedDecimalRepresentation( 18446744073709551615.0L, 0, 1 ); },
          "18446744073709551615." },
        { [] {
             return MakeUnsignedFixedDecimalRepresentation( 18446744073709551615.0L + 0.5L, 0, 1 );
         },
          "!WriteUnsignedFixedDecimalRepresentationFailed" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( NAN, 2, 1 ); }, "NaN" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( HUGE_VALL, 2, 1 ); }, "inf" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( -1.0L, 2, 1 ); },
          "!WriteUnsignedFixedDecimalRepresentationFailed" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( -HUGE_VALL, 2, 1 ); },
          "!WriteUnsignedFixedDecimalRepresentationFailed" },
        // Room for the fraction digits and the point is checked first, the rest as it is written.
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.5L, 22, 1 ); },
          "!WriteUnsignedFixedDecimalRepresentationFailed" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.5L, 21, 1 ); },
          "!OutputRangeTooSmall" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 0.5L, 2, 23 ); },
          "!WriteUnsignedDecimalRepresentationFailed" },
        { [] { return MakeUnsignedFixedDecimalRepresentation( 1e19L, 2, 1 ); },
          "!OutputRangeTooSmall" },
        // An integer part of 64 bits or more has no exact digits here.
        { [] { return MakeUnsignedFixedDecimalRepresentation( 1e20L, 0, 1 ); },
          "!WriteUnsignedFixedDecimalRepresentationFailed" },
        { [] { return MakeSignedFixedDecimalRepresentation( 3.14159L, 2, 1 ); }, "+3.14" },
        { [] { return MakeSignedFixedDecimalRepresentation( -3.14159L, 2, 1 ); }, "-3.14" },
        { [] { return MakeSignedFixedDecimalRepresentation( -0.0L, 2, 1 ); }, "-0.00" },
        { [] { return MakeSignedFixedDecimalRepresentation( 0.0L, 2, 1 ); }, "+0.00" },
        { [] { return MakeSignedFixedDecimalRepresentation( -NAN, 2, 1 ); }, "NaN" },
        { [] { return MakeSignedFixedDecimalRepresentation( -HUGE_VALL, 2, 1 ); }, "-inf" },
        { [] { return MakeSignedFixedDecimalRepresentation( -1e19L, 0, 1 ); },
          "-10000000000000000000." },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.text, Outcome( c.make ) );
    }
}

TEST( NumberTextTest, MakesFloatingDecimals ) {
    struct Case {
        std::function<SmallVector<char, 28>()> make;
        std::string text;
    };

    Case const cases[] = {
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1234.56, 1, 3, 2 ); },
          "1.235e+03" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 0, 1, 2, 1 ); }, "0.00e+0" },
        // Rounding may carry the mantissa to one more digit; it is kept.
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 9.99996, 1, 3, 1 ); },
          "10.000e+0" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1000, 1, 2, 1 ); }, "1.00e+3" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 0.001, 1, 2, 1 ); }, "1.00e-3" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1234.56, 3, 1, 0 ); },
          "123.5e+1" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1234.56, 0, 2, 1 ); }, ".12e+4" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1e300, 1, 3, 3 ); },
          "1.000e+300" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1e-300, 1, 3, 1 ); },
          "1.000e-300" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1e4000L, 1, 3, 1 ); },
          "1.000e+4000" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( NAN, 1, 3, 1 ); }, "NaN" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( HUGE_VALL, 1, 3, 1 ); }, "inf" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( -1e-9L, 1, 3, 1 ); },
          "!WriteUnsignedFloatingDecimalRepresentationFailed" },
        { [] { return MakeUnsignedFloatingDecimalRepresentation( 1, 10, 10, 6 ); },
          "!WriteUnsignedFloatingDecimalRepresentationFailed" },
        { [] { return MakeSignedFloatingDecimalRepresentation( -0.00123, 1, 2, 1 ); }, "-1.23e-3" },
        { [] { return MakeSignedFloatingDecimalRepresentation( 0.00123, 1, 2, 1 ); }, "+1.23e-3" },
        { [] { return MakeSignedFloatingDecimalRepresentation( -0.0L, 1, 2, 1 ); }, "-0.00e+0" },
        { [] { return MakeSignedFloatingDecimalRepresentation( -NAN, 1, 2, 1 ); }, "NaN" },
        { [] { return MakeSignedFloatingDecimalRepresentation( -HUGE_VALL, 1, 2, 1 ); }, "-inf" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.text, Outcome( c.make ) );
    }
}

TEST( NumberTextTest, WrittenTextsReadBack ) {
    unsigned long const integers[] = {
        0,
        1,
        9,
        10,
        99,
        100,
        12345,
        999999999,
        1000000000,
        4294967295ul,
        4294967296ul,
        9999999999999999999ul,
        10000000000000000000ul,
        LARGEST,
    };
    for ( unsigned long value : integers ) {
        SCOPED_TRACE( value );
        for ( unsigned long v : { value, value == 0 ? 0 : value - 1 } ) {
            EXPECT_EQ( std::to_string( v ), String( MakeUnsignedDecimalRepresentation( v, 1 ) ) );
            EXPECT_EQ( v, InterpretUnsignedDecimalRepresentation(
                              MakeUnsignedDecimalRepresentation( v, 0 ).AsRange() ) );
            EXPECT_EQ( v, InterpretUnsignedHexadecimalRepresentation(
                              MakeUnsignedHexadecimalRepresentation( v, 0, false ).AsRange() ) );
            long s = static_cast<long>( v );
            EXPECT_EQ( s, InterpretSignedDecimalRepresentation(
                              MakeSignedDecimalRepresentation( s, 0 ).AsRange() ) );
        }
    }

    long double const decimals[] = { 0,           0.001L, 0.5L,       2.7L, 3.14159L,
                                     123456.789L, 1e-7L,  9.9999999L, 1e12L };
    for ( long double x : decimals ) {
        for ( unsigned fraction : { 0u, 1u, 3u, 6u } ) {
            SCOPED_TRACE( std::to_string( static_cast<double>( x ) ) + " with " +
                          std::to_string( fraction ) );
            auto text = MakeSignedFixedDecimalRepresentation( -x, fraction, 1 );
            long double read = InterpretSignedFixedDecimalRepresentation( text.AsRange() );
            EXPECT_LE( std::fabs( read + x ),
                       0.5L * powl( 10, -static_cast<long double>( fraction ) ) * ( 1 + 1e-15L ) );
            EXPECT_EQ( String( text ),
                       String( MakeSignedFixedDecimalRepresentation( read, fraction, 1 ) ) );

            auto floating = MakeUnsignedFloatingDecimalRepresentation( x, 1, fraction, 1 );
            long double back = InterpretUnsignedFloatingDecimalRepresentation( floating.AsRange() );
            EXPECT_LE( std::fabs( back - x ),
                       std::fabs( x ) * powl( 10, -static_cast<long double>( fraction ) ) );
        }
    }
}

}  // namespace
