// SortedVectorTest.cpp - semisorted vectors: the sorted prefix, lookups and sorting in place.

#include "Foundation/SortedVector.h"

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using Ids = SortedVector<std::uint32_t>;

std::vector<std::uint32_t> Elements( Ids const& ids ) {
    return ids.items();
}

Ids Appended( std::vector<std::uint32_t> const& values ) {
    Ids ids;
    for ( std::uint32_t v : values ) {
        ids.push_back( v );
    }
    return ids;
}

TEST( SortedVectorTest, AppendingExtendsTheSortedPrefixWhileInOrder ) {
    struct Case {
        std::vector<std::uint32_t> appended;
        std::size_t sortedCount;
    } const cases[] = {
        { {}, 0 },
        { { 5 }, 1 },
        { { 5, 6, 7, 9, 10 }, 5 },
        { { 9, 4 }, 1 },
        // Equal neighbours are in order: duplicates may sit in the sorted part.
        { { 3, 3, 4 }, 3 },
        // A later in-order element does not join once the tail has begun.
        { { 1, 5, 2, 6 }, 2 },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.appended ) );
        Ids const ids = Appended( c.appended );
        EXPECT_EQ( c.sortedCount, ids.sorted_count() );
        EXPECT_EQ( c.appended, Elements( ids ) );
    }
}

TEST( SortedVectorTest, FindsInTheSortedPartAndTheTail ) {
    Ids const ids = Appended( { 2, 4, 8, 16, 3, 1, 9 } );
    ASSERT_EQ( 4u, ids.sorted_count() );
    for ( std::uint32_t present : { 2u, 4u, 8u, 16u, 3u, 1u, 9u } ) {
        SCOPED_TRACE( present );
        auto found = ids.find( present );
        ASSERT_NE( ids.end(), found );
        EXPECT_EQ( present, *found );
    }
    for ( std::uint32_t absent : { 0u, 5u, 17u } ) {
        EXPECT_EQ( ids.end(), ids.find( absent ) ) << absent;
    }
    EXPECT_EQ( Ids().end(), Ids().find( 1 ) );
}

TEST( SortedVectorTest, FindFirstReturnsTheFirstEquivalentElement ) {
    // Ordered by the first member only, as hashed containers are.
    std::vector<std::pair<int, char>> const items{ { 1, 'a' }, { 2, 'b' }, { 2, 'c' }, { 3, 'd' },
                                                   { 0, 'e' }, { 5, 'f' }, { 5, 'g' } };
    auto const byFirst = []( auto const& a, auto const& b ) { return a.first < b.first; };
    auto const sortedEnd = items.begin() + 4;
    auto find = [&]( int key ) {
        return SemisortedAlgorithms::find_first( std::pair<int, char>( key, '?' ), items.begin(),
                                                 sortedEnd, items.end(), byFirst );
    };
    EXPECT_EQ( 'b', find( 2 )->second );
    EXPECT_EQ( 'e', find( 0 )->second );
    EXPECT_EQ( 'f', find( 5 )->second );
    EXPECT_EQ( items.end(), find( 4 ) );
    // An empty sorted part is a plain linear search.
    EXPECT_EQ( 'a', SemisortedAlgorithms::find_first( std::pair<int, char>( 1, '?' ), items.begin(),
                                                      items.begin(), items.end(), byFirst )
                        ->second );
}

TEST( SortedVectorTest, SortUniqueMergesTheTailAndDropsDuplicates ) {
    struct Case {
        std::vector<std::uint32_t> appended;
        std::vector<std::uint32_t> sorted;
    } const cases[] = {
        { {}, {} },
        { { 7 }, { 7 } },
        { { 2, 4, 6, 5, 1, 4, 6, 6 }, { 1, 2, 4, 5, 6 } },
        { { 3, 3, 3 }, { 3 } },
        { { 9, 8, 7 }, { 7, 8, 9 } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.appended ) );
        Ids ids = Appended( c.appended );
        ids.sort_unique();
        EXPECT_EQ( c.sorted, Elements( ids ) );
        EXPECT_EQ( c.sorted.size(), ids.sorted_count() );
    }
}

TEST( SortedVectorTest, SortUniqueKeepsTheFirstOfEquivalentElements ) {
    // Stable: of equivalent elements the sorted part's comes first, then the tail's in arrival
    // order.
    using Tagged = std::pair<int, char>;
    auto const byFirst = []( Tagged const& a, Tagged const& b ) { return a.first < b.first; };
    SortedVector<Tagged, decltype( byFirst )> tagged( byFirst );
    for ( Tagged t : { Tagged{ 1, 'a' }, Tagged{ 4, 'b' }, Tagged{ 2, 'c' }, Tagged{ 4, 'd' },
                       Tagged{ 2, 'e' } } ) {
        tagged.push_back( t );
    }
    tagged.sort_unique();
    EXPECT_EQ( ( std::vector<Tagged>{ { 1, 'a' }, { 2, 'c' }, { 4, 'b' } } ), tagged.items() );
}

TEST( SortedVectorTest, UniqueAppendingNeverStoresAnEquivalentTwice ) {
    Ids ids;
    for ( std::uint32_t v : { 5u, 5u, 6u, 1u, 1u, 6u, 7u } ) {
        ids.push_back_unique( v );
    }
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 5, 6, 1, 7 } ), Elements( ids ) );
    EXPECT_EQ( 2u, ids.sorted_count() );
}

TEST( SortedVectorTest, SortedInsertionKeepsEverythingSortedUntilATailExists ) {
    Ids ids;
    for ( std::uint32_t v : { 5u, 9u, 7u, 7u, 1u } ) {
        ids.insert_sorted( v );
    }
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 5, 7, 7, 9 } ), Elements( ids ) );
    EXPECT_EQ( 5u, ids.sorted_count() );
    // Once an element sits in the tail, insertion appends.
    ids.push_back( 3 );
    ids.insert_sorted( 2 );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, 5, 7, 7, 9, 3, 2 } ), Elements( ids ) );
    EXPECT_TRUE( ids.contains( 2 ) );
}

TEST( SortedVectorTest, AssignedElementsKeepTheirAscendingPrefix ) {
    Ids ids( std::vector<std::uint32_t>{ 4, 6, 6, 2, 9 } );
    EXPECT_EQ( 3u, ids.sorted_count() );
    ids.assign( {} );
    EXPECT_EQ( 0u, ids.sorted_count() );
    SortedVector<std::string, std::greater<>> descending(
        std::vector<std::string>{ "c", "b", "d" } );
    EXPECT_EQ( 2u, descending.sorted_count() );
    EXPECT_TRUE( descending.contains( "d" ) );
}

}  // namespace
