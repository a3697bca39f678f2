// SOAPUtilitiesTest.cpp - database date-times and the age buckets of answer times.

#include <gtest/gtest.h>

#include <limits>

#include "SOAP/Commands/SOAPUtilities.h"
#include "SQLAccess/SAException.h"

TEST( SOAPUtilitiesTest, MakeSADateTimeCutsToWholeSecondsInUTC ) {
    // 2024-02-29 12:34:56.75 UTC, and 1.25 s before 2001: whole seconds of the Unix time.
    EXPECT_EQ( MakeSADateTime( AbsoluteTime( 1709210096.75 - 978307200.0 ) ),
               SADateTime( 2024, 2, 29, 12, 34, 56 ) );
    EXPECT_EQ( MakeSADateTime( AbsoluteTime( -1.25 ) ), SADateTime( 2000, 12, 31, 23, 59, 58 ) );
    EXPECT_THROW( MakeSADateTime( AbsoluteTime( 1e300 ) ), SAException );
}

TEST( SOAPUtilitiesTest, NormalizeAgePicksTheFirstBucketNotBelowTheAge ) {
    std::vector<unsigned> const none;
    std::vector<unsigned> const two = { 60, 300 };
    std::vector<unsigned> const off = { 4294967295u };
    struct {
        std::vector<unsigned> const& buckets;
        unsigned age;
        unsigned bucket;
    } const cases[] = {
        { none, 0, 600 },          { none, 600, 600 },       { none, 601, 3600 },
        { none, 86401, 604800 },   { none, 604800, 604800 }, { none, 604801, 604801 },
        { two, 60, 60 },           { two, 61, 300 },         { two, 301, 301 },
        { off, 123456, 123456 },   { off, 4294967295u, 4294967295u },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.buckets.size() << " buckets, age " << c.age );
        EXPECT_EQ( NormalizeAge( c.age, c.buckets ), c.bucket );
    }
}

TEST( SOAPUtilitiesTest, NormalizeAnswerTimeTakesTheBucketFromNow ) {
    AbsoluteTime const now( 1000000 );
    std::vector<unsigned> const two = { 60, 300 };
    EXPECT_EQ( NormalizeAnswerTime( AbsoluteTime( 1000000 - 60.9 ), now, two ).Seconds(), 1000000 - 60 );
    EXPECT_EQ( NormalizeAnswerTime( AbsoluteTime( 1000000 - 61 ), now, two ).Seconds(), 1000000 - 300 );
    EXPECT_EQ( NormalizeAnswerTime( AbsoluteTime( 1000000 - 5000 ), now, {} ).Seconds(), 1000000 - 86400 );
    // From the future, or without a time: age 0.
    EXPECT_EQ( NormalizeAnswerTime( AbsoluteTime( 1000100 ), now, two ).Seconds(), 1000000 - 60 );
    EXPECT_EQ( NormalizeAnswerTime( AbsoluteTime( std::numeric_limits<double>::quiet_NaN() ), now, two ).Seconds(),
               1000000 - 60 );
}
