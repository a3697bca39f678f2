// OpenSSLKeyTest.cpp - reading, writing, copying and generating keys, checked against the openssl
// command.

#include "Cryptosystem/OpenSSL/OpenSSLKey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>

#include <gtest/gtest.h>

#include "CryptoTestFiles.h"
#include "Foundation/OctetRangeSource.h"
#include "Foundation/StringSink.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

Range<std::uint8_t const*> Password( std::string const& text ) {
    return AsOctets( text );
}

std::unique_ptr<OpenSSLPrivateKey> ReadPrivate( std::string const& bytes,
                                                std::string const& password = "" ) {
    OctetRangeSource source( AsOctets( bytes ) );
    return std::make_unique<OpenSSLPrivateKey>( source, Password( password ) );
}

std::unique_ptr<OpenSSLPublicKey> ReadPublic( std::string const& bytes ) {
    OctetRangeSource source( AsOctets( bytes ) );
    return std::make_unique<OpenSSLPublicKey>( source );
}

std::string Upper( std::string text ) {
    std::transform( text.begin(), text.end(), text.begin(),
                    []( unsigned char c ) { return static_cast<char>( std::toupper( c ) ); } );
    return text;
}

class OpenSSLKeyTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new CryptoTestFolder();
        s_folder->Shell(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.pem && "
            "openssl pkey -in ec.pem -outform DER -out ec.der && "
            "openssl pkey -in ec.pem -pubout -out ec-pub.pem && "
            "openssl pkey -in ec.pem -pubout -outform DER -out ec-pub.der && "
            "openssl pkey -pubin -in ec-pub.der -inform DER -outform DER | sha512sum | cut -c1-128 "
            "> ec-pub.sha512 && "
            "openssl ecparam -name secp521r1 -param_enc explicit -genkey -noout -out explicit.pem "
            "&& "
            "openssl ec -in explicit.pem -pubout -outform DER -out explicit-pub.der" );
    }

    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }

    static CryptoTestFolder* s_folder;
};

CryptoTestFolder* OpenSSLKeyTest::s_folder = nullptr;

TEST_F( OpenSSLKeyTest, PublicKeysAreReadAsDEROnly ) {
    EXPECT_THROW( ReadPublic( s_folder->Read( "ec-pub.pem" ) ),
                  OpenSSLPublicKey::NoPublicKeyFound );
    EXPECT_THROW( ReadPublic( "" ), OpenSSLPublicKey::NoPublicKeyFound );
    std::unique_ptr<OpenSSLPublicKey> key = ReadPublic( s_folder->Read( "ec-pub.der" ) );
    StringSink written;
    key->WriteX509( written );
    EXPECT_EQ( s_folder->Read( "ec-pub.der" ), written.GetString() );

    // The crypto-module signer's kind of key: P-521 with explicit prime-field parameters.
    std::unique_ptr<OpenSSLPublicKey> explicitKey =
        ReadPublic( s_folder->Read( "explicit-pub.der" ) );
    EXPECT_EQ( EVP_PKEY_EC, EVP_PKEY_get_base_id( explicitKey->GetKey() ) );
    EXPECT_EQ( 521, EVP_PKEY_get_bits( explicitKey->GetKey() ) );
}

TEST_F( OpenSSLKeyTest, AKeyPairSharesOneFingerprint ) {
    std::string expected = Upper( s_folder->Read( "ec-pub.sha512" ).substr( 0, 128 ) );
    std::unique_ptr<OpenSSLPublicKey> publicKey = ReadPublic( s_folder->Read( "ec-pub.der" ) );
    std::unique_ptr<OpenSSLPrivateKey> privateKey = ReadPrivate( s_folder->Read( "ec.pem" ) );
    EXPECT_EQ( expected, publicKey->GetFingerprintSHA512()->GetString() );
    EXPECT_EQ( expected, privateKey->GetFingerprintSHA512()->GetString() );
    EXPECT_EQ(
        expected,
        std::unique_ptr<PublicKey>( publicKey->NewClone() )->GetFingerprintSHA512()->GetString() );
    EXPECT_EQ( expected, std::unique_ptr<PublicKey>( privateKey->NewPublicKey() )
                             ->GetFingerprintSHA512()
                             ->GetString() );
    std::unique_ptr<PrivateKey> clone( privateKey->NewClone() );
    EXPECT_EQ( expected,
               dynamic_cast<OpenSSLPrivateKey&>( *clone ).GetFingerprintSHA512()->GetString() );
    EXPECT_NE( privateKey->GetKey(), dynamic_cast<OpenSSLPrivateKey&>( *clone ).GetKey() );
}

