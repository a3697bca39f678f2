// TimeTextTest.cpp - text forms of instants and durations: exact texts, failures and round trips.

#include "Foundation/TimeText.h"

#include <cmath>
#include <functional>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "Foundation/Date.h"
#include "Foundation/NumberText.h"
#include "Foundation/UnmangleTypeInfoName.h"

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

Range<char const*> Text( std::string const& text ) {
    return Range<char const*>( text.data(), text.data() + text.size() );
}

template <std::size_t N>
std::string String( SmallVector<char, N> const& text ) {
    return std::string( text.begin(), text.end() );
}

// What a call gives as text, or "!" and the readable name of what it throws.
std::string Outcome( std::function<std::string()> const& call ) {
    try {
        return call();
    } catch ( std::exception const& e ) {
        return "!" + UnmangleTypeInfoName( e.what() );
    }
}

// Seconds as the shortest decimal that reads back, "nan", "inf" or "-inf".
std::string Number( double x ) {
    char buffer[32];
    std::snprintf( buffer, sizeof buffer, "%.17g", x );
    return buffer;
}

AbsoluteTime May25( double seconds ) {
    return Date( 2017, 5, 25 ).Start() + TimeDifference( seconds );
}

TEST( TimeTextTest, AbsoluteTimeReading ) {
    // Seconds after 2017-05-25T00:00:00, or the exception.
    struct {
        char const* text;
        char const* outcome;
    } const cases[] = {
        { "2017-05-25", "0" },
        { "2017-05-25T07:04", "25440" },
        { "2017-05-25T07:04:09.5", "25449.5" },
        { "2017-05-25T07:04:07.25", "25447.25" },
        { "2017-05-25T07:04:", "25440" },  // empty seconds read as 0
        { "2017-5-25", "0" },
        { "02017-005-0025", "0" },
        { "2017-05-25T24:00", "86400" },
        { "2017-05-25T07", "!InterpretAbsoluteTimeRepresentationFailed" },
        { "2017-05", "!InterpretAbsoluteTimeRepresentationFailed" },
        { "2017", "!InterpretAbsoluteTimeRepresentationFailed" },
        { "", "!InterpretAbsoluteTimeRepresentationFailed" },
        { "2017-05-25T07:04:09Z", "!NotADigitRepresentation" },
        { "2017-05-25T07:04:09+01:00", "!NotADigitRepresentation" },
        { "2017-05-25 07:04", "!NotADigitRepresentation" },
        { "2017-05-25t07:04", "!NotADigitRepresentation" },
        { "2017-02-30", "!InvalidDate" },
        { "2017-13-01", "!InvalidDate" },
        { "2017-05-99999999999", "!InvalidDate" },
        { "2017-05-25T25:00", "!InvalidTimeOfDay" },
        { "2017-05-25T07:04:60.5", "!InvalidTimeOfDay" },
        { "99999999999999999999-01-01", "!InterpretUnsignedDecimalRepresentationFailed" },
        // Years that fit the unsigned reader but no signed year.
        { "9223372036854775808-01-01", "!InterpretAbsoluteTimeRepresentationFailed" },
        { "18446744073709551615-01-01T00:00", "!InterpretAbsoluteTimeRepresentationFailed" },
    };

    AbsoluteTime const start = May25( 0 );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ(
            c.outcome, Outcome( [&] {
                return Number(
                    ( InterpretAbsoluteTimeRepresentation( Text( c.text ) ) - start ).Seconds() );
            } ) );
    }
    EXPECT_TRUE( std::isnan( InterpretAbsoluteTimeRepresentation( Text( "NaN" ) ).Seconds() ) );
    EXPECT_EQ( AbsoluteTime( INF ), InterpretAbsoluteTimeRepresentation( Text( "+inf" ) ) );
    EXPECT_EQ( AbsoluteTime( -INF ), InterpretAbsoluteTimeRepresentation( Text( "-inf" ) ) );
    EXPECT_EQ( "!InterpretAbsoluteTimeRepresentationFailed", Outcome( [] {
                   return Number( InterpretAbsoluteTimeRepresentation( Text( "inf" ) ).Seconds() );
               } ) );
}

