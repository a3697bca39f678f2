// OpenSSLCryptosystemTest.cpp - random numbers from the OpenSSL cryptosystem, installed
// process-wide.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

#include <sys/mman.h>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Runtime/RandomString.h"

namespace {

using TooMany = ConversionLostHugePositive<int, unsigned long>;

TEST( OpenSSLCryptosystemTest, FillsOnlyTheAftPart ) {
    OpenSSLCryptosystem cryptosystem;
    std::vector<unsigned char> buffer( 4096, 0 );
    SplitRange<unsigned char*> range( buffer.data(), buffer.data() + 16, buffer.data() + 4080 );
    cryptosystem.GenerateRandomBytes( range );
    EXPECT_EQ( buffer.data() + 16, range.Split() );
    for ( std::size_t i = 0; i < 16; ++i ) {
        ASSERT_EQ( 0, buffer[i] );
        ASSERT_EQ( 0, buffer[4080 + i] );
    }
    // 4064 random bytes that still held a run of 16 zeros would be a one in 2^128 event.
    std::set<unsigned char> distinct( buffer.begin() + 16, buffer.begin() + 4080 );
    EXPECT_GT( distinct.size(), 200u );

    // An empty aft part is left alone, also when the range is null.
    cryptosystem.GenerateRandomBytes( SplitRange<unsigned char*>() );
    cryptosystem.GenerateRandomBytes(
        SplitRange<unsigned char*>( buffer.data(), buffer.data() + 4096, buffer.data() + 4096 ) );
}

TEST( OpenSSLCryptosystemTest, RefusesMoreThanRandBytesCanTake ) {
    // Address space only, never touched: the size is refused before anything is written.
    std::size_t const size = 2147483648ul;
    void* reserved =
        mmap( nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0 );
    ASSERT_NE( MAP_FAILED, reserved );
    auto* begin = static_cast<unsigned char*>( reserved );
    OpenSSLCryptosystem cryptosystem;
    EXPECT_THROW( cryptosystem.GenerateRandomBytes(
                      SplitRange<unsigned char*>( begin, begin, begin + size ) ),
                  TooMany );
    munmap( reserved, size );
}

TEST( OpenSSLCryptosystemTest, WordsVary ) {
    OpenSSLCryptosystem cryptosystem;
    std::set<unsigned int> words;
    for ( int i = 0; i < 64; ++i ) {
        words.insert( cryptosystem.GenerateWord32() );
    }
    EXPECT_GT( words.size(), 60u );
}

TEST( OpenSSLCryptosystemTest, InstalledProcessWideItServesRandomStrings ) {
    OpenSSLCryptosystem cryptosystem;
    Cryptosystem* previous = InstallKorvelCryptosystem( &cryptosystem );
    EXPECT_EQ( &cryptosystem, KorvelCryptosystem() );
    std::string first = RandomString( 16 );
    std::string second = RandomString( 16 );
    InstallKorvelCryptosystem( previous );
    EXPECT_EQ( 32u, first.size() );
    EXPECT_EQ( std::string::npos, first.find_first_not_of( "0123456789abcdef" ) );
    EXPECT_NE( first, second );
}

}  // namespace
