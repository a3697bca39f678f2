// OpenSSLSignatureTest.cpp - digests, hash names, signatures and the fixed-width form of P-521
// ECDSA signatures, checked against the openssl command.

#include "Cryptosystem/OpenSSL/OpenSSLSignature.h"

#include <openssl/err.h>

#include <gtest/gtest.h>

#include "CryptoTestFiles.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Cryptosystem/SignatureConversionFlag.h"
#include "Foundation/Hex.h"
#include "Foundation/OctetRangeSource.h"
#include "Protobuf/Crypto.pb.h"

namespace {

std::string const MESSAGE = "The signed content of a peer message.";

// Bytes [from, to) of the text.
Range<std::uint8_t const*> Part( std::string const& text, std::size_t from, std::size_t to ) {
    Range<std::uint8_t const*> all = AsOctets( text );
    return Range<std::uint8_t const*>( all.begin() + from, all.begin() + to );
}

std::string HexOf( AuthenticationToken const& token ) {
    return HexEncode( token.AsRange() );
}

// Sets the process-wide conversion flag for one scope.
class ConversionFlag {
public:
    explicit ConversionFlag( bool convert )
        : m_previous( SetConvertSigsToCryptoPPFlag( convert ) ) {}

    ~ConversionFlag() { SetConvertSigsToCryptoPPFlag( m_previous ); }

private:
    bool m_previous;
};

TEST( OpenSSLDigestTest, KnownVectorsWholeAndInPieces ) {
    struct {
        Crypto::HashAlgorithm algorithm;
        char const* digest;
    } const cases[] = {
        { Crypto::SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
        { Crypto::SHA512,
          "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23"
          "a3feebbd454d4423643ce80e2a9ac94fa54ca49f" },
    };

    std::string const abc = "abc";
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.digest );
        OpenSSLHashCreator creator( c.algorithm );
        EXPECT_EQ( c.digest, HexOf( creator.CreateToken( AsOctets( abc ) ) ) );

        creator.UpdateToken( Part( abc, 0, 2 ) );
        // A whole message while a piece-wise one is open is refused and leaves it open.
        EXPECT_THROW( creator.CreateToken( AsOctets( abc ) ),
                      OpenSSLHashCreator::HashCreatorStateInvalid );
        creator.UpdateToken( Part( abc, 2, 3 ) );
        std::vector<std::uint8_t> out( creator.MaximumTokenSize() );
        creator.GetFinalToken( AllAsArray( out ) );
        EXPECT_EQ( c.digest, HexEncode( AllAsArray( std::as_const( out ) ) ) );
        EXPECT_THROW( creator.GetFinalToken( AllAsArray( out ) ),
                      OpenSSLHashCreator::HashCreatorStateInvalid );

        OpenSSLHashVerifier verifier( c.algorithm );
        std::vector<std::uint8_t> bytes = HexDecode( c.digest );
        std::string digest( bytes.begin(), bytes.end() );
        verifier.Verify( AsOctets( digest ), AsOctets( abc ) );
        EXPECT_THROW( verifier.Verify( AsOctets( digest ), AsOctets( MESSAGE ) ),
                      OpenSSLHashVerifier::DigestDoesNotMatchMessage );
        for ( std::size_t wrong : { digest.size() - 1, digest.size() + 1, std::size_t( 0 ) } ) {
            std::string token( wrong, '\0' );
            EXPECT_THROW( verifier.Verify( AsOctets( token ), AsOctets( abc ) ),
                          OpenSSLHashVerifier::DigestHasWrongSize );
        }
    }
}

