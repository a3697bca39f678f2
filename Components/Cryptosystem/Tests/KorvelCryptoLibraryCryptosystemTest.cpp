// KorvelCryptoLibraryCryptosystemTest.cpp - the process-wide cryptosystem: start-up with and
// without FIPS, admitted hashes, engines, version texts and object identifiers.

#include "Cryptosystem/KorvelCryptoLibraryCryptosystem.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "Config/CryptosystemStartup.h"
#include "Config/MockAppConfig.h"
#include "CryptoTestFiles.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Cryptosystem/OpenSSL/OpenSSLEngine.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/OctetRangeSource.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

std::string const ABORT_TEXT =
    "Aborting program due to failure to initialize KorvelCryptoSystem in FIPS mode, exception: ";

// Replaces what enters FIPS mode for one test and counts its calls.
class FakeFIPSMode {
public:
    explicit FakeFIPSMode( bool succeeds ) {
        m_previous =
            KorvelCryptoLibraryCryptosystem::SetFIPSModeEnablerForTesting( [this, succeeds] {
                ++calls;
                return succeeds;
            } );
    }

    ~FakeFIPSMode() { KorvelCryptoLibraryCryptosystem::SetFIPSModeEnablerForTesting( m_previous ); }

    int calls = 0;

private:
    KorvelCryptoLibraryCryptosystem::FIPSModeEnabler m_previous;
};

// The crypto-module signer's key: a P-521 key with explicit prime-field parameters, made here.
class SignerKeyInstalled {
public:
    SignerKeyInstalled() {
        m_folder.Shell(
            "openssl ecparam -name secp521r1 -param_enc explicit -genkey -noout -out signer.pem && "
            "openssl ec -in signer.pem -pubout -outform DER -out signer.der" );
        m_previous = KorvelCryptoSignerPublicKeyString();
        InstallKorvelCryptoSignerPublicKey( m_folder.Read( "signer.der" ) );
    }

    ~SignerKeyInstalled() { InstallKorvelCryptoSignerPublicKey( m_previous ); }

private:
    CryptoTestFolder m_folder;
    std::string m_previous;
};

// "2026-12-17T01:02:03": UTC to the second.
bool IsTimeText( std::string const& text ) {
    std::string const shape = "dddd-dd-ddTdd:dd:dd";
    if ( text.size() != shape.size() ) {
        return false;
    }
    for ( std::size_t i = 0; i < shape.size(); ++i ) {
        bool digit = text[i] >= '0' && text[i] <= '9';
        if ( shape[i] == 'd' ? !digit : text[i] != shape[i] ) {
            return false;
        }
    }
    return true;
}

std::string ExpectedVersion() {
    return std::string( "KorvelCryptoLibrary 1.0.0.4 (" ) + OpenSSL_version( OPENSSL_VERSION ) +
           ")";
}

TEST( KorvelCryptoLibraryCryptosystemTest, StartsWithoutFIPS ) {
    RestoreProcessCryptosystem restore;
    InstallKorvelCryptosystem( nullptr );
    EXPECT_THROW( KorvelCryptosystem(), UninitializedKorvelCryptoLibraryCryptosystem );

    MockAppConfig config;
    std::string log = "fips-unused-" + std::to_string( getpid() ) + ".log";
    EXPECT_TRUE( InitializeCryptosystemPerhapsWithFIPS( config, log ) );
    Cryptosystem* first = KorvelCryptosystem();
    EXPECT_EQ( ExpectedVersion(), first->GetVersionString()->GetString() );
    EXPECT_NE( 0,
               access( ( ExecutableInfo::GetExecutableFolderPath() + "/" + log ).c_str(), F_OK ) );

    config.SetBool( "FIPSMode", false );
    EXPECT_TRUE( InitializeCryptosystemPerhapsWithFIPS( config, log ) );
    EXPECT_NE( first, KorvelCryptosystem() );  // a further instance, the first one kept
    EXPECT_EQ( ExpectedVersion(), first->GetVersionString()->GetString() );
}

