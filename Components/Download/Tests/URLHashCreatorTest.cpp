// URLHashCreatorTest.cpp - URL hashes against the openssl command's SHA-512 digests.

#include "Download/URLHashCreator.h"

#include <array>
#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Hex.h"

namespace {

// The openssl command's digest of the text, as lowercase hexadecimal.
std::string OpenSSLSHA512( std::string const& text ) {
    std::string const command = "printf '%s' '" + text + "' | openssl dgst -sha512 -r";
    FILE* pipe = ::popen( command.c_str(), "r" );
    std::array<char, 256> line{};
    std::string out = std::fgets( line.data(), int( line.size() ), pipe ) ? line.data() : "";
    ::pclose( pipe );
    return out.substr( 0, 128 );
}

TEST( URLHashCreatorTest, LengthsTellURLHashesApart ) {
    struct {
        std::size_t size;
        bool url;
        bool signedForm;
    } const cases[] = { { 0, false, false },
                        { 61, false, false },
                        { 62, true, true },
                        { 63, true, false },
                        { 64, false, false } };

    for ( auto const& c : cases ) {
        EXPECT_EQ( c.url, URLHashCreator::IsURLHash( c.size ) ) << c.size;
        EXPECT_EQ( c.signedForm, URLHashCreator::IsURLHashSigned( c.size ) ) << c.size;
    }
}

TEST( URLHashCreatorTest, BothFormsArePrefixesOfTheTextsDigestByteForByte ) {
    InitializeCryptosystemNoFIPS();
    for ( std::string const text :
          { "http://example.com/a%20b", "http://example.com/a b", "HTTP://EXAMPLE.COM/A%20B" } ) {
        SCOPED_TRACE( text );
        std::string const digest = OpenSSLSHA512( text );
        ASSERT_EQ( 128u, digest.size() );
        EXPECT_EQ( digest.substr( 0, 126 ), URLHashCreator::CreateSHA504HashString( text ) );
        EXPECT_EQ( digest.substr( 0, 124 ), URLHashCreator::CreateSHA496HashString( text ) );
        auto const* bytes = reinterpret_cast<unsigned char const*>( text.data() );
        Range<unsigned char const*> const range( bytes, bytes + text.size() );
        EXPECT_EQ( HexDecode( digest.substr( 0, 126 ) ),
                   URLHashCreator::CreateSHA504Hash( range ) );
        EXPECT_EQ( HexDecode( digest.substr( 0, 124 ) ),
                   URLHashCreator::CreateSHA496Hash( range ) );
    }
    EXPECT_NE( URLHashCreator::CreateSHA504HashString( "http://example.com/a%20b" ),
               URLHashCreator::CreateSHA504HashString( "HTTP://EXAMPLE.COM/A%20B" ) );
}

TEST( URLHashCreatorTest, EmptyInputGivesEmptyHashes ) {
    InitializeCryptosystemNoFIPS();
    EXPECT_EQ( "", URLHashCreator::CreateSHA504HashString( "" ) );
    EXPECT_EQ( "", URLHashCreator::CreateSHA496HashString( "" ) );
    std::vector<unsigned char> const empty =
        URLHashCreator::CreateSHA504Hash( Range<unsigned char const*>() );
    EXPECT_TRUE( empty.empty() );
    EXPECT_TRUE( URLHashCreator::CreateSHA496Hash( Range<unsigned char const*>() ).empty() );
    EXPECT_FALSE( URLHashCreator::IsURLHash( empty.size() ) );
}

// One digest object serves every text, each hashed afresh.
TEST( URLHashCreatorTest, ManyTextsHashAsOneAtATime ) {
    InitializeCryptosystemNoFIPS();
    std::string const texts[] = { "http://a.example/x", "", "http://a.example/x?a=1&b=2",
                                  "http://a.example/x" };
    std::vector<std::string const*> const asked = { &texts[0], &texts[1], &texts[2], &texts[3] };
    std::vector<std::vector<unsigned char>> const hashes =
        URLHashCreator::CreateSHA504Hashes( asked );
    ASSERT_EQ( 4u, hashes.size() );
    for ( std::size_t i = 0; i < 4; ++i ) {
        SCOPED_TRACE( i );
        EXPECT_EQ( URLHashCreator::CreateSHA504HashString( texts[i] ),
                   HexEncode( Range<unsigned char const*>( hashes[i].data(),
                                                           hashes[i].data() + hashes[i].size() ) ) );
    }
}

}  // namespace
