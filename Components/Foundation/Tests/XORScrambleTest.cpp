// XORScrambleTest.cpp - scrambling short texts behind a random pad and back.

#include "Foundation/XORScramble.h"

#include <random>

#include <gtest/gtest.h>

#include "Foundation/Hex.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Cryptosystem.h"
#include "TestSupport/RandomOnlyCryptosystem.h"

namespace {

// Hands out consecutive words from a chosen start, so the pad and padding are known.
class CountingCryptosystem : public RandomOnlyCryptosystem {
public:
    explicit CountingCryptosystem( unsigned int first ) : m_next( first ) {}

    unsigned int GenerateWord32() const override { return m_next++; }

    void GenerateRandomBytes( SplitRange<unsigned char*> ) const override {}

private:
    mutable unsigned int m_next;
};

class SeededCryptosystem : public RandomOnlyCryptosystem {
public:
    unsigned int GenerateWord32() const override {
        return static_cast<unsigned int>( m_generator() );
    }

    void GenerateRandomBytes( SplitRange<unsigned char*> ) const override {}

private:
    mutable std::mt19937 m_generator{ 7 };
};

class Installed {
public:
    explicit Installed( Cryptosystem* cryptosystem )
        : m_previous( InstallKorvelCryptosystem( cryptosystem ) ) {}

    ~Installed() { InstallKorvelCryptosystem( m_previous ); }

private:
    Cryptosystem* m_previous;
};

// The bytes that were XORed: key XOR data, pair by pair.
std::string Padded( XORStringData const& scrambled ) {
    std::vector<unsigned char> const key = HexDecode( scrambled.key );
    std::vector<unsigned char> const data = HexDecode( scrambled.data );
    std::string padded;
    for ( std::size_t i = 0; i < key.size(); ++i ) {
        padded += static_cast<char>( key[i] ^ data[i] );
    }
    return padded;
}

TEST( XORScrambleTest, PadBytesComeLowestFirstFromOneWordPerFourBytes ) {
    CountingCryptosystem cryptosystem( 0x04030201 );
    Installed installed( &cryptosystem );
    XORStringData const scrambled = XORStringEncode( "abc", 0 );
    // "03abc": the second word 0x04030202 pads the fifth byte with 0x02.
    EXPECT_EQ( "0102030402", scrambled.key );
    EXPECT_EQ( "3131626661", scrambled.data );
    EXPECT_EQ( "abc", XORStringDecode( scrambled ) );
}

TEST( XORScramblePaddingTest, PaddingUsesDecimalRandomNumbersCutToTheMinimum ) {
    CountingCryptosystem cryptosystem( 1000000000 );
    Installed installed( &cryptosystem );
    XORStringData const scrambled = XORStringEncode( "abc", 16 );
    EXPECT_EQ( 32u, scrambled.key.size() );
    EXPECT_EQ( 32u, scrambled.data.size() );
    EXPECT_EQ( "03abc10000000001", Padded( scrambled ) );
    EXPECT_EQ( "abc", XORStringDecode( scrambled ) );

    // A minimum below the prefix and text cuts nothing; the empty text is just its prefix.
    EXPECT_EQ( "05hello", Padded( XORStringEncode( "hello", 3 ) ) );
    XORStringData const empty = XORStringEncode( "", 0 );
    EXPECT_EQ( 4u, empty.key.size() );
    EXPECT_EQ( "00", Padded( empty ) );
    EXPECT_EQ( "", XORStringDecode( empty ) );
}

TEST( XORScrambleTest, EveryTextThatFitsTheLengthPrefixRoundTrips ) {
    SeededCryptosystem cryptosystem;
    Installed installed( &cryptosystem );
    std::string text;
    for ( int length = 0; length <= 99; ++length ) {
        SCOPED_TRACE( length );
        for ( int minimum : { 0, 16, 64, 200 } ) {
            XORStringData const scrambled = XORStringEncode( text, minimum );
            EXPECT_EQ( std::max<std::size_t>( text.size() + 2, minimum ) * 2,
                       scrambled.key.size() );
            EXPECT_EQ( text, XORStringDecode( scrambled ) );
        }
        text += static_cast<char>( 0x80 + length );
    }
}

TEST( XORScrambleTest, TextsTooLongForThePrefixAreRefused ) {
    SeededCryptosystem cryptosystem;
    Installed installed( &cryptosystem );
    EXPECT_THROW( XORStringEncode( std::string( 100, 'x' ), 0 ), XORStringTextTooLong );
    EXPECT_THROW( XORStringEncode( std::string( 1000, 'x' ), 2000 ), XORStringTextTooLong );
}

TEST( XORScrambleTest, TwoEncodingsDifferButHideTheSameText ) {
    SeededCryptosystem cryptosystem;
    Installed installed( &cryptosystem );
    XORStringData const first = XORStringEncode( "secret", 32 );
    XORStringData const second = XORStringEncode( "secret", 32 );
    EXPECT_NE( first.key, second.key );
    EXPECT_NE( first.data, second.data );
    EXPECT_EQ( Padded( first ).substr( 0, 8 ), Padded( second ).substr( 0, 8 ) );
}

TEST( XORScrambleTest, UndecodableDataGiveNothing ) {
    struct {
        char const* key;
        char const* data;
    } const cases[] = {
        { "0102", "010203" },
        { "a", "b" },
        { "", "" },
        // "0x" is no length.
        { "0000", "3078" },
        // "-1" reads as a number but is no length.
        { "000000", "2d3141" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.data );
        EXPECT_EQ( "", XORStringDecode( XORStringData{ c.key, c.data } ) );
    }
    // A length larger than what follows gives what there is; a final odd digit is ignored.
    EXPECT_EQ( "ab", XORStringDecode( XORStringData{ "000000000", "393961620" } ) );
    EXPECT_THROW( XORStringDecode( XORStringData{ "00zz", "3030" } ), NotAHexDigit );
}

}  // namespace