TEST( TimeTextTest, AbsoluteTimeWriting ) {
    struct {
        AbsoluteTime time;
        double precision;
        char const* outcome;
    } const cases[] = {
        { May25( 25449.25 ), 86400, "2017-05-25" },
        { May25( 25449.25 ), 1e9, "2017-05-25" },
        { May25( 25449.25 ), 3600, "2017-05-25T07:04" },
        { May25( 25449.25 ), 60, "2017-05-25T07:04" },
        { May25( 25449.75 ), 1, "2017-05-25T07:04:09" },  // whole seconds are truncated
        { May25( 25449.25 ), 0.01, "2017-05-25T07:04:09.25" },
        { May25( 25449.25 ), 0.001, "2017-05-25T07:04:09.250" },
        { May25( 25449.25 ), 1e-8, "2017-05-25T07:04:09.25000000" },
        // The rounded fraction is not carried into the minute.
        { May25( 59.9996 ), 0.001, "2017-05-25T00:00:60.000" },
        { May25( 0 ), 1, "2017-05-25T00:00:00" },
        // Next to midnight date and clock agree, and a fraction rounded up to a whole day moves
        // the date on rather than write 23:59:60.
        { AbsoluteTime( -std::ldexp( 1.0, -31 ) ), 0.1, "2001-01-01T00:00:00.0" },
        { AbsoluteTime( -std::ldexp( 1.0, -31 ) ), 1, "2000-12-31T23:59:59" },
        { May25( 86400 - 0.0004 ), 0.001, "2017-05-26T00:00:00.000" },
        { May25( 86400 - 0.0006 ), 0.001, "2017-05-25T23:59:59.999" },
        { May25( 3600 - 0.0004 ), 0.001, "2017-05-25T00:59:60.000" },
        { Date( 10000, 1, 1 ).Start() - TimeDifference( 0.0004 ), 0.001,
          "9999-12-31T23:59:60.000" },
        { May25( -1e-6 ), 1, "2017-05-24T23:59:59" },
        { Date( 999, 1, 2 ).Start(), 86400, "0999-01-02" },
        { Date( 0, 1, 1 ).Start(), 1, "0000-01-01T00:00:00" },
        { Date( 10000, 1, 1 ).Start() - TimeDifference( 1 ), 1, "9999-12-31T23:59:59" },
        { Date( 10000, 1, 1 ).Start(), 1, "+inf" },
        { AbsoluteTime( 1e300 ), 1, "+inf" },
        { Date( 0, 1, 1 ).Start() - TimeDifference( 1 ), 1, "-inf" },
        { AbsoluteTime( -1e300 ), 1, "-inf" },
        { AbsoluteTime( NaN ), 1, "NaN" },
        { AbsoluteTime( INF ), 0.001, "+inf" },
        { AbsoluteTime( -INF ), 86400, "-inf" },
        // 28 characters hold eight fraction digits.
        { May25( 25449.25 ), 1e-9, "!OutputRangeTooSmall" },
        { May25( 25449.25 ), 1e-10, "!OutputRangeTooSmall" },
        { May25( 25449.25 ), 1e-11, "!WriteUnsignedFixedDecimalRepresentationFailed" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.outcome << " at " << c.precision );
        EXPECT_EQ( c.outcome, Outcome( [&] {
                       return String( MakeAbsoluteTimeRepresentation( c.time, c.precision ) );
                   } ) );
    }
    EXPECT_EQ( "2017-05-25T07:04:09", MakeTimeString( May25( 25449.9 ) ) );
    EXPECT_EQ( "2017-05-25T07:04:09", AbsoluteTimeToString( May25( 25449.9 ) ) );

    // A write into a range that is too small throws rather than truncating.
    char small[10];
    EXPECT_THROW( WriteAbsoluteTimeRepresentation(
                      SplitRange<char*>( Range<char*>( small, small + 10 ) ), May25( 0 ), 1 ),
                  OutputRangeTooSmall );
}

