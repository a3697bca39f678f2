// FileSignaturesTest.cpp - file hashes, signature files and signed content.

#include "Cryptosystem/FileSignatures.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <string>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/TestCertificates.h"

namespace {

using CryptoTest::LoadKey;

class FileSignaturesTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { CryptoTest::InstallCryptosystem(); }

    static std::string Path( std::string const& name ) {
        return TestCertificates::Get().Path( name );
    }

    static void Write( std::string const& name, std::string const& text ) {
        TestCertificates::Get().Write( name, text );
    }

    // sha512sum of the file, the independent reference.
    static std::string Sha512Sum( std::string const& name ) {
        return TestCertificates::Get().Output( "sha512sum " + name ).substr( 0, 128 );
    }

    // Signed content: the body, then the trailer with the hash and the upper-case signature.
    static std::string SignContent( std::string const& body, PrivateKey const& key ) {
        Write( "body.tmp", body );
        std::string hash = Sha512Sum( "body.tmp" );
        std::vector<std::uint8_t> signature = GetSignature( *KorvelCryptosystem(), hash, &key );
        std::string hex;
        char const* digits = "0123456789ABCDEF";
        for ( std::uint8_t byte : signature ) {
            hex += digits[byte >> 4];
            hex += digits[byte & 15];
        }
        return body + "<!--hash=" + hash + " signature=" + hex + "-->";
    }

    Cryptosystem const& Crypto() const { return *KorvelCryptosystem(); }
};

