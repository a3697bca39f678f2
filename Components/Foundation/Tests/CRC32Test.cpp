// CRC32Test.cpp - the standard CRC-32 of octets and files.

#include "Foundation/CRC32.h"

#include <zlib.h>

#include <random>

#include <gtest/gtest.h>

#include "Foundation/StringUtilities.h"
#include "TempFolderFixture.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

TEST( CRC32Test, CheckValuesAndZlibAgreement ) {
    // Published values of the IEEE 802.3 CRC-32, independent of any one implementation.
    struct {
        std::string text;
        std::uint32_t crc;
    } const cases[] = {
        { "a", 0xE8B7BE43u },
        { "abc", 0x352441C2u },
        { "123456789", 0xCBF43926u },
        { std::string( 1, '\0' ), 0xD202EF8Du },
        { std::string( 32, '\0' ), 0x190A55ADu },
        { std::string( 32, '\xFF' ), 0xFF6CAB0Bu },
        { "The quick brown fox jumps over the lazy dog", 0x414FA339u },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.crc, CRC32::Calculate( AsOctets( c.text ) ) );
    }

    // Sizes around the word and block boundaries of table-driven and folding implementations.
    std::mt19937 generator( 1 );
    std::vector<std::uint8_t> octets( 100000 );
    for ( auto& octet : octets ) {
        octet = static_cast<std::uint8_t>( generator() );
    }
    for ( std::size_t size : { 1, 3, 4, 7, 8, 15, 16, 17, 63, 64, 65, 1000, 100000 } ) {
        SCOPED_TRACE( size );
        EXPECT_EQ( crc32( 0, octets.data(), static_cast<uInt>( size ) ),
                   CRC32::Calculate( ConstOctetRange( octets.data(), octets.data() + size ) ) );
    }
    // An unaligned start.
    EXPECT_EQ( crc32( 0, octets.data() + 1, 999 ),
               CRC32::Calculate( ConstOctetRange( octets.data() + 1, octets.data() + 1000 ) ) );
}

TEST( CRC32Test, EmptyDataIsAFailedCheck ) {
    CapturedLog log;
    EXPECT_ASSERTION_FAILURE( CRC32::Calculate( ConstOctetRange() ), "!data.empty()" );
}

class CRC32FileTest : public TempFolderTest {};

TEST_F( CRC32FileTest, FilesAndTheirFailures ) {
    std::string const keyFile = PathOf( "server.pub" );
    StringToFile( AsOctets( "123456789" ), keyFile );
    EXPECT_EQ( 0xCBF43926u, CRC32::CalculateFromFile( keyFile ) );
    EXPECT_EQ( 0xCBF43926u, CRC32::CalculateFromFileSafely( keyFile ) );

    std::string const emptyFile = PathOf( "empty" );
    StringToFile( ConstOctetRange(), emptyFile );
    std::string const missingFile = PathOf( "missing" );
    EXPECT_ASSERTION_FAILURE( CRC32::CalculateFromFile( emptyFile ), "!data.empty()" );
    EXPECT_ANY_THROW( CRC32::CalculateFromFile( missingFile ) );

    for ( std::string const& path : { emptyFile, missingFile } ) {
        SCOPED_TRACE( path );
        CapturedLog log;
        EXPECT_EQ( 0u, CRC32::CalculateFromFileSafely( path ) );
        std::vector<CapturedStatement> const statements = log.Statements();
        ASSERT_FALSE( statements.empty() );
        CapturedStatement const& last = statements.back();
        EXPECT_EQ( 20u, last.level );
        EXPECT_EQ( 0u, last.text.find( "Loading CRC failed: " + path + " - " ) ) << last.text;
    }
}

}  // namespace