TEST( OpenSSLDigestTest, ShortOutputsAndUnknownAlgorithmsAreRefused ) {
    OpenSSLHashCreator creator( Crypto::SHA256 );
    EXPECT_EQ( 32u, creator.MaximumTokenSize() );
    std::vector<std::uint8_t> out( 31 );
    EXPECT_THROW(
        creator.CreateToken( SplitRange<std::uint8_t*>( AllAsArray( out ) ), AsOctets( MESSAGE ) ),
        OpenSSLHashCreator::HashOutputRangeTooSmall );
    creator.UpdateToken( AsOctets( MESSAGE ) );
    EXPECT_THROW( creator.GetFinalToken( AllAsArray( out ) ),
                  OpenSSLHashCreator::HashOutputRangeTooSmall );
    // The piece-wise message ended with the failure.
    EXPECT_THROW( creator.GetFinalToken( AllAsArray( out ) ),
                  OpenSSLHashCreator::HashCreatorStateInvalid );

    for ( int value : { 0, 3 } ) {
        EXPECT_THROW( OpenSSLHashCreator( static_cast<Crypto::HashAlgorithm>( value ) ),
                      UnknownHashAlgorithm );
        EXPECT_THROW( GetDigest( static_cast<Crypto::HashAlgorithm>( value ) ),
                      UnknownHashAlgorithm );
    }
}

TEST( OpenSSLDigestTest, HashNamesIgnoreCase ) {
    struct {
        char const* name;
        int algorithm;  // 0: unknown
    } const cases[] = {
        { "SHA-256", Crypto::SHA256 },
        { "sha256", Crypto::SHA256 },
        { "Sha512", Crypto::SHA512 },
        { "sHa-512", Crypto::SHA512 },
        { "sha384", 0 },
        { "", 0 },
        { "sha-256 ", 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        if ( c.algorithm == 0 ) {
            EXPECT_THROW( GetHashAlgorithmFromName( c.name ), UnknownHashName );
        } else {
            EXPECT_EQ( c.algorithm, GetHashAlgorithmFromName( c.name ) );
        }
    }
    EXPECT_EQ( Crypto::SHA512, GetProtocol314Hash() );
    EXPECT_EQ( Crypto::SHA256, GetFileContentHash() );
    EXPECT_EQ( "SHA-512", GetChunkCollectionHashName() );
}

TEST( SignatureConversionTest, FixedWidthFormOnlyForTheLongDERShape ) {
    // r of 66 bytes (0x01 0x02 ...), s of 65 bytes: SEQUENCE 0x30 0x81 L-3.
    std::vector<std::uint8_t> der = { 0x30, 0x81, 0, 0x02, 66 };
    for ( int i = 0; i < 66; ++i ) {
        der.push_back( static_cast<std::uint8_t>( i + 1 ) );
    }
    der.push_back( 0x02 );
    der.push_back( 65 );
    for ( int i = 0; i < 65; ++i ) {
        der.push_back( static_cast<std::uint8_t>( 0x80 + i ) );
    }
    der[2] = static_cast<std::uint8_t>( der.size() - 3 );

    ConversionFlag on( true );
    std::vector<std::uint8_t> fixed( 132, 0xEE );
    ASSERT_TRUE( SignatureConversion::ConvertOpenSSLSigToCryptoPPSig(
        AllAsArray( fixed ), AllAsArray( std::as_const( der ) ) ) );
    EXPECT_EQ( 1, fixed[0] );
    EXPECT_EQ( 66, fixed[65] );
    EXPECT_EQ( 0, fixed[66] );  // s right-aligned behind one zero byte
    EXPECT_EQ( 0x80, fixed[67] );
    EXPECT_EQ( 0x80 + 64, fixed[131] );

    struct {
        char const* why;
        std::size_t index;  // byte changed; npos: length changed instead
        int value;
        std::size_t outSize;
    } const refusals[] = {
        { "short form header", 1, 0x7F, 132 },
        { "length byte disagrees", 2, 0x10, 132 },
        { "r not an integer", 3, 0x03, 132 },
        { "r longer than 66", 4, 67, 132 },
        { "no integer after r", 71, 0x04, 132 },
        { "s longer than 66", 72, 67, 132 },
        { "s runs past the end", 72, 66, 132 },
        { "output not 132 bytes", std::string::npos, 0, 131 },
    };

    for ( auto const& r : refusals ) {
        SCOPED_TRACE( r.why );
        std::vector<std::uint8_t> changed = der;
        if ( r.index != std::string::npos ) {
            changed[r.index] = static_cast<std::uint8_t>( r.value );
        }
        std::vector<std::uint8_t> out( r.outSize );
        EXPECT_FALSE( SignatureConversion::ConvertOpenSSLSigToCryptoPPSig(
            AllAsArray( out ), AllAsArray( std::as_const( changed ) ) ) );
    }
    for ( std::size_t length : { std::size_t( 6 ), std::size_t( 140 ) } ) {
        std::vector<std::uint8_t> sized( length, 0 );
        EXPECT_FALSE( SignatureConversion::ConvertOpenSSLSigToCryptoPPSig(
            AllAsArray( fixed ), AllAsArray( std::as_const( sized ) ) ) );
    }
    // Back to DER: canonical, short-form length and minimal integers for small values.
    std::vector<std::uint8_t> small( 132, 0 );
    small[65] = 1;
    small[131] = 0x80;
    std::vector<std::uint8_t> rebuilt =
        SignatureConversion::ConvertCryptoPPSigToOpenSSLSig( AllAsArray( std::as_const( small ) ) );
    EXPECT_EQ( "300702010102020080", HexEncode( AllAsArray( std::as_const( rebuilt ) ) ) );

    ConversionFlag off( false );
    EXPECT_FALSE( SignatureConversion::ConvertOpenSSLSigToCryptoPPSig(
        AllAsArray( fixed ), AllAsArray( std::as_const( der ) ) ) );
}

class OpenSSLSignatureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new CryptoTestFolder();
        s_folder->Shell(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out p521.pem && "
            "openssl pkey -in p521.pem -pubout -outform DER -out p521-pub.der && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out p256.pem && "
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1056 -out rsa1056.pem && "
            "printf '%s' '" +
            MESSAGE +
            "' > message && "
            "openssl dgst -sha512 -sign p521.pem -out message.p521.sig message" );
    }

    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }

    static std::unique_ptr<OpenSSLPrivateKey> Key( std::string const& name ) {
        std::string pem = s_folder->Read( name );
        OctetRangeSource source( AsOctets( pem ) );
        return std::make_unique<OpenSSLPrivateKey>( source, EmptyOctetRange() );
    }

    static AuthenticationToken Sign( OpenSSLPrivateKey const& key,
                                     Crypto::HashAlgorithm algorithm ) {
        std::unique_ptr<AuthenticationCreator> signer( key.NewSigner( algorithm ) );
        return signer->CreateToken( AsOctets( MESSAGE ) );
    }

    static void Verify( OpenSSLPrivateKey const& key,
                        Crypto::HashAlgorithm algorithm,
                        Range<std::uint8_t const*> signature ) {
        std::unique_ptr<PublicKey> publicKey( key.NewPublicKey() );
        std::unique_ptr<AuthenticationVerifier> verifier( publicKey->NewVerifier( algorithm ) );
        verifier->Verify( signature, AsOctets( MESSAGE ) );
    }

    static CryptoTestFolder* s_folder;
};