TEST_F( FileSignaturesTest, HashesFilesInPiecesAndRefusesShortOnes ) {
    struct {
        char const* what;
        std::size_t size;
    } const cases[] = {
        { "one byte", 1 },
        { "exactly one piece", 65535 },
        { "one piece and a byte", 65536 },
        { "several pieces", 200000 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        std::string content( c.size, '\0' );
        for ( std::size_t i = 0; i < c.size; ++i ) {
            content[i] = static_cast<char>( i * 7 + i / 251 );
        }
        Write( "hashed", content );
        std::string expected = Sha512Sum( "hashed" );
        EXPECT_EQ( expected, GetFileSHA512( Crypto(), Path( "hashed" ), 0 ) );
        int fd = open( Path( "hashed" ).c_str(), O_RDONLY );
        ASSERT_LE( 0, fd );
        EXPECT_EQ( expected, GetFileHash( Crypto::SHA512, Crypto(), fd, 0 ) );
        EXPECT_EQ( 0, lseek( fd, 0, SEEK_CUR ) );
        close( fd );
    }

    Write( "five", "12345" );
    EXPECT_EQ( GetFileSHA512( Crypto(), Path( "five" ), 3 ),
               ( Write( "three", "123" ), GetFileSHA512( Crypto(), Path( "three" ), 0 ) ) );
    EXPECT_EQ( 64u, GetFileHash( Crypto::SHA256, Crypto(), Path( "five" ), 0 ).size() );
    EXPECT_THROW( GetFileSHA512( Crypto(), Path( "five" ), 10 ), std::ios_base::failure );
    try {
        GetFileSHA512( Crypto(), Path( "missing" ), 0 );
        ADD_FAILURE() << "hashed a missing file";
    } catch ( DetailedException const& error ) {
        EXPECT_EQ( 0u,
                   std::string( error.what() )
                       .rfind( "Unable to open file with path " + Path( "missing" ) + " - ", 0 ) );
    }
}

TEST_F( FileSignaturesTest, SignatureFilesVerifyAndRefuseChanges ) {
    Owned<PrivateKey*> key = LoadKey( "leaf" );
    Owned<PublicKey*> publicKey( key->NewPublicKey() );
    Owned<PublicKey*> otherKey( LoadKey( "other" )->NewPublicKey() );
    Write( "library.so", std::string( 100000, 'L' ) );
    WriteSignatureFile( Crypto(), Path( "library.so" ), Path( "library.so.sig" ), *key );
    std::string const signatureFile = TestCertificates::Get().Read( "library.so.sig" );
    std::string const hash = Sha512Sum( "library.so" );
    ASSERT_EQ( hash + "\n", signatureFile.substr( 0, 129 ) );

    ValidateSignature( Crypto(), Path( "library.so" ), Path( "library.so.sig" ), *publicKey );
    int fd = open( Path( "library.so" ).c_str(), O_RDONLY );
    ASSERT_LE( 0, fd );
    ValidateSignature( Crypto(), fd, Path( "library.so.sig" ), *publicKey );
    EXPECT_ANY_THROW( ValidateSignature( Crypto(), fd, Path( "library.so.sig" ), *otherKey ) );

    // The descriptor's contents are what is checked, also after the path was replaced.
    Write( "library.so", std::string( 100000, 'M' ) );
    EXPECT_THROW(
        ValidateSignature( Crypto(), Path( "library.so" ), Path( "library.so.sig" ), *publicKey ),
        DLLValidationFailure );
    close( fd );

    // Upper-case hash lines pass the comparison, and the signature is checked against the line
    // as written, so it then fails verification.
    Write( "library.so", std::string( 100000, 'L' ) );
    std::string upper = signatureFile;
    std::transform( upper.begin(), upper.begin() + 128, upper.begin(),
                    []( unsigned char c ) { return static_cast<char>( std::toupper( c ) ); } );
    Write( "upper.sig", upper );
    EXPECT_ANY_THROW(
        ValidateSignature( Crypto(), Path( "library.so" ), Path( "upper.sig" ), *publicKey ) );
    try {
        ValidateSignature( Crypto(), Path( "library.so" ), Path( "upper.sig" ), *publicKey );
    } catch ( DLLValidationFailure const& ) {
        ADD_FAILURE() << "an upper-case hash line failed the hash comparison";
    } catch ( ... ) {
    }

    std::string const rest = signatureFile.substr( 129 );
    std::string const signature = rest.substr( rest.find( '\n' ) + 1 );

    struct {
        char const* what;
        std::string lengthLine;
        bool badNumber;
    } const refused[] = {
        { "a carriage return", std::to_string( signature.size() ) + "\r", true },
        { "no number", "many", true },
        { "longer than any signature", "142", false },
        { "four gigabytes", "4294967295", false },
    };

    for ( auto const& c : refused ) {
        SCOPED_TRACE( c.what );
        Write( "bad.sig", hash + "\n" + c.lengthLine + "\n" + signature );
        if ( c.badNumber ) {
            EXPECT_THROW(
                ValidateSignature( Crypto(), Path( "library.so" ), Path( "bad.sig" ), *publicKey ),
                boost::bad_lexical_cast );
        } else {
            EXPECT_THROW(
                ValidateSignature( Crypto(), Path( "library.so" ), Path( "bad.sig" ), *publicKey ),
                DLLValidationFailure );
        }
    }
    // A signature cut short reads its missing bytes as 0xFF and fails.
    Write( "short.sig",
           hash + "\n" + std::to_string( signature.size() ) + "\n" + signature.substr( 0, 10 ) );
    EXPECT_ANY_THROW(
        ValidateSignature( Crypto(), Path( "library.so" ), Path( "short.sig" ), *publicKey ) );
}

TEST_F( FileSignaturesTest, SignedContentFromFilesAndMemory ) {
    Owned<PrivateKey*> key = LoadKey( "leaf" );
    Owned<PublicKey*> publicKey( key->NewPublicKey() );
    std::string body;
    while ( body.size() < 100000 ) {
        body += "<export><item>" + std::to_string( body.size() ) + "</item></export>\n";
    }
    std::string const signedContent = SignContent( body, *key );
    std::string lowered = signedContent;
    std::size_t signatureAt = signedContent.rfind( "signature=" ) + 10;
    std::transform( lowered.begin() + static_cast<long>( signatureAt ), lowered.end() - 3,
                    lowered.begin() + static_cast<long>( signatureAt ),
                    []( unsigned char c ) { return static_cast<char>( std::tolower( c ) ); } );
    std::string changed = signedContent;
    changed[10] = changed[10] == 'x' ? 'y' : 'x';
    std::string hashUpper = signedContent;
    std::size_t hashAt = signedContent.rfind( "<!--hash=" ) + 9;
    std::transform( hashUpper.begin() + static_cast<long>( hashAt ),
                    hashUpper.begin() + static_cast<long>( hashAt + 128 ),
                    hashUpper.begin() + static_cast<long>( hashAt ),
                    []( unsigned char c ) { return static_cast<char>( std::toupper( c ) ); } );

    struct {
        char const* what;
        std::string content;
        ContentVerification outcome;
    } const cases[] = {
        { "signed", signedContent, { true, "Signature Verified." } },
        { "hash in upper case", hashUpper, { true, "Signature Verified." } },
        { "no trailer", body, { false, "Signature Not Found" } },
        { "trailer too far from the end",
          signedContent + std::string( 4000, ' ' ),
          { false, "Signature Not Found" } },
        { "changed content", changed, { false, "Hash Does Not Match" } },
        { "lower-case signature", lowered, { false, "Failed To Verify Signature." } },
        { "empty", "", { false, "Signature Not Found" } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        EXPECT_EQ( c.outcome, VerifyContentWithKey( *publicKey, AsOctets( c.content ) ) );
        Write( "content.xml", c.content );
        EXPECT_EQ( c.outcome, VerifyContentWithKey( *publicKey, Path( "content.xml" ) ) );
    }
}

}  // namespace
