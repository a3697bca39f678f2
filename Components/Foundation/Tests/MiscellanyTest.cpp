// MiscellanyTest.cpp - the type-keyed member bag.

#include "Foundation/Miscellany.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

namespace {

struct A {};
struct B {};
struct C {};

// The three types in ascending type order, whatever the platform's order is.
std::array<std::type_info const*, 3> SortedTypes() {
    std::array<std::type_info const*, 3> types = { &typeid( A ), &typeid( B ), &typeid( C ) };
    std::sort( types.begin(), types.end(), CompareTypeInfo() );
    return types;
}

TEST( MiscellanyTest, EmptyBag ) {
    VectorMiscellany bag;
    EXPECT_EQ( nullptr, bag.Find<A>() );
    bag.Erase<A>();
    EXPECT_EQ( nullptr, bag.Find<A>() );
}

TEST( MiscellanyTest, AscendingInsertionsStaySorted ) {
    auto types = SortedTypes();
    VectorMiscellany bag;
    int members[3];
    for ( int i = 0; i < 3; ++i ) {
        bag.InsertGenericMember( *types[i], &members[i] );
    }
    EXPECT_EQ( 3u, bag.SortedCountForTesting() );
    for ( int i = 0; i < 3; ++i ) {
        EXPECT_EQ( &members[i], bag.FindGenericMember( *types[i] ) );
    }
}

TEST( MiscellanyTest, OutOfOrderInsertionsGoToTheTailAndAreFound ) {
    auto types = SortedTypes();
    VectorMiscellany bag;
    int high, low, newer;
    bag.InsertGenericMember( *types[2], &high );
    bag.InsertGenericMember( *types[0], &low );
    EXPECT_EQ( 1u, bag.SortedCountForTesting() );
    EXPECT_EQ( &high, bag.FindGenericMember( *types[2] ) );
    EXPECT_EQ( &low, bag.FindGenericMember( *types[0] ) );

    // The newest entry of a type wins, in the tail as in the prefix.
    bag.InsertGenericMember( *types[2], &newer );
    EXPECT_EQ( &newer, bag.FindGenericMember( *types[2] ) );

    // Erasing a type present in prefix and tail removes every entry of it.
    bag.EraseGenericMember( *types[2] );
    EXPECT_EQ( nullptr, bag.FindGenericMember( *types[2] ) );
    EXPECT_EQ( &low, bag.FindGenericMember( *types[0] ) );
    EXPECT_EQ( nullptr, bag.FindGenericMember( *types[1] ) );
}

TEST( MiscellanyTest, DuplicatesInThePrefixGiveTheLast ) {
    VectorMiscellany bag;
    A first, second;
    bag.Insert<A>( &first );
    bag.Insert<A>( &second );
    EXPECT_EQ( 2u, bag.SortedCountForTesting() );
    EXPECT_EQ( &second, bag.Find<A>() );
    bag.Erase<A>();
    EXPECT_EQ( nullptr, bag.Find<A>() );
    EXPECT_EQ( 0u, bag.SortedCountForTesting() );
}

}  // namespace
