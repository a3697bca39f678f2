// SensorHashSetTest.cpp - bucket arithmetic, the hash of hashes, and the sensor and server hash
// bytes with their refusals.

#include "Messages/SensorHashSet.h"

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

SensorHashSet MakeSet( std::vector<unsigned int> hashes,
                       unsigned fixedBits,
                       unsigned char f,
                       unsigned char h ) {
    return SensorHashSet( hashes, fixedBits, f, h );
}

}  // namespace

TEST( SensorHashSetTest, DefaultSetBytesAndMatch ) {
    SensorHashSet const set;
    Bytes const bytes = Write( set );
    EXPECT_EQ( bytes, ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0x20, 0 } ) );
    EXPECT_EQ( Read<SensorHashSet>( bytes ), set );
    EXPECT_EQ( set.GetBitMask(), 0xFFFFFFFFu );
    EXPECT_TRUE( set.IsMatch( 0, 0 ) );
    EXPECT_FALSE( set.IsMatch( 1, 0 ) );
    EXPECT_FALSE( set.IsMatch( 0x80000000, 0 ) );
}

TEST( SensorHashSetTest, BucketPatternsAndIndexes ) {
    SensorHashSet const top = MakeSet( { 1, 2, 3, 4 }, 0, 0, 2 );
    EXPECT_EQ( SensorHashSet::GetIndex( 0xC0000000, 0, 2 ), 3u );
    EXPECT_EQ( SensorHashSet::GetIndex( 0x12345678, 4, 0 ), 0u );
    EXPECT_EQ( SensorHashSet::GetIndex( 0x12345678, 4, 8 ), 0x23u );
    EXPECT_EQ( top.GetBitPattern( 0 ), 0u );
    EXPECT_EQ( top.GetBitPattern( 1 ), 0x40000000u );
    EXPECT_EQ( top.GetBitPattern( 4 ), 0u );
    EXPECT_TRUE( top.IsMatch( 0xFFFFFFFF, 3 ) );

    SensorHashSet const fine = MakeSet( { 1, 2, 3, 4 }, 0x8FFFFFFF, 2, 2 );
    EXPECT_EQ( fine.fixedBits, 0x80000000u );
    EXPECT_EQ( fine.GetBitPattern( 1 ), 0x90000000u );
    EXPECT_EQ( fine.GetBitPattern( 3 ), 0xB0000000u );
    EXPECT_EQ( fine.GetBitPattern( 4 ), 0xC0000000u );
    EXPECT_TRUE( fine.IsMatch( 0x9FFFFFFF, 1 ) );
    EXPECT_FALSE( fine.IsMatch( 0xA0000000, 1 ) );

    // The last range of the space wraps to 0, the end.
    EXPECT_EQ( MakeSet( { 1, 2 }, 0xC0000000, 2, 1 ).GetBitPattern( 2 ), 0u );
    EXPECT_EQ( SensorHashSet::GetFixedBits( 0xABCDEF01, 0 ), 0u );
    EXPECT_EQ( SensorHashSet::GetFixedBits( 0xABCDEF01, 12 ), 0xABC00000u );
    EXPECT_EQ( SensorHashSet::GetBitMask( 20, 12 ), 0xFFFFFFFFu );
}

TEST( SensorHashSetTest, HashOfHashes ) {
    EXPECT_EQ( SensorHashSet::MakeHashOfHashes( {} ), 0u );
    EXPECT_EQ( SensorHashSet::MakeHashOfHashes( { 7 } ), 7u );
    EXPECT_EQ( SensorHashSet::MakeHashOfHashes( { 1, 2 } ), 0x846CD9FEu );
}

TEST( SensorHashSetTest, ConstructorTakesOverAndChecksTheCount ) {
    std::vector<unsigned int> hashes{ 5, 6 };
    SensorHashSet const set( hashes, 0, 0, 1 );
    EXPECT_TRUE( hashes.empty() );
    EXPECT_EQ( set.hashes, ( std::vector<unsigned int>{ 5, 6 } ) );
    EXPECT_ASSERTION_FAILURE( MakeSet( { 1, 2, 3 }, 0, 0, 2 ),
                              "Exact< uint32_t >( vec.size() ) == ( 1u << hashBitCount )" );
}

TEST( SensorHashSetTest, RefusesHostileInputAndKeepsTheTarget ) {
    SensorHashSet const kept = MakeSet( { 9, 8 }, 0, 4, 1 );
    auto const bytesOf = []( std::uint32_t count, std::uint8_t f, std::uint8_t h ) {
        Bytes bytes{ std::uint8_t( count >> 24 ), std::uint8_t( count >> 16 ),
                     std::uint8_t( count >> 8 ), std::uint8_t( count ) };
        bytes.insert( bytes.end(), 4u * ( count > 4 ? 1 : count ), 0 );
        bytes.insert( bytes.end(), { 0, 0, 0, 0, f, h } );
        return bytes;
    };

    struct Case {
        char const* what;
        Bytes bytes;
    };

    Bytes truncated = Write( kept );
    truncated.pop_back();
    Case const cases[] = {
        { "count beyond input", bytesOf( 0xFFFFFFFF, 0, 2 ) },
        { "hash bits of 32", bytesOf( 1, 0, 32 ) },
        { "hash bits of 255", bytesOf( 1, 0, 255 ) },
        { "fixed and hash bits over 32", bytesOf( 4, 31, 2 ) },
        { "wrong count", bytesOf( 3, 0, 2 ) },
        { "truncated", truncated },
    };
    using Codec = FieldOperator<HypothesisProtocol_1, SensorHashSet>;
    auto const read = []( Bytes const& bytes, SensorHashSet& target ) {
        Codec::Read( AllAsArray( bytes ), HypothesisProtocol_1(), target );
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.what );
        SensorHashSet target = kept;
        EXPECT_ANY_THROW( read( c.bytes, target ) );
        EXPECT_EQ( target, kept );
    }
    SensorHashSet spare;
    EXPECT_THROW( read( cases[0].bytes, spare ), InputRangeTooSmall );
}

TEST( SensorHashSetTest, SensorAndServerHashMessages ) {
    SensorHashMessage const message( MakeSet( { 1, 2 }, 0x40000000, 1, 1 ) );
    Bytes const bytes = Write( message );
    EXPECT_EQ( bytes, Write( static_cast<SensorHashSet const&>( message ) ) );
    EXPECT_EQ( Read<SensorHashMessage>( bytes ), message );

    ServerHashMessage const server{ ServerHashMessageClear( 1 ),
                                    ServerHashMessageSigned( 1, 2, 3, 4, 5, 6, 0x01020304 ) };
    Bytes const serverBytes = Write( server );
    ASSERT_EQ( serverBytes.size(), 32u );
    EXPECT_EQ( Bytes( serverBytes.begin(), serverBytes.begin() + 8 ),
               ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 1 } ) );
    EXPECT_EQ( Bytes( serverBytes.end() - 4, serverBytes.end() ), ( Bytes{ 1, 2, 3, 4 } ) );
    EXPECT_EQ( Read<ServerHashMessage>( serverBytes ), server );
}