TEST( KorvelCryptoLibraryCryptosystemTest, FailedFIPSStartLeavesNoInstanceAndSaysWhy ) {
    RestoreProcessCryptosystem restore;
    SignerKeyInstalled signer;
    CryptoTestFolder folder;
    InstallKorvelCryptosystem( nullptr );
    int fipsBefore = EVP_default_properties_is_fips_enabled( nullptr );

    // This platform has no FIPS provider: loading it fails with OpenSSL's reasons.
    testing::internal::CaptureStdout();
    bool started = InitializeCryptosystemPerhapsWithFIPS( true, folder.Path( "fips.log" ) );
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_FALSE( started );
    EXPECT_EQ( 0u, out.find( ABORT_TEXT + "FIPSSelfTestFailed: " ) ) << out;
    EXPECT_GT( out.size(), ABORT_TEXT.size() + 21 );
    EXPECT_EQ( '\n', out.back() );
    EXPECT_EQ( out.substr( 0, out.size() - 1 ), folder.Read( "fips.log" ) );
    EXPECT_THROW( KorvelCryptosystem(), UninitializedKorvelCryptoLibraryCryptosystem );
    EXPECT_EQ( fipsBefore, EVP_default_properties_is_fips_enabled( nullptr ) );
    EXPECT_EQ( 0u, ERR_peek_error() );

    // Without reasons in the queue the text says so itself; a second failure appends.
    FakeFIPSMode failing( false );
    testing::internal::CaptureStdout();
    EXPECT_FALSE( InitializeCryptosystemPerhapsWithFIPS( true, folder.Path( "fips.log" ) ) );
    std::string second = testing::internal::GetCapturedStdout();
    EXPECT_EQ( ABORT_TEXT + "FIPSSelfTestFailed: Failed FIPS self test.\n", second );
    EXPECT_EQ( out.substr( 0, out.size() - 1 ) + second.substr( 0, second.size() - 1 ),
               folder.Read( "fips.log" ) );
}

TEST( KorvelCryptoLibraryCryptosystemTest, SuccessfulFIPSStartLogsOneLineEachTime ) {
    RestoreProcessCryptosystem restore;
    SignerKeyInstalled signer;
    CryptoTestFolder folder;
    FakeFIPSMode working( true );

    EXPECT_TRUE( InitializeCryptosystemPerhapsWithFIPS( true, folder.Path( "fips.log" ) ) );
    EXPECT_TRUE( InitializeCryptosystemPerhapsWithFIPS( true, folder.Path( "fips.log" ) ) );
    std::string tail = " [" + std::to_string( getpid() ) + "] " + ExpectedVersion() +
                       " KorvelCrypto FIPS Mode Enabled\r\n";
    std::string log = folder.Read( "fips.log" );
    ASSERT_EQ( 2 * ( 19 + tail.size() ), log.size() ) << log;
    for ( std::string line : { log.substr( 0, log.size() / 2 ), log.substr( log.size() / 2 ) } ) {
        EXPECT_TRUE( IsTimeText( line.substr( 0, 19 ) ) ) << line;
        EXPECT_EQ( tail, line.substr( 19 ) );
    }

    auto* made = dynamic_cast<KorvelCryptoLibraryCryptosystem*>( KorvelCryptosystem() );
    ASSERT_NE( nullptr, made );
    ASSERT_NE( nullptr, made->GetSignerPublicKey() );
    EXPECT_EQ( 128u, made->GetSignerPublicKey()->GetFingerprintSHA512()->GetString().size() );
    int before = working.calls;
    EXPECT_TRUE( made->GetStatus() );
    EXPECT_EQ( before + 1, working.calls );
}

TEST( KorvelCryptoLibraryCryptosystemTest, FIPSNeedsTheSignerKeyAndStatusNeverSwitchesModes ) {
    FakeFIPSMode working( true );
    EXPECT_THROW( KorvelCryptoLibraryCryptosystem::NewKorvelCryptoLibraryCryptosystem(
                      nullptr, CryptosystemPreferences::FIPSModeOn,
                      CryptosystemPreferences::DefaultCryptosystem ),
                  FIPSModeRequiresPublicKey );
    EXPECT_EQ( 0, working.calls );

    // A source without a key fails the construction with the key's own exception.
    std::string notAKey = "not a key";
    OctetRangeSource source( AsOctets( notAKey ) );
    EXPECT_ANY_THROW( KorvelCryptoLibraryCryptosystem::NewKorvelCryptoLibraryCryptosystem(
        &source, CryptosystemPreferences::FIPSModeOn,
        CryptosystemPreferences::DefaultCryptosystem ) );
    EXPECT_EQ( 0, working.calls );

    KorvelCryptoLibraryCryptosystem plain( nullptr, CryptosystemPreferences::FIPSModeOff,
                                           CryptosystemPreferences::DefaultCryptosystem );
    int fipsBefore = EVP_default_properties_is_fips_enabled( nullptr );
    EXPECT_FALSE( plain.GetStatus() );
    EXPECT_EQ( 0, working.calls );
    EXPECT_EQ( fipsBefore, EVP_default_properties_is_fips_enabled( nullptr ) );
    EXPECT_FALSE( OpenSSLCryptosystem().GetStatus() );
}

