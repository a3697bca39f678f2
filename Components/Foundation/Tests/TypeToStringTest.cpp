// TypeToStringTest.cpp - lexical texts of values and the fallback of failed conversions.

#include "Foundation/TypeToString.h"

#include <limits>

#include <gtest/gtest.h>

#include "Runtime/AbsoluteTime.h"

TEST( TypeToString, NumbersAndTimes ) {
    EXPECT_EQ( "0", TypeToString( 0u, "x" ) );
    EXPECT_EQ( "4294967295", TypeToString( 4294967295u, "x" ) );
    EXPECT_EQ( "18446744073709551615", TypeToString( 18446744073709551615ul, "x" ) );
    EXPECT_EQ( "0.5", TypeToString( 0.5, "x" ) );
    // The stream form drops the fraction of a second.
    EXPECT_EQ( "2001-01-01 00:00:01 +0000", TypeToString( AbsoluteTime( 1.75 ), "x" ) );
}

TEST( TypeToString, AFailedConversionGivesTheFallback ) {
    // No calendar time exists for this instant, so its stream operator throws.
    AbsoluteTime const beyond( std::numeric_limits<double>::max() );
    EXPECT_EQ( "fallback", TypeToString( beyond, "fallback" ) );
    EXPECT_EQ( "", TypeToString( beyond, std::string() ) );
}
