// RangeTest.cpp - ranges, split ranges, subranges and owned values.

#include "Foundation/Range.h"

#include <gtest/gtest.h>

#include <cstring>

#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

TEST( RangeTest, EmptyRangesHaveNullPositions ) {
    std::vector<int> none;
    auto fromVector = AllAsArray( none );
    auto created = CreateRange<int>( 0 );
    auto copied = CopyRange( ConstOctetRange() );
    EXPECT_EQ( nullptr, fromVector.begin() );
    EXPECT_EQ( nullptr, fromVector.end() );
    EXPECT_EQ( nullptr, EmptyOctetRange().begin() );
    EXPECT_EQ( nullptr, created.Get().begin() );
    EXPECT_EQ( nullptr, copied.Get().begin() );
    EXPECT_EQ( 0u, copied.Get().size() );
}

TEST( RangeTest, AtChecksTheIndex ) {
    int values[] = { 1, 2, 3 };
    Range<int*> range( values, values + 3 );
    EXPECT_EQ( 3, range.at( 2 ) );
    try {
        range.at( 3 );
        FAIL();
    } catch ( std::out_of_range const& e ) {
        EXPECT_STREQ( "Index out of range in Range::at", e.what() );
    }
}

TEST( RangeTest, ReversedPositionsFailTheirCheck ) {
    CapturedLog log;
    int values[3];
    EXPECT_ASSERTION_FAILURE( ( Range<int*>( values + 1, values ) ), "RangeIsValid<T>()( bb, ee )" );
    EXPECT_ASSERTION_FAILURE( ( SplitRange<int*>( values + 1, values, values + 2 ) ), "RangeIsValid<T>()( bb, mm )" );
    EXPECT_ASSERTION_FAILURE( ( SplitRange<int*>( values, values + 2, values + 1 ) ), "RangeIsValid<T>()( mm, ee )" );
    EXPECT_ASSERTION_FAILURE( ( Subrange<int*>( values, values + 2, values + 1, values + 3 ) ),
                              "RangeIsValid<T>()( foreEnd, aftBegin )" );
    // A failed check is logged at level 0 before it throws.
    ASSERT_FALSE( log.Statements().empty() );
    EXPECT_EQ( 0u, log.Statements()[0].level );
}

TEST( RangeTest, AdvanceAndRetreatStayInside ) {
    CapturedLog log;
    int values[4] = {};
    SplitRange<int*> split( Range<int*>( values, values + 4 ) );
    split.Advance( 4 );
    EXPECT_TRUE( split.Aft().empty() );
    EXPECT_ASSERTION_FAILURE( split.Advance( 1 ), "d <= Aft().size()" );
    split.Retreat( 4 );
    EXPECT_EQ( 4u, split.Aft().size() );
    EXPECT_ASSERTION_FAILURE( split.Retreat( 1 ), "d <= Fore().size()" );
}

TEST( RangeTest, WritingPastTheEndFillsWhatFitsAndThrows ) {
    std::uint8_t out[3] = {};
    std::uint8_t const source[5] = { 1, 2, 3, 4, 5 };
    SplitRange<std::uint8_t*> split( OctetRange( out, out + 3 ) );
    EXPECT_THROW( split << ConstOctetRange( source, source + 5 ), OutputRangeTooSmall );
    EXPECT_EQ( 3, out[2] );
    // The caller's split is unchanged.
    EXPECT_EQ( 3u, split.Aft().size() );

    SplitRange<std::uint8_t*> full( out, out + 3, out + 3 );
    EXPECT_THROW( full << std::uint8_t( 9 ), OutputRangeTooSmall );

    auto written = OctetRange( out, out + 3 ) << std::uint8_t( 7 ) << ConstOctetRange( source, source + 2 );
    EXPECT_EQ( 3u, written.Fore().size() );
    EXPECT_EQ( 7, out[0] );
    EXPECT_EQ( 2, out[2] );
}

TEST( RangeTest, CopyReportsWhatDidNotFit ) {
    int const in[4] = { 1, 2, 3, 4 };
    int out[2];
    auto [source, target] = copy( Range<int const*>( in, in + 4 ), Range<int*>( out, out + 2 ) );
    EXPECT_EQ( 2u, source.Aft().size() );
    EXPECT_TRUE( target.Aft().empty() );

    int big[6];
    EXPECT_THROW( CopyExactly( Range<int const*>( in, in + 4 ), Range<int*>( big, big + 6 ) ), OutputRangeTooBig );
    EXPECT_THROW( CopyExactly( Range<int const*>( in, in + 4 ), Range<int*>( out, out + 2 ) ), OutputRangeTooSmall );
}

TEST( RangeTest, SearchSelectsTheFirstOccurrence ) {
    std::string text = "one two two";
    auto whole = AsOctets( text );
    auto found = Search( whole, AsOctets( std::string( "two" ) ) );
    EXPECT_EQ( 4u, found.Fore().size() );
    EXPECT_EQ( 3u, found.Selected().size() );
    EXPECT_EQ( 4u, found.Aft().size() );
    auto missing = Search( whole, AsOctets( std::string( "six" ) ) );
    EXPECT_TRUE( missing.Selected().empty() );
    EXPECT_EQ( whole.end(), missing.Selected().begin() );
    auto empty = Search( whole, EmptyOctetRange() );
    EXPECT_EQ( whole.begin(), empty.Selected().begin() );
    EXPECT_EQ( 4u, Find( whole, std::uint8_t( 't' ) ).Fore().size() );
}

struct CountingCloser {
    int* closedWith;
    int* calls;

    void operator()( int fd ) const {
        ++*calls;
        *closedWith = fd;
    }
};

}  // namespace

template <>
struct DisposerTraits<int> {
    static int Null() { return -1; }
};

namespace {

TEST( OwnedTest, MovedFromOwnerDisposesOfTheNullValue ) {
    int closedWith = 0;
    int calls = 0;
    {
        Owned<int, CountingCloser> first( 7, CountingCloser{ &closedWith, &calls } );
        Owned<int, CountingCloser> second( std::move( first ) );
        EXPECT_EQ( -1, first.Get() );
        EXPECT_EQ( 7, second.Get() );
    }
    // The moved-to owner closed 7; the moved-from one passed -1 last... in destruction order.
    EXPECT_EQ( 2, calls );
    EXPECT_EQ( -1, closedWith );
}

TEST( OwnedTest, ArraysAndObjectsAreReleased ) {
    auto array = CreateRange<char>( 16 );
    std::memset( array.Get().begin(), 'x', 16 );
    auto object = Create<std::string>( "text" );
    EXPECT_EQ( "text", *object );
    auto copy = CopyRange( Range<char const*>( array.Get().begin(), array.Get().end() ) );
    EXPECT_EQ( 16u, copy.Get().size() );
    EXPECT_NE( array.Get().begin(), copy.Get().begin() );
}

}  // namespace