TEST( TimeTextTest, AbsoluteTimeReadsBackToItsPrecision ) {
    double const precisions[] = { 86400, 3600, 60, 1, 0.1, 0.001, 1e-6 };
    AbsoluteTime const times[] = { May25( 0 ),
                                   May25( 25449.123456 ),
                                   May25( 86399.5 ),
                                   Date( 1970, 1, 1 ).Start() + TimeDifference( 0.5 ),
                                   Date( 2400, 2, 29 ).Start() + TimeDifference( 43210.75 ),
                                   Date( 1, 3, 1 ).Start() };
    for ( double precision : precisions ) {
        for ( AbsoluteTime const& time : times ) {
            SCOPED_TRACE( testing::Message() << time.Seconds() << " at " << precision );
            std::string const text = String( MakeAbsoluteTimeRepresentation( time, precision ) );
            AbsoluteTime const read = InterpretAbsoluteTimeRepresentation( Text( text ) );
            // Truncated to a day, minute or second; rounded to a fraction.
            double const step = precision >= 86400 ? 86400 : precision >= 60 ? 60 : precision;
            double const error = ( time - read ).Seconds();
            if ( precision >= 1 ) {
                EXPECT_GE( error, 0 );
                EXPECT_LT( error, step );
            } else {
                EXPECT_LE( std::fabs( error ), precision / 2 + 1e-6 );
            }
            EXPECT_EQ( text, String( MakeAbsoluteTimeRepresentation( read, precision ) ) );
        }
    }
    // Read just before midnight and written at a coarser precision, the day stays the same.
    EXPECT_EQ(
        "1999-12-31T23:59:59",
        String( MakeAbsoluteTimeRepresentation(
            InterpretAbsoluteTimeRepresentation( Text( "1999-12-31T23:59:59.99999999" ) ), 1 ) ) );
    AbsoluteTime const far = InterpretAbsoluteTimeRepresentation(
        Text( String( MakeAbsoluteTimeRepresentation( Date( 12000, 1, 1 ).Start(), 1 ) ) ) );
    EXPECT_EQ( AbsoluteTime( INF ), far );
}

TEST( TimeTextTest, RandomInstantsReadBackWithinThePrecision ) {
    double const precisions[] = { 86400, 3600, 60, 1, 0.5, 0.1, 0.01, 1e-3, 1e-5, 1e-8 };
    double const first = Date( 0, 1, 1 ).Start().Seconds();
    double const last = Date( 9999, 12, 31 ).Start().Seconds();
    std::mt19937_64 random( 20011 );
    std::uniform_real_distribution<double> anywhere( first, last );
    std::uniform_int_distribution<int> exponent( -40, 0 );
    for ( int i = 0; i < 20000; ++i ) {
        double seconds = anywhere( random );
        if ( i % 2 == 1 ) {
            // Next to a midnight, where date and clock must agree.
            seconds = std::floor( seconds / 86400 ) * 86400 +
                      ( i % 4 == 1 ? -1 : 1 ) * std::ldexp( 1.0, exponent( random ) );
        }
        AbsoluteTime const time( seconds );
        double const precision = precisions[random() % std::size( precisions )];
        std::string const text = String( MakeAbsoluteTimeRepresentation( time, precision ) );
        AbsoluteTime const read = InterpretAbsoluteTimeRepresentation( Text( text ) );
        // Within the precision, give or take what a double holds of an instant that far out.
        double const slack =
            2 * ( std::nextafter( std::fabs( seconds ), INF ) - std::fabs( seconds ) );
        double const error = ( time - read ).Seconds();
        ASSERT_LE( std::fabs( error ), precision + slack )
            << Number( seconds ) << " at " << precision << ": " << text;
        if ( precision >= 1 ) {
            ASSERT_GE( error, -slack ) << Number( seconds ) << " at " << precision << ": " << text;
        }
    }
}

TEST( TimeTextTest, GetObjectFromStringNeverThrows ) {
    AbsoluteTime time( 5 );
    EXPECT_TRUE( GetObjectFromString( std::string( "2017-05-25T07:04" ), time ) );
    EXPECT_EQ( May25( 25440 ), time );
    for ( char const* bad : { "", "2017-05-25T07", "2017-02-30", "2017-05-25Z", "later" } ) {
        SCOPED_TRACE( bad );
        EXPECT_FALSE( GetObjectFromString( std::string( bad ), time ) );
        EXPECT_EQ( May25( 25440 ), time );
    }
}

