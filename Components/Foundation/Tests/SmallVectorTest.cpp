// SmallVectorTest.cpp - fixed-capacity vectors: capacity checks, copies, swap and order.

#include "Foundation/SmallVector.h"

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

template <typename T, std::size_t N>
std::vector<T> Elements( SmallVector<T, N> const& vector ) {
    return std::vector<T>( vector.begin(), vector.end() );
}

TEST( SmallVectorTest, CountIsAsWideAsTheElementAlignment ) {
    static_assert( sizeof( SmallVector<char, 20> ) == 21 );
    static_assert( sizeof( SmallVector<unsigned char, 141> ) == 142 );
    static_assert( sizeof( SmallVector<unsigned int, 4> ) == 20 );
    static_assert( sizeof( SmallVector<void*, 6> ) == 56 );
    // A count that N would overflow is widened.
    static_assert( sizeof( SmallVector<char, 300> ) == 302 );
    EXPECT_EQ( 141u, ( SmallVector<unsigned char, 141>::max_size() ) );
}

TEST( SmallVectorTest, AppendingFillsUpToCapacityAndNoFurther ) {
    CapturedLog log;
    SmallVector<int, 3> vector;
    EXPECT_TRUE( vector.empty() );
    vector.push_back( 1 );
    vector.push_back( 2 );
    EXPECT_FALSE( vector.full() );
    vector.push_back( 3 );
    EXPECT_TRUE( vector.full() );
    EXPECT_ASSERTION_FAILURE( vector.push_back( 4 ), "!full()" );
    EXPECT_EQ( ( std::vector<int>{ 1, 2, 3 } ), Elements( vector ) );
    // The failure is logged at level 0 with the check's own text.
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( 0u, log.Statements()[0].level );
    EXPECT_NE( std::string::npos, log.AllText().find( ": error: assertion '!full()' failed" ) );
}

TEST( SmallVectorTest, FailedChecksQuoteTheirSourceLines ) {
    CapturedLog log;
    SmallVector<int, 2> vector;
    vector.resize( 2 );
    try {
        vector.push_back( 0 );
        FAIL();
    } catch ( Assertions::AssertionFailure const& failure ) {
        EXPECT_STREQ( "Line 119: error: assertion '!full()' failed", failure.what() );
    }
    try {
        vector.resize( 3 );
        FAIL();
    } catch ( Assertions::AssertionFailure const& failure ) {
        EXPECT_STREQ( "Line 57: error: assertion 's <= capacity' failed", failure.what() );
    }
}

TEST( SmallVectorTest, CountAndValueConstructionAppendsEachCopy ) {
    CapturedLog log;
    SmallVector<std::string, 4> three( 3, "x" );
    EXPECT_EQ( ( std::vector<std::string>{ "x", "x", "x" } ), Elements( three ) );
    // The fifth copy fails the append's check.
    EXPECT_ASSERTION_FAILURE( ( SmallVector<std::string, 4>( 5, "x" ) ), "!full()" );
}

TEST( SmallVectorTest, ResizeKeepsWhatTheSlotsHold ) {
    CapturedLog log;
    SmallVector<int, 4> vector;
    EXPECT_EQ( ( std::vector<int>{ 0, 0, 0, 0 } ),
               ( std::vector<int>( vector.data(), vector.data() + 4 ) ) );
    vector.push_back( 7 );
    vector.push_back( 8 );
    vector.resize( 1 );
    vector.resize( 4 );
    EXPECT_EQ( ( std::vector<int>{ 7, 8, 0, 0 } ), Elements( vector ) );
    EXPECT_ASSERTION_FAILURE( vector.resize( 5 ), "s <= capacity" );
    EXPECT_EQ( 4u, vector.size() );
}

TEST( SmallVectorTest, CopiesAndSwapsCarryCountAndSlots ) {
    SmallVector<int, 6> two;
    two.push_back( 1 );
    two.push_back( 2 );
    SmallVector<int, 6> copy( two );
    EXPECT_EQ( ( std::vector<int>{ 1, 2 } ), Elements( copy ) );

    SmallVector<int, 6> other( 4, 9 );
    other.resize( 1 );  // slots 1 to 3 still hold 9
    copy.swap( other );
    EXPECT_EQ( ( std::vector<int>{ 9 } ), Elements( copy ) );
    EXPECT_EQ( ( std::vector<int>{ 1, 2 } ), Elements( other ) );
    copy.resize( 4 );
    EXPECT_EQ( ( std::vector<int>{ 9, 9, 9, 9 } ), Elements( copy ) );

    copy = two;
    EXPECT_EQ( ( std::vector<int>{ 1, 2 } ), Elements( copy ) );
    Range<int const*> range = AllAsArray( static_cast<SmallVector<int, 6> const&>( copy ) );
    EXPECT_EQ( 2u, range.size() );
    EXPECT_EQ( copy.data(), range.begin() );
}

TEST( SmallVectorTest, OrdersLexicographicallyWithPrefixesFirst ) {
    struct Case {
        std::vector<int> left;
        std::vector<int> right;
        bool less;
    };

    Case const cases[] = {
        { { 1, 2 }, { 1, 2, 0 }, true },
        { { 1, 2, 0 }, { 1, 2 }, false },
        { { 1, 2 }, { 1, 3 }, true },
        { { 1, 3 }, { 1, 2, 9 }, false },
        { { 1, 2 }, { 1, 2 }, false },
        { {}, { 0 }, true },
        { {}, {}, false },
    };
    auto make = []( std::vector<int> const& elements ) {
        SmallVector<int, 6> vector;
        for ( int e : elements ) {
            vector.push_back( e );
        }
        return vector;
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.left ) + " < " +
                      ::testing::PrintToString( c.right ) );
        EXPECT_EQ( c.less, make( c.left ) < make( c.right ) );
    }
    // As a map key: stale slots beyond the count play no part.
    SmallVector<int, 6> stale( 3, 5 );
    stale.resize( 1 );
    std::map<SmallVector<int, 6>, int> map;
    map[make( { 5 } )] = 1;
    EXPECT_EQ( 1u, map.count( stale ) );
}

}  // namespace
