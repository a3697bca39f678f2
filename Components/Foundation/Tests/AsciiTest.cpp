// AsciiTest.cpp - the 7-bit text encoding.

#include "Foundation/Ascii.h"

#include <vector>

#include <gtest/gtest.h>

#include "Foundation/Text.h"

namespace {

using Bytes = std::vector<unsigned char>;

Bytes Fore( SplitRange<unsigned char*> const& split ) {
    return Bytes( split.Fore().begin(), split.Fore().end() );
}

TEST( AsciiTest, ValidityAndSizes ) {
    Ascii const ascii;
    Bytes const plain = { 'a', 0x00, 0x7F };
    Bytes const high = { 'a', 0x80, 0xFF };
    EXPECT_TRUE( ascii.IsValidText( AllAsArray( plain ) ) );
    EXPECT_FALSE( ascii.IsValidText( AllAsArray( high ) ) );
    EXPECT_TRUE( ascii.IsValidText( Range<unsigned char const*>() ) );
    EXPECT_TRUE( ascii.IsValidSplit(
        SplitRange<unsigned char const*>( AllAsArray( high ) ).Advanced( 1 ) ) );
    EXPECT_EQ( 3u, ascii.SizeOfValidCopy( AllAsArray( high ) ) );
    EXPECT_EQ( 7u, ascii.SizeWhenTranscodedToUTF8( AllAsArray( high ) ) );
    // 'a', U+20AC, two malformed bytes: four code points.
    Bytes const utf8 = { 'a', 0xE2, 0x82, 0xAC, 0xFF, 0xC3 };
    EXPECT_EQ( 4u, ascii.SizeWhenTranscodedFromUTF8( AllAsArray( utf8 ) ) );
}

TEST( AsciiTest, CopiesAndTranscodesWithReplacements ) {
    Ascii const ascii;
    Bytes const high = { 'a', 0x80, 'b', 0xFF };
    Bytes copy( 3 );
    auto const [in, out] = ascii.CopyMakingValid( AllAsArray( high ), AllAsArray( copy ) );
    EXPECT_EQ( 3u, in.Fore().size() );
    EXPECT_EQ( ( Bytes{ 'a', '?', 'b' } ), copy );

    Bytes const utf8 = { 'a', 0xE2, 0x82, 0xAC, 0xFF, 'z' };
    Bytes units( 4 );
    auto const [source, target] =
        ascii.TranscodeFromUTF8( AllAsArray( utf8 ), AllAsArray( units ) );
    EXPECT_EQ( ( Bytes{ 'a', '?', '?', 'z' } ), units );
    EXPECT_EQ( 6u, source.Fore().size() );
    EXPECT_EQ( "a??z", MakeUTF8String( MakeTextFromUTF8( Ascii(), AllAsArray( utf8 ) ).Get() ) );
}

TEST( AsciiTest, TranscodeToUTF8DoesNotStartACharacterThatDoesNotFit ) {
    Ascii const ascii;
    Bytes const input = { 0x41, 0x80 };
    Bytes three( 3 );
    auto const [in3, out3] = ascii.TranscodeToUTF8( AllAsArray( input ), AllAsArray( three ) );
    EXPECT_EQ( 1u, in3.Fore().size() );
    EXPECT_EQ( ( Bytes{ 0x41 } ), Fore( out3 ) );
    Bytes four( 4 );
    auto const [in4, out4] = ascii.TranscodeToUTF8( AllAsArray( input ), AllAsArray( four ) );
    EXPECT_EQ( 2u, in4.Fore().size() );
    EXPECT_EQ( ( Bytes{ 0x41, 0xEF, 0xBF, 0xBD } ), four );
    EXPECT_EQ( "A\xef\xbf\xbd", MakeUTF8String( Text<Ascii>( AllAsArray( input ) ) ) );
}

}  // namespace
