// TimeLineStreamTest.cpp - time lines and intervals in versioned text streams.

#include <sstream>

#include <gtest/gtest.h>

#include "Foundation/Tests/StringStreams.h"
#include "Runtime/TimeLine.h"

namespace {

using I = Interval<AbsoluteTime>;

// 2017-05-25T00:00:00.
AbsoluteTime const MAY_25 = StartOfGregorianYear( 2017 ) + TimeDifference( 144 * 86400.0 );

TEST( TimeLineStreamTest, WritesOneLineWithWholeSeconds ) {
    TimeLine const hour( I{ MAY_25, MAY_25 + TimeDifference( 3600 ) } );
    EXPECT_EQ( std::string( 19, ' ' ) + "1 { ( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ) } ",
               VersionedText( hour ) );
    EXPECT_EQ( std::string( 19, ' ' ) + "0 { } ", VersionedText( TimeLine() ) );
}

TEST( TimeLineStreamTest, RoundTripsThroughAVersionedStreamLosingFractions ) {
    TimeLine line;
    line.intervals = {
        I{ MAY_25 + TimeDifference( 0.75 ), MAY_25 + TimeDifference( 10.5 ) },
        I{ MAY_25 + TimeDifference( 20 ), MAY_25 + TimeDifference( 20 ) },
        I{ MAY_25 + TimeDifference( 86400 * 400.0 ), MAY_25 + TimeDifference( 86400 * 800.0 ) } };
    std::stringstream file;
    {
        OutStreamToOStream out( file, LatestStreamVersion() );
        out << line;
        out.WriteTrailingVersionLine();
    }
    InStreamFromIStream in( file );
    TimeLine read;
    in >> read;
    in.ReadTrailingVersionLine();
    TimeLine expected;
    expected.intervals = { I{ MAY_25, MAY_25 + TimeDifference( 10 ) }, line.intervals[1],
                           line.intervals[2] };
    EXPECT_EQ( expected, read );
}

// Intervals are added with |=, so a stream that lists touching or unsorted intervals still gives
// a normal line.
TEST( TimeLineStreamTest, ReadingMergesWhatTheStreamSplits ) {
    StringInStream in(
        "3 { ( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ) ( 2017-05-25T01:00:00 ... "
        "2017-05-25T02:00:00 ) ( 2017-05-24T00:00:00 ... 2017-05-24T00:00:00 ) } " );
    TimeLine read;
    in >> read;
    TimeLine expected;
    expected.intervals = { I{ MAY_25 - TimeDifference( 86400 ), MAY_25 - TimeDifference( 86400 ) },
                           I{ MAY_25, MAY_25 + TimeDifference( 7200 ) } };
    EXPECT_EQ( expected, read );
}

TEST( TimeLineStreamTest, AFailedReadLeavesTheTargetUnchanged ) {
    char const* const damaged[] = {
        // The count promises two intervals; the second "(" is missing.
        "2 { ( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ) } ",
        "1 { ( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ) ",
        "1 { ( 2017-05-25T00:00:00 .. 2017-05-25T01:00:00 ) } ",
        "18446744073709551615 { } ",
        "1 ( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ) } ",
    };
    for ( char const* text : damaged ) {
        SCOPED_TRACE( text );
        TimeLine line( I{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) } );
        StringInStream in( text );
        EXPECT_THROW( in >> line, InStream::ReadFailed );
        EXPECT_EQ( TimeLine( I{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) } ), line );
    }
    // A malformed time fails in the time reader, with the same guarantee.
    TimeLine line( I{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) } );
    StringInStream in( "1 { ( 2017-05-25T00:00:00 ... 2017-13-25T01:00:00 ) } " );
    EXPECT_ANY_THROW( in >> line );
    EXPECT_EQ( TimeLine( I{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) } ), line );
}

TEST( TimeLineStreamTest, IntervalReaderStoresOnlyAWholeInterval ) {
    I interval{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) };
    StringInStream good( "( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ) " );
    good >> interval;
    EXPECT_EQ( ( I{ MAY_25, MAY_25 + TimeDifference( 3600 ) } ), interval );

    I unchanged{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) };
    StringInStream bad( "( 2017-05-25T00:00:00 ... 2017-05-25T01:00:00 ] " );
    EXPECT_THROW( bad >> unchanged, InStream::ReadFailed );
    EXPECT_EQ( ( I{ AbsoluteTime( 7 ), AbsoluteTime( 8 ) } ), unchanged );
}

// Complements reach to the infinities, which the time fields carry.
TEST( TimeLineStreamTest, InfiniteBoundsRoundTrip ) {
    TimeLine const line = ~TimeLine( I{ MAY_25, MAY_25 + TimeDifference( 60 ) } );
    std::string const text = VersionedText( line );
    SCOPED_TRACE( text );
    StringInStream in( text );
    TimeLine read;
    in >> read;
    EXPECT_EQ( line, read );
}

}  // namespace
