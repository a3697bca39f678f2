// NumericConversionTest.cpp - checked conversions and optional values.

#include "Foundation/NumericConversion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "Foundation/Potential.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using LostIntFromUnsigned = ConversionLostHugePositive<int, unsigned int>;
using LostByteFromUnsignedLong = ConversionLostHugePositive<unsigned char, unsigned long>;
using LostUnsignedFromUnsignedLong = ConversionLostHugePositive<unsigned, unsigned long>;
using LostNegativeInt = ConversionLostNegative<unsigned, int>;
using LostNaN = ConversionLostNaN<unsigned int, double>;

TEST( NumericConversionTest, NarrowThrowsOnLoss ) {
    try {
        Narrow<unsigned long>( -1L );
        FAIL();
    } catch ( ConversionLostNegative<unsigned long, long> const& e ) {
        EXPECT_EQ( -1L, e.Value() );
        EXPECT_STREQ( "ConversionLostNegative<unsigned long, long>", e.what() );
    }
    EXPECT_THROW( Narrow<int>( 2147483648u ), LostIntFromUnsigned );
    EXPECT_EQ( 2147483647, Narrow<int>( 2147483647u ) );
    EXPECT_EQ( 255, Narrow<unsigned char>( 255ul ) );
    EXPECT_THROW( Narrow<unsigned char>( 256ul ), LostByteFromUnsignedLong );
    EXPECT_THROW( Narrow<unsigned>( 1ul << 32 ), LostUnsignedFromUnsignedLong );
    EXPECT_THROW( Narrow<unsigned>( -5 ), LostNegativeInt );
    EXPECT_EQ( 5ul, Exact<unsigned long>( 5 ) );
    EXPECT_EQ( -7L, Narrow<long>( -7 ) );
}

TEST( NumericConversionTest, NearbySaturatesAndRejectsNaN ) {
    struct {
        double value;
        unsigned expected;
    } const unsignedCases[] = {
        { -0.5, 0u },
        { 0.9, 0u },
        { 4294967295.9, 4294967295u },
        { 4294967296.0, 4294967295u },
        { INFINITY, 4294967295u },
        { -INFINITY, 0u },
    };
    for ( auto const& c : unsignedCases ) {
        SCOPED_TRACE( c.value );
        EXPECT_EQ( c.expected, Nearby<unsigned>( c.value ) );
    }
    EXPECT_EQ( 9223372036854775807L, Nearby<long>( std::ldexp( 1.0, 63 ) ) );
    EXPECT_EQ( std::numeric_limits<long>::min(), Nearby<long>( -std::ldexp( 1.0, 63 ) ) );
    EXPECT_EQ( -3L, Nearby<long>( -3.7 ) );
    EXPECT_THROW( Nearby<unsigned>( NAN ), LostNaN );
}

TEST( PotentialTest, AbsentOrdersFirstAndEqualsOnlyAbsent ) {
    Potential<unsigned> none;
    Potential<unsigned> zero( 0u );
    EXPECT_EQ( none, Potential<unsigned>() );
    EXPECT_NE( none, zero );
    EXPECT_TRUE( none < zero );
    EXPECT_FALSE( zero < none );
    EXPECT_FALSE( none < none );
    std::set<Potential<unsigned>> set = { Potential<unsigned>( 3u ), none, zero, none };
    EXPECT_EQ( 3u, set.size() );
    EXPECT_FALSE( set.begin()->Exists() );

    Potential<double> nan( NAN );
    EXPECT_NE( nan, nan );

    Potential<std::string> text( std::string( "x" ) );
    text = Potential<std::string>();
    EXPECT_FALSE( text.Exists() );
}

TEST( PotentialTest, GetOnAbsentFailsItsCheck ) {
    CapturedLog log;
    Potential<int> none;
    EXPECT_ASSERTION_FAILURE( none.Get(), "exists" );
}

}  // namespace