TEST_F( OpenSSLKeyTest, PrivateKeysRoundTripWithAndWithoutPassword ) {
    std::unique_ptr<OpenSSLPrivateKey> key = ReadPrivate( s_folder->Read( "ec.der" ) );
    std::string fingerprint = key->GetFingerprintSHA512()->GetString();

    struct {
        char const* password;
        bool pem;
    } const cases[] = { { "", false }, { "secret", false }, { "", true }, { "secret", true } };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.password ) + ( c.pem ? " PEM" : " PKCS#8" ) );
        StringSink written;
        if ( c.pem ) {
            key->WritePEM( written, Password( c.password ) );
        } else {
            key->WritePKCS8( written, Password( c.password ) );
        }
        EXPECT_EQ(
            fingerprint,
            ReadPrivate( written.GetString(), c.password )->GetFingerprintSHA512()->GetString() );
        // openssl reads what was written, under the same pass phrase.
        s_folder->Write( "written", written.GetString() );
        s_folder->Shell( std::string( "openssl pkey -in written -inform " ) +
                         ( c.pem ? "PEM" : "DER" ) + " -passin pass:" + c.password +
                         " -pubout -outform DER -out written-pub.der" );
        EXPECT_EQ( s_folder->Read( "ec-pub.der" ), s_folder->Read( "written-pub.der" ) );
        if ( *c.password != 0 ) {
            EXPECT_THROW( ReadPrivate( written.GetString(), "wrong" ), OpenSSLError );
            if ( !c.pem ) {
                // Without a password the bytes are taken for plain DER.
                EXPECT_THROW( ReadPrivate( written.GetString(), "" ), OpenSSLError );
            }
        }
    }
    // A PEM key that is not encrypted reads back with any password.
    EXPECT_EQ( fingerprint, ReadPrivate( s_folder->Read( "ec.pem" ), "anything" )
                                ->GetFingerprintSHA512()
                                ->GetString() );
    EXPECT_THROW( ReadPrivate( "neither PEM nor DER" ), OpenSSLError );
    EXPECT_THROW( OpenSSLPrivateKey{ OwnedEVP_PKEY() }, OpenSSLPrivateKey::NoPrivateKeyFound );
}

TEST_F( OpenSSLKeyTest, BuildersMakeOneKeyOfTheKindAsked ) {
    EXPECT_THROW( OpenSSLKeyBuilder( static_cast<Crypto::KeyType>( 0 ) ), UnknownKeyType );

    OpenSSLKeyBuilder ec( Crypto::EC );
    EXPECT_THROW( ec.SetKeySize( 256 ), IllegalKeyParameter );
    EXPECT_THROW( OpenSSLKeyBuilder( Crypto::EC ).Generate(), MissingRequiredKeyParameter );
    EXPECT_THROW( OpenSSLKeyBuilder( Crypto::EC )
                      .SetEllipticCurve( static_cast<Crypto::EllipticCurveName>( 2 ) ),
                  IllegalKeyParameter );
    ec.SetEllipticCurve( Crypto::SECP521R1 );
    EXPECT_THROW( ec.SetEllipticCurve( Crypto::SECP521R1 ), IllegalKeyParameter );
    OwnedPrivateKey p521 = ec.Generate();
    EVP_PKEY* key = dynamic_cast<OpenSSLPrivateKey&>( *p521 ).GetKey();
    char group[32] = {};
    ASSERT_EQ( 1, EVP_PKEY_get_utf8_string_param( key, OSSL_PKEY_PARAM_GROUP_NAME, group,
                                                  sizeof group, nullptr ) );
    EXPECT_STREQ( "secp521r1", group );
    EXPECT_ASSERTION_FAILURE( ec.Generate(), "m_keyBuilder.Get() != nullptr" );

    OpenSSLKeyBuilder rsa( Crypto::RSA );
    EXPECT_THROW( rsa.SetEllipticCurve( Crypto::PRIME256V1 ), IllegalKeyParameter );
    EXPECT_THROW( OpenSSLKeyBuilder( Crypto::RSA ).Generate(), MissingRequiredKeyParameter );
    OwnedPrivateKey rsaKey = rsa.SetKeySize( 2048 ).Generate();
    EVP_PKEY* rsaPKey = dynamic_cast<OpenSSLPrivateKey&>( *rsaKey ).GetKey();
    EXPECT_EQ( 2048, EVP_PKEY_get_bits( rsaPKey ) );
    BIGNUM* exponent = nullptr;
    ASSERT_EQ( 1, EVP_PKEY_get_bn_param( rsaPKey, OSSL_PKEY_PARAM_RSA_E, &exponent ) );
    EXPECT_EQ( 65537u, BN_get_word( exponent ) );
    BN_free( exponent );
}

}  // namespace