CryptoTestFolder* OpenSSLSignatureTest::s_folder = nullptr;

TEST_F( OpenSSLSignatureTest, P521SignaturesTravelInBothForms ) {
    std::unique_ptr<OpenSSLPrivateKey> key = Key( "p521.pem" );
    {
        ConversionFlag on( true );
        AuthenticationToken fixed = Sign( *key, Crypto::SHA512 );
        ASSERT_EQ( 132u, fixed.size() );
        Verify( *key, Crypto::SHA512, fixed.AsRange() );

        // openssl checks the DER rebuilt from the fixed-width form.
        std::vector<std::uint8_t> der =
            SignatureConversion::ConvertCryptoPPSigToOpenSSLSig( fixed.AsRange() );
        s_folder->Write( "ours.sig", std::string( der.begin(), der.end() ) );
        s_folder->Shell(
            "openssl dgst -sha512 -verify p521-pub.der -keyform DER -signature ours.sig message" );

        for ( std::size_t at : { std::size_t( 0 ), std::size_t( 70 ), std::size_t( 131 ) } ) {
            AuthenticationToken flipped = fixed;
            flipped[at] ^= 0x01;
            EXPECT_THROW( Verify( *key, Crypto::SHA512, flipped.AsRange() ),
                          OpenSSLSignatureVerifier::SignatureDoesNotMatchMessage );
            EXPECT_EQ( 0u, ERR_peek_error() );
        }
    }
    {
        ConversionFlag off( false );
        AuthenticationToken der = Sign( *key, Crypto::SHA512 );
        EXPECT_GE( der.size(), 137u );
        EXPECT_LE( der.size(), 139u );
        EXPECT_EQ( 0x30, der[0] );
        Verify( *key, Crypto::SHA512, der.AsRange() );
    }
    // openssl's own DER signature is accepted too.
    std::string theirs = s_folder->Read( "message.p521.sig" );
    Verify( *key, Crypto::SHA512, AsOctets( theirs ) );
}

