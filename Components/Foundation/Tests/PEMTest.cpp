// PEMTest.cpp - DER to PEM armour and back.

#include "Foundation/PEM.h"

#include <gtest/gtest.h>

#include "Foundation/Base64.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

std::vector<std::uint8_t> Counting( std::size_t size ) {
    std::vector<std::uint8_t> octets( size );
    for ( std::size_t i = 0; i < size; ++i ) {
        octets[i] = static_cast<std::uint8_t>( i * 37 + 11 );
    }
    return octets;
}

std::vector<std::string> Lines( std::string const& text ) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for ( std::size_t end; ( end = text.find( '\n', start ) ) != std::string::npos;
          start = end + 1 ) {
        lines.push_back( text.substr( start, end - start ) );
    }
    EXPECT_EQ( text.size(), start ) << "the text ends in a line feed";
    return lines;
}

TEST( PEMTest, HeadersAndFooters ) {
    EXPECT_EQ( "-----BEGIN CERTIFICATE-----\n", MakePEMHeader( PEMCertificate ) );
    EXPECT_EQ( "-----END ENCRYPTED PRIVATE KEY-----\n", MakePEMFooter( PEMEncryptedPrivateKey ) );
    EXPECT_EQ( "-----BEGIN PRIVATE KEY-----\n", MakePEMHeader( static_cast<PEMHeader>( 2 ) ) );
    EXPECT_ASSERTION_FAILURE( MakePEMHeader( static_cast<PEMHeader>( 3 ) ), "false" );
    EXPECT_ASSERTION_FAILURE( MakePEMFooter( static_cast<PEMHeader>( -1 ) ), "false" );
}

TEST( PEMTest, Base64IsCutIntoLinesOf64 ) {
    struct {
        std::size_t octets;
        std::vector<std::size_t> lineLengths;
    } const cases[] = {
        { 48, { 64 } },
        { 49, { 64, 4 } },
        { 96, { 64, 64 } },
        { 1, { 4 } },
        // No octets: an empty line between header and footer.
        { 0, { 0 } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.octets );
        std::vector<std::uint8_t> const der = Counting( c.octets );
        std::string const pem = ConvertDERToPEM( AllAsArray( der ), PEMCertificate );
        std::vector<std::string> const lines = Lines( pem );
        ASSERT_EQ( c.lineLengths.size() + 2, lines.size() );
        EXPECT_EQ( "-----BEGIN CERTIFICATE-----", lines.front() );
        EXPECT_EQ( "-----END CERTIFICATE-----", lines.back() );
        std::string body;
        for ( std::size_t i = 0; i < c.lineLengths.size(); ++i ) {
            EXPECT_EQ( c.lineLengths[i], lines[i + 1].size() );
            body += lines[i + 1];
        }
        EXPECT_EQ( Base64Encode( der ), body );
        EXPECT_EQ( der, ConvertPEMToDER( pem ) );
    }
}

TEST( PEMTest, ReadsTheFirstBlockWhateverSurroundsIt ) {
    std::vector<std::uint8_t> const der = Counting( 200 );
    std::string const pem = ConvertDERToPEM( AllAsArray( der ), PEMPrivateKey );
    std::string crlf;
    for ( char c : pem ) {
        crlf += c == '\n' ? std::string( "\r\n" ) : std::string( 1, c );
    }
    std::string const second = ConvertDERToPEM( AllAsArray( Counting( 3 ) ), PEMCertificate );
    std::string const noFooter = MakePEMHeader( PEMCertificate ) + "AAEC\n";

    EXPECT_EQ( der, ConvertPEMToDER( crlf ) );
    EXPECT_EQ( der, ConvertPEMToDER( "Bag Attributes\nsubject=/CN=x\n" + pem + second ) );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0, 1, 2 } ), ConvertPEMToDER( noFooter ) );
}

TEST( PEMTest, TextWithoutArmourGivesNothing ) {
    for ( char const* text :
          { "", "MIIBIjANBgkq\n", "-----BEGIN CERTIFICATE-----", "-----END X-----\n" } ) {
        SCOPED_TRACE( text );
        EXPECT_TRUE( ConvertPEMToDER( text ).empty() );
    }
    EXPECT_THROW( ConvertPEMToDER( "-----BEGIN X-----\nno*base64\n-----END X-----\n" ),
                  InvalidBase64 );
}

TEST( PEMTest, ContainsPEMHeader ) {
    EXPECT_TRUE( ContainsPEMHeader( "junk -----BEGIN" ) );
    EXPECT_FALSE( ContainsPEMHeader( "----BEGIN CERTIFICATE-----" ) );
}

}  // namespace