TEST( KorvelCryptoLibraryCryptosystemTest, AdmitsOnlyKnownHashes ) {
    KorvelCryptoLibraryCryptosystem cryptosystem( nullptr, CryptosystemPreferences::FIPSModeOff,
                                                  CryptosystemPreferences::DefaultCryptosystem );
    for ( int value : { 0, 3, -1 } ) {
        SCOPED_TRACE( value );
        auto algorithm = static_cast<Crypto::HashAlgorithm>( value );
        EXPECT_THROW( cryptosystem.NewHashCreator( algorithm ), DisallowedHashFunction );
        EXPECT_THROW( cryptosystem.NewHashVerifier( algorithm ), DisallowedHashFunction );
    }
    for ( Crypto::HashAlgorithm algorithm : { Crypto::SHA512, Crypto::SHA256 } ) {
        std::unique_ptr<AuthenticationCreator> creator( cryptosystem.NewHashCreator( algorithm ) );
        EXPECT_EQ( algorithm == Crypto::SHA512 ? 64u : 32u, creator->MaximumTokenSize() );
        std::unique_ptr<AuthenticationVerifier>( cryptosystem.NewHashVerifier( algorithm ) );
    }
}

TEST( KorvelCryptoLibraryCryptosystemTest, EnginesAreLookedUpByExactName ) {
    KorvelCryptoLibraryCryptosystem wrapper( nullptr, CryptosystemPreferences::FIPSModeOff,
                                             CryptosystemPreferences::DefaultCryptosystem );
    EXPECT_THROW( wrapper.RegisterEngine( "mine", nullptr ),
                  NotSupportedInKorvelCryptoLibraryCryptosystem );
    // The PKCS#11 engine's factory is reached; it refuses parameters without paths.
    EXPECT_THROW( wrapper.NewEngine( "ENGINE_PKCS11", {} ), LoadOpenSSLEngineError );
    EXPECT_THROW( wrapper.NewEngine( "engine_pkcs11", {} ), Cryptosystem::UnknownEngine );
    EXPECT_THROW( wrapper.CreateEngine( "", {} ), Cryptosystem::UnknownEngine );

    struct Recorded : Engine {
        explicit Recorded( std::string v ) : value( std::move( v ) ) {}

        std::string value;
    };

    OpenSSLCryptosystem cryptosystem;
    cryptosystem.RegisterEngine(
        "mine", []( EngineParameters const& p ) { return new Recorded( "1" + p.at( "x" ) ); } );
    cryptosystem.RegisterEngine(
        "mine", []( EngineParameters const& p ) { return new Recorded( "2" + p.at( "x" ) ); } );
    Owned<Engine*, DisposeByDeleting> engine =
        cryptosystem.CreateEngine( "mine", { { "x", "y" } } );
    EXPECT_EQ( "2y", dynamic_cast<Recorded&>( *engine ).value );

    struct Bare : OpenSSLEngine {};

    Bare bare;
    EXPECT_ASSERTION_FAILURE( bare.GetEngine(), "m_engine != NULL" );
}

TEST( KorvelCryptoLibraryCryptosystemTest, RegistersObjectIdentifiersOnce ) {
    OpenSSLCryptosystem cryptosystem;
    int nid =
        cryptosystem.RegisterOID( "1.3.6.1.4.1.58213.99.1", "korvelTestOid", "Korvel Test OID" );
    EXPECT_NE( NID_undef, nid );
    EXPECT_EQ( nid, OBJ_txt2nid( "1.3.6.1.4.1.58213.99.1" ) );
    EXPECT_STREQ( "Korvel Test OID", OBJ_nid2ln( nid ) );
    // Again with the same names, as a second start-up does: the same identifier.
    EXPECT_EQ( nid, cryptosystem.RegisterOID( "1.3.6.1.4.1.58213.99.1", "korvelTestOid",
                                              "Korvel Test OID" ) );
    EXPECT_EQ( NID_undef,
               cryptosystem.RegisterOID( "1.3.6.1.4.1.58213.99.1", "otherName", "Other Name" ) );
    EXPECT_EQ( NID_undef, cryptosystem.RegisterOID( "not an oid", "x", "y" ) );
}

}  // namespace