TEST_F( OpenSSLSignatureTest, OtherKeysAndHashesAreNeverConverted ) {
    ConversionFlag on( true );
    std::unique_ptr<OpenSSLPrivateKey> p256 = Key( "p256.pem" );
    std::unique_ptr<AuthenticationCreator> signer( p256->NewSigner( Crypto::SHA512 ) );
    EXPECT_EQ( 72u, signer->MaximumTokenSize() );
    AuthenticationToken signature = Sign( *p256, Crypto::SHA512 );
    EXPECT_EQ( 0x30, signature[0] );
    Verify( *p256, Crypto::SHA512, signature.AsRange() );

    // P-521 with SHA-256 stays DER.
    std::unique_ptr<OpenSSLPrivateKey> p521 = Key( "p521.pem" );
    AuthenticationToken sha256 = Sign( *p521, Crypto::SHA256 );
    EXPECT_NE( 132u, sha256.size() );
    Verify( *p521, Crypto::SHA256, sha256.AsRange() );

    // An RSA signature of exactly 132 bytes is checked as it is.
    std::unique_ptr<OpenSSLPrivateKey> rsa = Key( "rsa1056.pem" );
    AuthenticationToken rsaSignature = Sign( *rsa, Crypto::SHA512 );
    ASSERT_EQ( 132u, rsaSignature.size() );
    Verify( *rsa, Crypto::SHA512, rsaSignature.AsRange() );
}

TEST_F( OpenSSLSignatureTest, PieceWiseSigningAndItsStates ) {
    ConversionFlag on( true );
    std::unique_ptr<OpenSSLPrivateKey> key = Key( "p521.pem" );
    OpenSSLSigner signer( *key, Crypto::SHA512 );
    std::vector<std::uint8_t> out( signer.MaximumTokenSize() );
    EXPECT_THROW( signer.GetFinalToken( AllAsArray( out ) ), OpenSSLSigner::SignerStateInvalid );
    signer.UpdateToken( Part( MESSAGE, 0, 10 ) );
    EXPECT_THROW( signer.CreateToken( AsOctets( MESSAGE ) ), OpenSSLSigner::SignerStateInvalid );
    signer.UpdateToken( Part( MESSAGE, 10, MESSAGE.size() ) );
    signer.GetFinalToken( AllAsArray( out ) );
    Verify( *key, Crypto::SHA512, Range<std::uint8_t const*>( out.data(), out.data() + 132 ) );

    std::vector<std::uint8_t> small( signer.MaximumTokenSize() - 1 );
    EXPECT_THROW(
        signer.CreateToken( SplitRange<std::uint8_t*>( AllAsArray( small ) ), AsOctets( MESSAGE ) ),
        OpenSSLSigner::SignatureOutputRangeTooSmall );
}

TEST( AuthenticationTokenTest, TokensFromOutsideAreBounded ) {
    std::vector<std::uint8_t> bytes( 142, 7 );
    EXPECT_THROW( MakeAuthenticationToken( AllAsArray( std::as_const( bytes ) ) ),
                  AuthenticationTokenTooLong );
    bytes.pop_back();
    AuthenticationToken token = MakeAuthenticationToken( AllAsArray( std::as_const( bytes ) ) );
    EXPECT_EQ( 141u, token.size() );
    EXPECT_EQ( 7, token[140] );
    EXPECT_EQ( 32u,
               OpenSSLHashCreator( Crypto::SHA256 ).CreateToken( AsOctets( MESSAGE ) ).size() );
}

}  // namespace