TEST( TimeTextTest, TimeDifferenceReading ) {
    struct {
        char const* text;
        char const* outcome;
    } const cases[] = {
        { "+2d03h04m05.25s", "183845.25" },
        { "-90s", "-90" },
        { "+", "0" },
        { "-", "-0" },
        { "+s", "0" },
        { "+5ms", "300" },  // 5 minutes and an empty seconds part
        { "+1h", "3600" },
        { "+1d2h", "93600" },
        { "+1m30s", "90" },
        { "-0.5s", "-0.5" },
        { "+007d", "604800" },
        { "5s", "!NotASignRepresentation" },
        { "", "!NotASignRepresentation" },
        { "+5", "!InterpretTimeDifferenceRepresentationFailed" },
        { "5", "!InterpretTimeDifferenceRepresentationFailed" },  // body faults come first
        { "+1s2", "!InterpretTimeDifferenceRepresentationFailed" },
        { "+1d1", "!InterpretTimeDifferenceRepresentationFailed" },
        { "+1h1d", "!NotADigitRepresentation" },  // the day text is "1h1"
        { "+1.5m", "!NotADigitRepresentation" },
        { "+1 s", "!NotADigitRepresentation" },
        { "++1s", "!NotADigitRepresentation" },
        { "+99999999999999999999d", "!InterpretUnsignedDecimalRepresentationFailed" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ(
            c.outcome, Outcome( [&] {
                return Number( InterpretTimeDifferenceRepresentation( Text( c.text ) ).Seconds() );
            } ) );
    }
    EXPECT_TRUE( std::isnan( InterpretTimeDifferenceRepresentation( Text( "NaN" ) ).Seconds() ) );
    EXPECT_EQ( TimeDifference( INF ), InterpretTimeDifferenceRepresentation( Text( "+inf" ) ) );
    EXPECT_EQ( TimeDifference( -INF ), InterpretTimeDifferenceRepresentation( Text( "-inf" ) ) );
}

TEST( TimeTextTest, TimeDifferenceWriting ) {
    struct {
        double value;
        double precision;
        char const* outcome;
    } const cases[] = {
        { 183845.25, 0.01, "+2d03h04m05.25s" },
        { 90, 1, "+1m30s" },
        { -90, 1, "-1m30s" },
        { 3725, 60, "+1h02m" },  // smaller units are truncated away
        { 30, 3600, "+0h" },     // the precision's unit is written even for less
        { 30, 86400, "+0d" },
        { 0, 1, "+0s" },
        { -0.0, 1, "+0s" },
        { 59.9, 1, "+59s" },
        { 3 * 86400 + 5, 86400, "+3d" },
        { 3600, 1, "+1h00m00s" },
        { 86400, 1, "+1d00h00m00s" },
        { 100 * 86400 + 61, 60, "+100d00h01m" },
        { 5.5, 0.5, "+5.5s" },
        { 0.25, 0.001, "+0.250s" },
        { 65.25, 0.01, "+1m05.25s" },
        { -1e-3, 0.001, "-0.001s" },
        { NaN, 1, "NaN" },
        { INF, 1, "+inf" },
        { -INF, 1, "-inf" },
        { 1e25, 1, "!ConversionLostHugePositive<unsigned long, double>" },
        // v / 86400 rounds up to a whole count here; the day count must agree with the rest
        { 3067670901989059072.0, 1, "+35505450254502d23h57m52s" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.value << " at " << c.precision );
        EXPECT_EQ( c.outcome, Outcome( [&] {
                       return String( MakeTimeDifferenceRepresentation( c.value, c.precision ) );
                   } ) );
    }
}

TEST( TimeTextTest, TimeDifferenceReadsBackToItsPrecision ) {
    double const precisions[] = { 86400, 3600, 60, 1, 0.01, 1e-6 };
    double const values[] = { 0, 0.5, 59.25, 3725.125, -93784.5, 1e7 + 0.25, -3 };
    for ( double precision : precisions ) {
        for ( double value : values ) {
            SCOPED_TRACE( testing::Message() << value << " at " << precision );
            std::string const text = String( MakeTimeDifferenceRepresentation( value, precision ) );
            double const read = InterpretTimeDifferenceRepresentation( Text( text ) ).Seconds();
            double const step = precision >= 86400  ? 86400
                                : precision >= 3600 ? 3600
                                : precision >= 60   ? 60
                                                    : precision;
            if ( precision >= 1 ) {
                EXPECT_LT( std::fabs( value - read ), step );
                EXPECT_LE( std::fabs( read ), std::fabs( value ) );
            } else {
                EXPECT_LE( std::fabs( value - read ), precision / 2 + 1e-9 );
            }
            // A negative value truncated to zero reads back as -0, which is written "+".
            if ( read != 0 ) {
                EXPECT_EQ( text, String( MakeTimeDifferenceRepresentation( read, precision ) ) );
            }
        }
    }
}

}  // namespace
