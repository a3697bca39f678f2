// TimeValuesTest.cpp - tests of the time value types, their epochs, integer and text forms.

#include "Runtime/TimeValues.h"

#include <time.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Protobuf/AbsoluteTime.pb.h"
#include "Runtime/AbsoluteTimeProto.h"
#include "TestSupport/CapturedLog.h"

namespace {

using LostNaNLong = ConversionLostNaN<long, double>;
using LostNaNUnsigned = ConversionLostNaN<unsigned int, double>;

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

TEST( TimeValuesTest, ArithmeticKeepsKindsApart ) {
    AbsoluteTime const a( 10 );
    MonotonicTime const m( 10 );
    TimeDifference const d = 2.5;

    EXPECT_EQ( AbsoluteTime( 12.5 ), a + d );
    EXPECT_EQ( AbsoluteTime( 7.5 ), a - d );
    EXPECT_EQ( TimeDifference( 7.5 ), a - AbsoluteTime( 2.5 ) );
    EXPECT_EQ( MonotonicTime( 12.5 ), m + d );
    EXPECT_EQ( TimeDifference( -2.5 ), MonotonicTime( 7.5 ) - m );
    EXPECT_EQ( TimeDifference( 5 ), d * 2 );
    EXPECT_EQ( TimeDifference( 2500 ), d / 0.001 );
    EXPECT_DOUBLE_EQ( 2.5, d / TimeDifference( 1 ) );
    EXPECT_TRUE( d < 3 );
    EXPECT_TRUE( a > AbsoluteTime( 9 ) );
    EXPECT_FALSE( TimeDifference( NaN ) == TimeDifference( NaN ) );
}

TEST( TimeValuesTest, StartOfGregorianYear ) {
    struct {
        long year;
        double seconds;
    } const cases[] = {
        { 2001, 0 },
        { 2000, -31622400 },
        { 1970, -978307200 },
        { 2002, 31536000 },
        { 2100, 3124137600 },
        { 1601, -12622780800 },
        { 1, -63113904000 },
        // Year 0 is a leap year of the proleptic calendar.
        { 0, -63113904000 - 366 * 86400.0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.year );
        EXPECT_EQ( c.seconds, StartOfGregorianYear( c.year ).Seconds() );
    }
    EXPECT_EQ( AbsoluteTime( 0 ), AbsoluteTimeEpoch() );
    EXPECT_EQ( AbsoluteTime( -31622400 ), LegacyAbsoluteTimeEpoch() );
}

TEST( TimeValuesTest, UniversalTimeAgreesWithTheCLibrary ) {
    for ( time_t t : { time_t( 0 ), time_t( 951782400 ), time_t( 1709294405 ),
                       time_t( -2208988800 ), time_t( 4102444799 ) } ) {
        SCOPED_TRACE( t );
        tm universal{};
        ASSERT_NE( nullptr, gmtime_r( &t, &universal ) );
        EXPECT_EQ( static_cast<double>( t ) - 978307200,
                   UniversalTimeToAbsoluteTime( universal ).Seconds() );
    }
    // Only the day of the year counts, and a leap second simply adds.
    tm odd{};
    odd.tm_year = 101;
    odd.tm_yday = 1;
    odd.tm_mon = 7;
    odd.tm_mday = 20;
    odd.tm_sec = 60;
    EXPECT_EQ( 86460, UniversalTimeToAbsoluteTime( odd ).Seconds() );
}

TEST( TimeValuesTest, TimeTConversions ) {
    EXPECT_EQ( AbsoluteTime( -978307200 ), Zero_of_time_t() );
    EXPECT_EQ( AbsoluteTime( -978307200 ), Time_t_to_AbsoluteTime( 0 ) );
    EXPECT_EQ( AbsoluteTime( 1 ), int64_t_to_AbsoluteTime( 978307201 ) );

    struct {
        double seconds;
        long expected;
    } const cases[] = {
        { 0.9, 978307200 },   // truncated
        { -978307200.9, 0 },  // toward zero, not down
        { -978307201.5, -1 },
        { INF, std::numeric_limits<long>::max() },
        { -INF, std::numeric_limits<long>::min() },
        { 1e300, std::numeric_limits<long>::max() },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        EXPECT_EQ( c.expected, AbsoluteTime_to_time_t( AbsoluteTime( c.seconds ) ) );
        EXPECT_EQ( c.expected, AbsoluteTime_to_int64_t( AbsoluteTime( c.seconds ) ) );
    }
    EXPECT_THROW( AbsoluteTime_to_time_t( AbsoluteTime( NaN ) ), LostNaNLong );
    EXPECT_THROW( AbsoluteTime_to_int64_t( AbsoluteTime( NaN ) ), LostNaNLong );
}

TEST( TimeValuesTest, MonotonicWholeSeconds ) {
    struct {
        double seconds;
        unsigned expected;
    } const cases[] = {
        { -3, 0 },
        { 0, 0 },
        { 7.99, 7 },
        { 4294967295.5, 4294967295U },
        { 5e9, 4294967295U },
        { INF, 4294967295U },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        EXPECT_EQ( c.expected, MonotonicTime( c.seconds ).ToSeconds() );
    }
    EXPECT_THROW( MonotonicTime( NaN ).ToSeconds(), LostNaNUnsigned );
    EXPECT_EQ( MonotonicTime( 4294967295.0 ), MonotonicTime::FromSeconds( 4294967295U ) );
}

TEST( TimeValuesTest, StreamTextOfAnInstant ) {
    struct {
        double seconds;
        char const* text;
    } const cases[] = {
        { 0, "2001-01-01 00:00:00 +0000" },
        { 730987205.75, "2024-03-01 12:00:05 +0000" },  // the fraction is dropped
        { -1, "2000-12-31 23:59:59 +0000" },
        { -978307200, "1970-01-01 00:00:00 +0000" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        std::ostringstream stream;
        stream << AbsoluteTime( c.seconds );
        EXPECT_EQ( c.text, stream.str() );
    }

    CapturedLog log;
    KORVEL_LOG( 10, "at " << AbsoluteTime( 0 ) << " and " << MonotonicTime( 2.5 ) );
    EXPECT_EQ( "at 2001-01-01 00:00:00 +0000 and 2.5", log.AllText() );
}

TEST( TimeValuesTest, StrftimeLimitsAndFailures ) {
    AbsoluteTime const t( 0 );
    EXPECT_EQ( "2001", t.strftime( "%Y" ) );
    EXPECT_EQ( "", t.strftime( "" ) );
    EXPECT_EQ( std::string( 127, 'x' ), t.strftime( std::string( 127, 'x' ).c_str() ) );
    EXPECT_EQ( "", t.strftime( std::string( 128, 'x' ).c_str() ) );

    std::ostringstream stream;
    EXPECT_THROW( stream << AbsoluteTime( NaN ), LostNaNLong );
    // Saturates to the largest time_t, whose year does not fit the calendar fields.
    EXPECT_THROW( stream << AbsoluteTime( INF ), InvalidTimeT );
    EXPECT_THROW( AbsoluteTime( -1e300 ).strftime( "%Y" ), InvalidTimeT );
}

TEST( TimeValuesTest, MonotonicTimeUsesTheStreamFormat ) {
    std::ostringstream stream;
    stream.precision( 3 );
    stream << MonotonicTime( 1234.5678 );
    EXPECT_EQ( "1.23e+03", stream.str() );
}

TEST( TimeValuesTest, NumericTimeWritesFifteenDigitsAndRestoresPrecision ) {
    std::ostringstream stream;
    WriteNumericTime( stream, AbsoluteTime( 730987205.123456789 ) ) << ' ' << 3.14159265358979;
    WriteNumericTimeDifference( stream << ' ', TimeDifference( 1.5 ) );
    EXPECT_EQ( "730987205.123457 3.14159 1.5", stream.str() );
    EXPECT_EQ( 6, stream.precision() );

    std::istringstream input( "730987205.123457 -2.25" );
    AbsoluteTime t;
    TimeDifference d;
    ReadNumericTime( input, t );
    ReadNumericTimeDifference( input, d );
    EXPECT_EQ( AbsoluteTime( 730987205.123457 ), t );
    EXPECT_EQ( TimeDifference( -2.25 ), d );
}

TEST( TimeValuesTest, ReadNumericTimeLeavesTargetOnFailure ) {
    for ( char const* text : { "soon", "" } ) {
        SCOPED_TRACE( text );
        std::istringstream input( text );
        AbsoluteTime t( 42 );
        ReadNumericTime( input, t );
        EXPECT_TRUE( input.fail() );
        EXPECT_EQ( AbsoluteTime( 42 ), t );
    }
}

TEST( TimeValuesTest, ProtoConversions ) {
    struct {
        double seconds;
        double millis;
    } const cases[] = {
        { 1.5, 1500 },
        { 0.7, 699.9999999999999 },  // division by 0.001, not multiplication by 1000
        { -31622400, -31622400000 },
        { 0, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        auto const proto = ToAbsoluteTimeProto( AbsoluteTime( c.seconds ) );
        ASSERT_TRUE( proto->has_epoch_millis() );
        EXPECT_EQ( c.millis, proto->epoch_millis() );
        EXPECT_DOUBLE_EQ( c.seconds, FromAbsoluteTimeProto( *proto ).Seconds() );
    }

    EXPECT_EQ( AbsoluteTimeEpoch(), FromAbsoluteTimeProto( AbsoluteTimeProto() ) );
    std::string const bytes = ToAbsoluteTimeProto( AbsoluteTime( 1.5 ) )->SerializeAsString();
    EXPECT_EQ( std::string( "\x09\x00\x00\x00\x00\x00\x70\x97\x40", 9 ), bytes );
    // Set even when 0: presence, not the value, tells it from an absent time.
    EXPECT_EQ( 9U, ToAbsoluteTimeProto( AbsoluteTime( 0 ) )->SerializeAsString().size() );
}

}  // namespace
