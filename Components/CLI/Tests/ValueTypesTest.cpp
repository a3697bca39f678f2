// ValueTypesTest.cpp - the value-type records: one per type, void's made before main, others on
// first use from any thread.

#include "CLI/ValueTypes.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

struct NobodyRegistersThis {
    int value = 0;

    friend bool operator==( NobodyRegistersThis const&, NobodyRegistersThis const& ) = default;

    friend bool operator<( NobodyRegistersThis const& a, NobodyRegistersThis const& b ) {
        return a.value < b.value;
    }
};

TEST( ValueTypesTest, VoidsRecordIsMadeBeforeMainAndOnlyOnce ) {
    // Nothing in this test has asked for it yet, and still it exists.
    unsigned const made = g_valueTypeRecordsMade.load();
    EXPECT_GE( made, 1u );
    EXPECT_FALSE( g_voidValueTypeAtStartup ) << "the flag holds false once its call ran";
    SpecificValueType<void> const& first = StaticSpecificValueType<void>();
    EXPECT_EQ( made, g_valueTypeRecordsMade.load() );
    EXPECT_EQ( &first, &StaticSpecificValueType<void>() );
    EXPECT_EQ( typeid( void ), first.Type() );
    EXPECT_TRUE( first.Equal( nullptr, nullptr ) );
    EXPECT_FALSE( first.Less( nullptr, nullptr ) );
}

TEST( ValueTypesTest, OtherTypesAreMadeOnFirstUseOnceFromAnyThread ) {
    unsigned const before = g_valueTypeRecordsMade.load();
    std::vector<ValueTypeRecord const*> seen( 8 );
    std::vector<std::thread> threads;
    for ( std::size_t i = 0; i < seen.size(); ++i ) {
        threads.emplace_back(
            [&seen, i] { seen[i] = &StaticSpecificValueType<NobodyRegistersThis>(); } );
    }
    for ( std::thread& thread : threads ) {
        thread.join();
    }
    EXPECT_EQ( before + 1, g_valueTypeRecordsMade.load() );
    for ( ValueTypeRecord const* record : seen ) {
        EXPECT_EQ( seen.front(), record );
    }
    ValueTypeRecord const& record = *seen.front();
    EXPECT_EQ( typeid( NobodyRegistersThis ), record.Type() );

    // The untyped operations act on values of the type.
    NobodyRegistersThis const one{ 1 };
    NobodyRegistersThis const two{ 2 };
    void* copy = record.Copy( &two );
    EXPECT_TRUE( record.Equal( copy, &two ) );
    EXPECT_TRUE( record.Less( &one, copy ) );
    EXPECT_FALSE( record.Less( copy, &one ) );
    record.Delete( copy );
}

}  // namespace
