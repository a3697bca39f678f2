// HexTest.cpp - hexadecimal digits and text.

#include "Foundation/Hex.h"

#include <gtest/gtest.h>

#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Bytes = std::vector<unsigned char>;

TEST( HexTest, Digits ) {
    EXPECT_EQ( '0', MakeHexDigit( 0 ) );
    EXPECT_EQ( '9', MakeHexDigit( 9 ) );
    EXPECT_EQ( 'a', MakeHexDigit( 10 ) );
    EXPECT_EQ( 'f', MakeHexDigit( 15 ) );
    EXPECT_EQ( 'a', HexDigit1( 0xA5 ) );
    EXPECT_EQ( '5', HexDigit0( 0xA5 ) );
    for ( unsigned v = 0; v < 16; ++v ) {
        EXPECT_EQ( v, HexDigitValue( MakeHexDigit( v ) ) );
        EXPECT_EQ( v, HexDigitValue( static_cast<char>( std::toupper( MakeHexDigit( v ) ) ) ) );
    }
    for ( char c : { 'g', 'G', '/', ':', '@', '`', ' ', '\0', '\xff' } ) {
        EXPECT_THROW( HexDigitValue( c ), NotAHexDigit ) << int( c );
    }
    EXPECT_EQ( 0xABu, CombineHexDigits( 'a', 'B' ) );
    CapturedLog log;
    EXPECT_ASSERTION_FAILURE( MakeHexDigit( 16 ), "value < 16" );
}

TEST( HexTest, EncodesAndDecodes ) {
    Bytes const bytes = { 0x00, 0xAB };
    EXPECT_EQ( "00ab", HexEncode( AllAsArray( bytes ) ) );
    EXPECT_EQ( "", HexEncode( Range<unsigned char const*>() ) );
    EXPECT_EQ( bytes, HexDecode( std::string( "00AB" ) ) );
    EXPECT_EQ( bytes, HexDecode( std::string( "00ab" ) ) );
    EXPECT_EQ( Bytes(), HexDecode( std::string() ) );

    Bytes all( 256 );
    for ( unsigned i = 0; i < 256; ++i ) {
        all[i] = static_cast<unsigned char>( i );
    }
    std::string const text = HexEncode( AllAsArray( all ) );
    EXPECT_EQ( 512u, text.size() );
    EXPECT_EQ( "7f80", text.substr( 254, 4 ) );
    EXPECT_EQ( all, HexDecode( text ) );
}

TEST( HexTest, RejectsOddLengthsBeforeDigits ) {
    EXPECT_THROW( HexDecode( std::string( "abc" ) ), HexStringHasOddLength );
    // The length is checked before any digit.
    EXPECT_THROW( HexDecode( std::string( "zzz" ) ), HexStringHasOddLength );
    EXPECT_THROW( HexDecode( std::string( "zz" ) ), NotAHexDigit );
    EXPECT_THROW( HexDecode( std::string( "00 1" ) ), NotAHexDigit );
}

}  // namespace
