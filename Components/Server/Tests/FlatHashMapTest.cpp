// FlatHashMapTest.cpp - the open-addressing key map: re-pointing, erasing inside probe chains that
// wrap past the table's end, copies, growth, and a randomised run against std::unordered_map.

#include "Server/Strings/FlatHashMap.h"

#include <cstdint>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Assertions.h"

namespace {

using Map = FlatHashMap<int>;

// Distinct values to point at; the map only compares the pointers.
int g_values[64];

int* Value( std::size_t i ) {
    return &g_values[i];
}

std::map<std::uint32_t, int*> Contents( Map const& map ) {
    std::map<std::uint32_t, int*> contents;
    for ( auto const& entry : map ) {
        EXPECT_TRUE( contents.emplace( entry.key, entry.value ).second ) << entry.key;
    }
    return contents;
}

// Keys from first up, none used twice, whose probes start at the given slots of the map's table.
std::vector<std::uint32_t> KeysWithHomes( Map const& map,
                                          std::vector<std::size_t> const& homes,
                                          std::uint32_t first = 1 ) {
    std::vector<std::uint32_t> keys;
    std::uint32_t candidate = first;
    for ( std::size_t const home : homes ) {
        while ( map.HomeForTesting( candidate ) != home ) {
            ++candidate;
        }
        keys.push_back( candidate++ );
    }
    return keys;
}

TEST( FlatHashMapTest, InsertRepointFindAndEraseWithKeyZero ) {
    Map map;
    EXPECT_EQ( nullptr, map.Find( 0 ) );
    EXPECT_EQ( nullptr, map.Erase( 0 ) );
    EXPECT_EQ( 0u, map.Capacity() );

    EXPECT_EQ( nullptr, map.InsertOrAssign( 0, Value( 0 ) ) );
    EXPECT_EQ( nullptr, map.InsertOrAssign( 0xFFFFFFFF, Value( 1 ) ) );
    EXPECT_EQ( nullptr, map.InsertOrAssign( 7, Value( 2 ) ) );
    EXPECT_EQ( 3u, map.Size() );
    EXPECT_EQ( Value( 0 ), map.Find( 0 ) );
    EXPECT_EQ( Value( 1 ), map.Find( 0xFFFFFFFF ) );
    EXPECT_EQ( nullptr, map.Find( 1 ) );

    // Re-pointing hands back the old value and keeps the count.
    EXPECT_EQ( Value( 0 ), map.InsertOrAssign( 0, Value( 3 ) ) );
    EXPECT_EQ( 3u, map.Size() );
    EXPECT_EQ( Value( 3 ), map.Find( 0 ) );

    EXPECT_EQ( Value( 3 ), map.Erase( 0 ) );
    EXPECT_EQ( nullptr, map.Erase( 0 ) );
    EXPECT_EQ( nullptr, map.Find( 0 ) );
    EXPECT_EQ( 2u, map.Size() );
    EXPECT_EQ( ( std::map<std::uint32_t, int*>{ { 7, Value( 2 ) }, { 0xFFFFFFFF, Value( 1 ) } } ),
               Contents( map ) );

    // A null value would read as a free slot.
    Assertions::SilenceAssertionFailure( true );
    EXPECT_THROW( map.InsertOrAssign( 5, nullptr ), Assertions::AssertionFailure );
    Assertions::SilenceAssertionFailure( false );
    EXPECT_EQ( 2u, map.Size() );
}

TEST( FlatHashMapTest, EraseInsideChainsThatWrapAroundTheEnd ) {
    // Every chain runs past slot 7 into slot 0: more keys start at 6 or 7 than those two hold.
    struct {
        std::vector<std::size_t> homes;  // of the keys in insertion order, in a table of 8
        std::size_t erased;              // index of the key erased
    } const cases[] = {
        { { 7, 7, 7 }, 0 },        // both followers shift back across the end
        { { 7, 7, 7 }, 1 },
        { { 7, 7, 7 }, 2 },        // the chain's last entry: nothing moves
        { { 6, 7, 6 }, 0 },        // the entry at its home stays, the one past the end moves
        { { 7, 0, 7 }, 0 },        // the entry at slot 0 is at its home and stays
        { { 7, 7, 0 }, 1 },        // the gap at slot 0 takes the entry whose home it is
        { { 6, 6, 7, 7, 0 }, 1 },  // a chain of five from slot 6 to slot 2
        { { 6, 6, 7, 7, 0 }, 2 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( ::testing::PrintToString( c.homes ) + " erasing " + std::to_string( c.erased ) );
        Map map;
        map.Reserve( 5 );
        ASSERT_EQ( 8u, map.Capacity() );
        std::vector<std::uint32_t> const keys = KeysWithHomes( map, c.homes );
        for ( std::size_t i = 0; i < keys.size(); ++i ) {
            map.InsertOrAssign( keys[i], Value( i ) );
        }
        ASSERT_EQ( 8u, map.Capacity() );

        EXPECT_EQ( Value( c.erased ), map.Erase( keys[c.erased] ) );
        EXPECT_EQ( keys.size() - 1, map.Size() );
        EXPECT_EQ( nullptr, map.Find( keys[c.erased] ) );
        for ( std::size_t i = 0; i < keys.size(); ++i ) {
            if ( i != c.erased ) {
                EXPECT_EQ( Value( i ), map.Find( keys[i] ) ) << keys[i];
            }
        }
        // An absent key whose probe runs through the chain.
        std::uint32_t const stranger = KeysWithHomes( map, { 7 }, 1000000 )[0];
        EXPECT_EQ( nullptr, map.Erase( stranger ) );
        EXPECT_EQ( nullptr, map.Find( stranger ) );
        EXPECT_EQ( keys.size() - 1, map.Size() );

        EXPECT_EQ( nullptr, map.InsertOrAssign( keys[c.erased], Value( 10 ) ) );
        EXPECT_EQ( Value( 10 ), map.Find( keys[c.erased] ) );
        EXPECT_EQ( keys.size(), Contents( map ).size() );
    }
}

TEST( FlatHashMapTest, CopiesAndSwapsAreIndependent ) {
    Map original;
    for ( std::uint32_t key = 0; key < 20; ++key ) {
        original.InsertOrAssign( key, Value( key ) );
    }
    auto const before = Contents( original );

    Map copy( original );
    copy.InsertOrAssign( 3, Value( 40 ) );
    copy.Erase( 4 );
    for ( std::uint32_t key = 100; key < 140; ++key ) {
        copy.InsertOrAssign( key, Value( 41 ) );  // grows the copy's table
    }
    EXPECT_EQ( before, Contents( original ) );
    EXPECT_EQ( Value( 3 ), original.Find( 3 ) );
    EXPECT_EQ( Value( 40 ), copy.Find( 3 ) );
    EXPECT_EQ( nullptr, copy.Find( 4 ) );

    Map assigned;
    assigned.InsertOrAssign( 999, Value( 42 ) );
    assigned = original;
    original.Clear();
    EXPECT_EQ( before, Contents( assigned ) );
    EXPECT_EQ( nullptr, assigned.Find( 999 ) );
    EXPECT_TRUE( original.Empty() );
    EXPECT_EQ( nullptr, original.Find( 3 ) );

    assigned.Swap( copy );
    EXPECT_EQ( before, Contents( copy ) );
    EXPECT_EQ( Value( 40 ), assigned.Find( 3 ) );
    EXPECT_EQ( 59u, assigned.Size() );
}

TEST( FlatHashMapTest, GrowsByPowersOfTwoAtMostSeventyPercentFull ) {
    Map map;
    std::size_t grown = 0;
    for ( std::uint32_t key = 0; key < 5000; ++key ) {
        std::size_t const capacity = map.Capacity();
        map.InsertOrAssign( key * 16, Value( key % 64 ) );  // low bits alike, as in test hashes
        grown += map.Capacity() != capacity ? 1 : 0;
        ASSERT_EQ( 0u, map.Capacity() & ( map.Capacity() - 1 ) );
        ASSERT_LE( map.Size() * 10, map.Capacity() * 7 );
    }
    EXPECT_EQ( 11u, grown );  // 8 to 8192
    for ( std::uint32_t key = 0; key < 5000; ++key ) {
        ASSERT_EQ( Value( key % 64 ), map.Find( key * 16 ) ) << key;
    }
    EXPECT_EQ( nullptr, map.Find( 5 ) );

    Map reserved;
    reserved.Reserve( 5000 );
    std::size_t const capacity = reserved.Capacity();
    for ( std::uint32_t key = 0; key < 5000; ++key ) {
        reserved.InsertOrAssign( key, Value( 0 ) );
    }
    EXPECT_EQ( capacity, reserved.Capacity() );
    reserved.Reserve( 10 );
    EXPECT_EQ( capacity, reserved.Capacity() );
}

TEST( FlatHashMapTest, RandomOperationsMatchUnorderedMap ) {
    std::mt19937 random( 20261218 );
    Map map;
    std::unordered_map<std::uint32_t, int*> expected;
    for ( int op = 0; op < 20000; ++op ) {
        // Few distinct keys, so erases and re-points hit, with now and then a key anywhere.
        std::uint32_t const key = random() % 8 == 0 ? static_cast<std::uint32_t>( random() )
                                                    : static_cast<std::uint32_t>( random() % 300 );
        int* const value = Value( random() % 64 );
        switch ( random() % 3 ) {
        case 0:
        case 1: {
            auto const found = expected.find( key );
            int* const previous = found == expected.end() ? nullptr : found->second;
            ASSERT_EQ( previous, map.InsertOrAssign( key, value ) ) << op;
            expected[key] = value;
            break;
        }
        default: {
            auto const found = expected.find( key );
            int* const previous = found == expected.end() ? nullptr : found->second;
            ASSERT_EQ( previous, map.Erase( key ) ) << op;
            expected.erase( key );
            break;
        }
        }
        ASSERT_EQ( expected.size(), map.Size() ) << op;
        if ( op % 1000 == 999 ) {
            std::map<std::uint32_t, int*> const want( expected.begin(), expected.end() );
            ASSERT_EQ( want, Contents( map ) ) << op;
            for ( std::uint32_t probe = 0; probe < 300; ++probe ) {
                auto const found = expected.find( probe );
                ASSERT_EQ( found == expected.end() ? nullptr : found->second, map.Find( probe ) );
            }
        }
    }
}

}  // namespace
