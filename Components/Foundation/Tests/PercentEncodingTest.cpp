// PercentEncodingTest.cpp - percent encoding and decoding.

#include "Foundation/PercentEncoding.h"

#include <gtest/gtest.h>

#include "Foundation/Hex.h"

namespace {

TEST( PercentEncodingTest, Encodes ) {
    struct {
        std::string text;
        bool lettersAndDigitsOnly;
        std::string encoded;
    } const cases[] = {
        { "a b%c", false, "a%20b%25c" },
        { "a-b", true, "a%2db" },
        { "a-b", false, "a-b" },
        { "-._~Az09", true, "%2d%2e%5f%7eAz09" },
        { "caf\xc3\xa9", false, "caf%c3%a9" },
        { std::string( "\0\x7f\n+", 4 ), false, "%00%7f%0a+" },
        { "", false, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.encoded );
        EXPECT_EQ( c.encoded, PercentEncodeString( c.text, c.lettersAndDigitsOnly ) );
        if ( !c.lettersAndDigitsOnly ) {
            EXPECT_EQ( c.encoded, PercentEncode( Text<UTF8>( AsOctets( c.text ) ) ) );
        }
    }
}

TEST( PercentEncodingTest, Decodes ) {
    struct {
        std::string text;
        bool anyByte;
        std::string decoded;
    } const cases[] = {
        { "a%2Db", false, "a-b" },
        { "a%2db", false, "a-b" },
        { "a+b", false, "a+b" },
        { "a b", true, "a b" },
        { "%00%ff", false, std::string( "\0\xff", 2 ) },
        { "%25zz", false, "%zz" },
        { "", false, "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.decoded, PercentDecodeString( c.text, c.anyByte ) );
    }
}

TEST( PercentEncodingTest, DecodeFailuresQuoteTheWholeInput ) {
    struct {
        std::string text;
        bool anyByte;
    } const cases[] = {
        { "abc%2", false }, { "abc%", false },      { "abc%", true },
        { "a b", false },   { "tab\there", false }, { "\xc3\xa9", false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        try {
            PercentDecodeString( c.text, c.anyByte );
            ADD_FAILURE() << "no exception";
        } catch ( PercentDecodeFailed const& e ) {
            EXPECT_EQ( "PercentDecodeFailed:  " + c.text, e.what() );
        }
    }
    EXPECT_THROW( PercentDecodeString( "%zz", false ), NotAHexDigit );
    EXPECT_THROW( PercentDecodeString( "%2 ", true ), NotAHexDigit );
    EXPECT_THROW( PercentDecode( "a b" ), PercentDecodeFailed );
}

std::string Bytes( Owned<Text<UTF8>> const& text ) {
    return std::string( text.Get().begin(), text.Get().end() );
}

// Decoded text comes from outside: PercentDecode hands out valid UTF-8 only.
TEST( PercentEncodingTest, PercentDecodeMakesTheTextValid ) {
    struct {
        std::string text;
        std::string decoded;
    } const cases[] = {
        { "caf%C3%A9", "caf\xc3\xa9" },
        { "%e2%82%ac", "\xe2\x82\xac" },
        { "a%ffb",
          "a\xef\xbf\xbd"
          "b" },
        { "%c3", "\xef\xbf\xbd" },
        { "%ed%a0%80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd" },
        { "%c0%af", "\xef\xbf\xbd\xef\xbf\xbd" },
        { "", "" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text );
        Owned<Text<UTF8>> const decoded = PercentDecode( c.text );
        EXPECT_EQ( c.decoded, Bytes( decoded ) );
        EXPECT_TRUE( UTF8().IsValidText( decoded.Get().Units() ) );
    }
}

TEST( PercentEncodingTest, EveryByteRoundTrips ) {
    std::string all;
    for ( unsigned i = 0; i < 256; ++i ) {
        all.push_back( static_cast<char>( i ) );
    }
    for ( bool lettersAndDigitsOnly : { false, true } ) {
        std::string const encoded = PercentEncodeString( all, lettersAndDigitsOnly );
        for ( char c : encoded ) {
            ASSERT_TRUE( c > 0x20 && c < 0x7F ) << int( c );
        }
        EXPECT_EQ( all, PercentDecodeString( encoded, false ) );
    }
    std::string const text = "Grüße, 世界 & 100% €";
    EXPECT_EQ( text, Bytes( PercentDecode( PercentEncode( Text<UTF8>( AsOctets( text ) ) ) ) ) );
}

}  // namespace
