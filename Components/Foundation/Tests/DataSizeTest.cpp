// DataSizeTest.cpp - checked octet-count arithmetic.

#include "Foundation/DataSize.h"

#include <gtest/gtest.h>

namespace {

constexpr std::uint64_t MAX = UINT64_MAX;

TEST( DataSizeTest, ResultsThatWouldWrapThrowAndLeaveTheObject ) {
    EXPECT_THROW( DataSize( MAX ) + DataSize( 1 ), DataSizeOutOfRange );
    EXPECT_THROW( DataSize( 5 ) - DataSize( 6 ), DataSizeOutOfRange );
    EXPECT_THROW( DataSize( 1ull << 32 ) * ( 1ull << 32 ), DataSizeOutOfRange );
    EXPECT_THROW( 3 * DataSize( MAX / 2 ), DataSizeOutOfRange );

    DataSize size( MAX - 1 );
    EXPECT_THROW( size += DataSize( 2 ), DataSizeOutOfRange );
    EXPECT_THROW( size *= 2, DataSizeOutOfRange );
    EXPECT_EQ( MAX - 1, size.Count() );
    DataSize small( 5 );
    EXPECT_THROW( small -= DataSize( 6 ), DataSizeOutOfRange );
    EXPECT_EQ( 5u, small.Count() );
}

TEST( DataSizeTest, ResultsInRange ) {
    EXPECT_EQ( DataSize( MAX ), DataSize( MAX - 1 ) + DataSize( 1 ) );
    EXPECT_EQ( DataSize( 0 ), DataSize( 6 ) - DataSize( 6 ) );
    EXPECT_EQ( DataSize( MAX - 1 ), DataSize( MAX / 2 ) * 2 );
    for ( std::uint64_t n : { std::uint64_t( 0 ), std::uint64_t( 7 ), MAX } ) {
        EXPECT_EQ( DataSize( 0 ), DataSize( 0 ) * n );
        EXPECT_EQ( DataSize( 0 ), n * DataSize( 0 ) );
    }
    EXPECT_EQ( DataSize( 0 ), DataSize( MAX ) * 0 );

    DataSize size( 10 );
    size += DataSize( 5 );
    size -= DataSize( 3 );
    size *= 4;
    EXPECT_EQ( DataSize( 48 ), size );
    size /= 5;
    EXPECT_EQ( DataSize( 9 ), size );
    size %= DataSize( 4 );
    EXPECT_EQ( DataSize( 1 ), size );
    EXPECT_EQ( DataSize( 3 ), DataSize( 7 ) / 2 );
}

TEST( DataSizeTest, DivisionByZeroThrows ) {
    DataSize size( 10 );
    EXPECT_THROW( size / 0, DataSizeOutOfRange );
    EXPECT_THROW( size /= 0, DataSizeOutOfRange );
    EXPECT_THROW( size %= DataSize( 0 ), DataSizeOutOfRange );
    EXPECT_EQ( DataSize( 10 ), size );
}

}  // namespace
