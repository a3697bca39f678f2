// InlineVectorTest.cpp - vectors that keep their first elements in place: growth onto the heap,
// copies and moves from either storage, and comparison with std::vector.

#include "Messages/InlineVector.h"

#include <numeric>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Words = InlineVector<std::uint32_t, 4>;

Words Counting( std::size_t n ) {
    Words words;
    for ( std::size_t i = 0; i < n; ++i ) {
        words.push_back( std::uint32_t( i ) );
    }
    return words;
}

std::vector<std::uint32_t> CountingVector( std::size_t n ) {
    std::vector<std::uint32_t> values( n );
    std::iota( values.begin(), values.end(), 0u );
    return values;
}

TEST( InlineVectorTest, CopiesAndMovesKeepTheElementsInPlaceOrOnTheHeap ) {
    // 4 fills the room in place; 9 has moved to the heap.
    for ( std::size_t n : { 0, 4, 9 } ) {
        SCOPED_TRACE( n );
        Words const original = Counting( n );
        EXPECT_EQ( original, CountingVector( n ) );
        EXPECT_EQ( original.capacity() > 4, n > 4 );

        Words copy( original );
        EXPECT_EQ( copy, original );
        EXPECT_NE( copy.data(), original.data() );
        Words moved( std::move( copy ) );
        EXPECT_EQ( moved, original );
        EXPECT_TRUE( copy.empty() );

        // Assignments onto a vector holding heap storage and onto one in place.
        Words onHeap = Counting( 12 );
        onHeap = moved;
        EXPECT_EQ( onHeap, original );
        Words inPlace = Counting( 1 );
        inPlace = std::move( moved );
        EXPECT_EQ( inPlace, original );
        EXPECT_TRUE( moved.empty() );
        moved.push_back( 7 );
        EXPECT_EQ( moved, ( std::vector<std::uint32_t>{ 7 } ) );
    }
}

TEST( InlineVectorTest, GrowingKeepsElementsEvenWhenAppendingOneOfItsOwn ) {
    Words words = Counting( 4 );
    // The argument lives in the storage that the growth replaces.
    words.push_back( words[2] );
    EXPECT_EQ( words, ( std::vector<std::uint32_t>{ 0, 1, 2, 3, 2 } ) );
    words.resize( 7, words.back() );
    EXPECT_EQ( words, ( std::vector<std::uint32_t>{ 0, 1, 2, 3, 2, 2, 2 } ) );
    words.assign( 2, 9 );
    EXPECT_EQ( words, ( std::vector<std::uint32_t>{ 9, 9 } ) );
    words = { 1, 2, 3, 4, 5, 6 };
    words.pop_back();
    EXPECT_EQ( words, ( std::vector<std::uint32_t>{ 1, 2, 3, 4, 5 } ) );
    EXPECT_EQ( words.at( 4 ), 5u );
    EXPECT_THROW( words.at( 5 ), std::out_of_range );
    EXPECT_NE( words, ( std::vector<std::uint32_t>{ 1, 2, 3, 4 } ) );
}

}  // namespace
