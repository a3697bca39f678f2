// RandomStringTest.cpp - random strings and the process-wide cryptosystem slot.

#include "Runtime/RandomString.h"

#include <set>

#include <gtest/gtest.h>

#include "Runtime/Cryptosystem.h"
#include "TestSupport/RandomOnlyCryptosystem.h"

namespace {

// Hands out the bytes 0, 1, 2, ... and records the range it was asked to fill.
class CountingCryptosystem : public RandomOnlyCryptosystem {
public:
    unsigned int GenerateWord32() const override { return 0x01020304u; }

    void GenerateRandomBytes( SplitRange<unsigned char*> range ) const override {
        foreSize = range.Fore().size();
        aftSize = range.Aft().size();
        for ( unsigned char& byte : range.Aft() ) {
            byte = next++;
        }
    }

    mutable unsigned char next = 0;
    mutable std::size_t foreSize = 99;
    mutable std::size_t aftSize = 99;
};

// Installs a cryptosystem for one test and puts back whatever was installed before.
class InstalledCryptosystem {
public:
    explicit InstalledCryptosystem( Cryptosystem* cryptosystem )
        : m_previous( InstallKorvelCryptosystem( cryptosystem ) ) {}

    ~InstalledCryptosystem() { InstallKorvelCryptosystem( m_previous ); }

private:
    Cryptosystem* m_previous;
};

bool IsLowerHex( std::string const& text ) {
    return text.find_first_not_of( "0123456789abcdef" ) == std::string::npos;
}

TEST( CryptosystemTest, UninstalledCryptosystemThrows ) {
    InstalledCryptosystem none( nullptr );
    EXPECT_THROW( KorvelCryptosystem(), UninitializedKorvelCryptoLibraryCryptosystem );
    EXPECT_THROW( RandomString( 4 ), UninitializedKorvelCryptoLibraryCryptosystem );

    CountingCryptosystem counting;
    EXPECT_EQ( nullptr, InstallKorvelCryptosystem( &counting ) );
    EXPECT_EQ( &counting, KorvelCryptosystem() );
    EXPECT_EQ( &counting, InstallKorvelCryptosystem( nullptr ) );
}

TEST( RandomStringTest, HexEncodesTheWholeBufferFromTheCryptosystem ) {
    CountingCryptosystem counting;
    counting.next = 0xfd;
    InstalledCryptosystem installed( &counting );
    EXPECT_EQ( "fdfeff00", RandomString( 4 ) );
    EXPECT_EQ( 0u, counting.foreSize );
    EXPECT_EQ( 4u, counting.aftSize );
    EXPECT_EQ( "", RandomString( 0 ) );
    EXPECT_EQ( 0u, counting.aftSize );
    EXPECT_EQ( 32u, RandomString( 16 ).size() );
}

TEST( RandomStringTest, NonCryptoStringsAreHexAndVary ) {
    EXPECT_EQ( "", GetNonCryptoRandomString( 0 ) );
    std::set<std::string> seen;
    for ( int i = 0; i < 20; ++i ) {
        std::string text = GetNonCryptoRandomString( 16 );
        EXPECT_EQ( 32u, text.size() );
        EXPECT_TRUE( IsLowerHex( text ) ) << text;
        seen.insert( text );
    }
    EXPECT_EQ( 20u, seen.size() );
    // Over many bytes every digit shows up in both positions.
    std::string many = GetNonCryptoRandomString( 4096 );
    std::set<char> high, low;
    for ( std::size_t i = 0; i < many.size(); i += 2 ) {
        high.insert( many[i] );
        low.insert( many[i + 1] );
    }
    EXPECT_EQ( 16u, high.size() );
    EXPECT_EQ( 16u, low.size() );
}

}  // namespace
