// PKCS11KeyTest.cpp - the PKCS#11 engine and token keys, against softhsm tokens.

#define OPENSSL_SUPPRESS_DEPRECATED

#include <openssl/ui.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Key.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Foundation/StringSink.h"
#include "Foundation/VectorSink.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/SoftHSMToken.h"

namespace {

using ::testing::StartsWith;
using OwnedEngine = Owned<Engine*, DisposeByDeleting>;

Range<std::uint8_t const*> Octets( std::string const& text ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( begin, begin + text.size() );
}

std::string const MESSAGE = "the message a token key signs";

OwnedEngine NewEngine( EngineParameters parameters = {} ) {
    parameters.emplace( "ENGINE_PATH", SoftHSMToken::ENGINE_PATH );
    parameters.emplace( "MODULE_PATH", SoftHSMToken::MODULE_PATH );
    return KorvelCryptosystem()->CreateEngine( "ENGINE_PKCS11", parameters );
}

// The text of the engine factory's refusal; empty when an engine came about.
std::string RefusalOf( EngineParameters const& parameters ) {
    try {
        KorvelCryptosystem()->CreateEngine( "ENGINE_PKCS11", parameters );
    } catch ( LoadOpenSSLEngineError const& error ) {
        return error.what();
    }
    return "";
}

// Token tests run in processes of their own (RunInOwnProcess), each with a token holding one
// P-256 key pair labelled "signer key".
class PKCS11KeyTest : public ::testing::Test {
protected:
    static void MakeSignerKey( SoftHSMToken const& token ) {
        token.MakeKeyPair( "EC:prime256v1", "signer key", "01" );
    }

    ScopedDataProtection m_protection;
};

TEST_F( PKCS11KeyTest, TokenKeySignsAndItsPublicHalfVerifies ) {
    RunInOwnProcess( [&] {
        SoftHSMToken hsm;
        MakeSignerKey( hsm );
        OwnedEngine engine = NewEngine();
        // A blank in a label travels percent-encoded.
        std::string const uri = "pkcs11:token=T;object=signer%20key";
        std::unique_ptr<PrivateKey> key( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
            uri, Octets( SoftHSMToken::PIN ), *engine ) );

        std::unique_ptr<AuthenticationCreator> signer( key->NewSigner( Crypto::SHA256 ) );
        // A P-256 signature fits the system's authentication token.
        AuthenticationToken const token = signer->CreateToken( Octets( MESSAGE ) );

        std::unique_ptr<PublicKey> publicKey( key->NewPublicKey() );
        std::unique_ptr<AuthenticationVerifier> verifier(
            publicKey->NewVerifier( Crypto::SHA256 ) );
        verifier->Verify( token, Octets( MESSAGE ) );
        EXPECT_ANY_THROW( verifier->Verify( token, Octets( MESSAGE + "!" ) ) );

        // The token's own public key object is the same key.
        std::unique_ptr<PublicKey> tokenPublic( KorvelCryptosystem()->NewPublicKeyFromPKCS11(
            uri, Octets( SoftHSMToken::PIN ), *engine ) );
        EXPECT_EQ( publicKey->GetFingerprintSHA512()->GetString(),
                   tokenPublic->GetFingerprintSHA512()->GetString() );
        std::unique_ptr<PublicKey> publicClone( tokenPublic->NewClone() );
        std::unique_ptr<AuthenticationVerifier> cloneVerifier(
            publicClone->NewVerifier( Crypto::SHA256 ) );
        cloneVerifier->Verify( token, Octets( MESSAGE ) );

        // A clone loads the key again and signs on its own.
        std::unique_ptr<PrivateKey> clone( key->NewClone() );
        key.reset();
        std::unique_ptr<AuthenticationCreator> cloneSigner( clone->NewSigner( Crypto::SHA256 ) );
        verifier->Verify( cloneSigner->CreateToken( Octets( MESSAGE ) ), Octets( MESSAGE ) );
    } );
}

TEST_F( PKCS11KeyTest, RefusesExportWrongPINUnknownKeysAndOtherEngines ) {
    RunInOwnProcess( [&] {
        SoftHSMToken hsm;
        MakeSignerKey( hsm );
        OwnedEngine engine = NewEngine();
        std::string const uri = "pkcs11:token=T;object=signer%20key";
        // First, while the token is not logged in: once it is, the engine asks for no PIN.
        EXPECT_THROW(
            KorvelCryptosystem()->NewPrivateKeyFromPKCS11( uri, Octets( "4321" ), *engine ),
            OpenSSLPKCS11PrivateKey::NoPrivateKeyFound );
        std::unique_ptr<PrivateKey> key( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
            uri, Octets( SoftHSMToken::PIN ), *engine ) );
        VectorSink sink;
        EXPECT_THROW( key->WritePEM( sink, Octets( "password" ) ),
                      OpenSSLPKCS11PrivateKey::InvalidOperation );
        EXPECT_THROW( key->WritePKCS8( sink, Octets( "" ) ),
                      OpenSSLPKCS11PrivateKey::InvalidOperation );
        EXPECT_TRUE( sink.GetVector().empty() );

        EXPECT_THROW(
            KorvelCryptosystem()->NewPrivateKeyFromPKCS11( "pkcs11:token=T;object=no%20such%20key",
                                                           Octets( SoftHSMToken::PIN ), *engine ),
            OpenSSLPKCS11PrivateKey::NoPrivateKeyFound );
        EXPECT_THROW(
            KorvelCryptosystem()->NewPublicKeyFromPKCS11( "pkcs11:token=T;object=no%20such%20key",
                                                          Octets( SoftHSMToken::PIN ), *engine ),
            OpenSSLPKCS11PublicKey::NoPublicKeyFound );
        // The blank not encoded is not the same label.
        EXPECT_THROW( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
                          "pkcs11:token=T;object=signer", Octets( SoftHSMToken::PIN ), *engine ),
                      OpenSSLPKCS11PrivateKey::NoPrivateKeyFound );

        Engine other;
        EXPECT_THROW( KorvelCryptosystem()->NewPrivateKeyFromPKCS11( uri, Octets( "1234" ), other ),
                      OpenSSLCryptosystem::InvalidEngine );
        EXPECT_THROW( KorvelCryptosystem()->NewPublicKeyFromPKCS11( uri, Octets( "1234" ), other ),
                      OpenSSLCryptosystem::InvalidEngine );
        EXPECT_THROW( KorvelCryptosystem()->NewKeyBuilderForPKCS11( Crypto::EC, "k", other ),
                      OpenSSLCryptosystem::InvalidEngine );
    } );
}

TEST_F( PKCS11KeyTest, EngineParametersAreCheckedBeforeAnythingLoads ) {
    RunInOwnProcess( [&] {
        struct Case {
            EngineParameters parameters;
            std::string text;  // the start of the refusal
        };
        std::string const engine = SoftHSMToken::ENGINE_PATH;
        std::string const module = SoftHSMToken::MODULE_PATH;
        Case const cases[] = {
            { { { "MODULE_PATH", module } }, "Engine path must not be empty" },
            { { { "ENGINE_PATH", engine } }, "Module path must not be empty" },
            // A user type that does not parse never becomes 0, the security officer.
            { { { "ENGINE_PATH", engine }, { "MODULE_PATH", module }, { "USER_TYPE", "0x1" } },
              "Invalid pkcs11 engine user type '0x1'" },
            { { { "ENGINE_PATH", engine }, { "MODULE_PATH", module }, { "USER_TYPE", " 1" } },
              "Invalid pkcs11 engine user type ' 1'" },
            { { { "ENGINE_PATH", engine }, { "MODULE_PATH", module }, { "USER_TYPE", "" } },
              "Invalid pkcs11 engine user type ''" },
            // The stock engine takes no user type: refused rather than logging in as another.
            { { { "ENGINE_PATH", engine }, { "MODULE_PATH", module }, { "USER_TYPE", "1" } },
              "Failed to set pkcs11 engine custom user type to 0x1" },
            { { { "ENGINE_PATH", engine }, { "MODULE_PATH", module }, { "USER_TYPE", "26" } },
              "Failed to set pkcs11 engine custom user type to 0x1a" },
        };
        for ( Case const& c : cases ) {
            SCOPED_TRACE( c.text );
            EXPECT_THAT( RefusalOf( c.parameters ), StartsWith( c.text ) );
        }
        // Names match exactly.
        EXPECT_THROW( KorvelCryptosystem()->CreateEngine( "engine_pkcs11", {} ),
                      Cryptosystem::UnknownEngine );
        EXPECT_EQ( "/opt/k/pkcs11.so", PKCS11EngineUtil::GetDefaultEnginePath( "/opt/k" ) );
    } );
}

// The load state is process-wide, so this case runs in a fresh process of its own.
TEST_F( PKCS11KeyTest, EngineLibraryLoadsOncePerProcess ) {
    RunInOwnProcess( [] {
        // OpenSSL 3 only notes the path; the load itself fails, and leaves the way open.
        EXPECT_THAT( RefusalOf( { { "ENGINE_PATH", "/nonexistent/pkcs11.so" },
                                  { "MODULE_PATH", SoftHSMToken::MODULE_PATH } } ),
                     StartsWith( "OpenSSL failed to load pkcs11 engine\nOpenSSL error: \n" ) );
        // Verbose output is only a wish (and stays on for the process): an engine comes about.
        OwnedEngine first = NewEngine( { { "VERBOSE", "TRUE" } } );
        OwnedEngine second = NewEngine();  // the same path skips the load
        EXPECT_EQ( std::string( "Cannot load a different pkcs11 engine after already loading '" ) +
                       SoftHSMToken::ENGINE_PATH + "'",
                   RefusalOf( { { "ENGINE_PATH", "/usr/lib/other/pkcs11.so" },
                                { "MODULE_PATH", SoftHSMToken::MODULE_PATH } } ) );
    } );
}

TEST_F( PKCS11KeyTest, PromptersAreSharedPerPINAndBoundedByTheKeysAlive ) {
    RunInOwnProcess( [&] {
        SoftHSMToken hsm;
        MakeSignerKey( hsm );
        OwnedEngine owned = NewEngine();
        auto& engine = dynamic_cast<OpenSSLPKCS11Engine&>( *owned );
        std::string text = SoftHSMToken::PIN;
        ProtectedString const pin( text, DataProtection::GetDefaultProtectorType() );
        std::string again = SoftHSMToken::PIN;
        ProtectedString const samePIN( again, DataProtection::GetDefaultProtectorType() );

        auto prompter = engine.GetProtectedStringUI( "uri", pin );
        EXPECT_EQ( prompter, engine.GetProtectedStringUI( "uri", pin ) );
        EXPECT_EQ( prompter, engine.GetProtectedStringUI( "uri", ProtectedString( pin ) ) );
        EXPECT_NE( prompter, engine.GetProtectedStringUI( "uri", samePIN ) );
        EXPECT_NE( prompter, engine.GetProtectedStringUI( "other uri", pin ) );

        // Every load protects the PIN afresh; prompters no key holds any more do not pile up.
        std::string const uri = "pkcs11:token=T;object=signer%20key";
        std::unique_ptr<PrivateKey> kept( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
            uri, Octets( SoftHSMToken::PIN ), engine ) );
        for ( int i = 0; i < 20; ++i ) {
            std::unique_ptr<PrivateKey> key( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
                uri, Octets( SoftHSMToken::PIN ), engine ) );
        }
        // Held: the first prompter here and the kept key's; the last load's goes with the next.
        EXPECT_EQ( 3u, engine.GetPromptersForTesting() );
        std::unique_ptr<AuthenticationCreator> signer( kept->NewSigner( Crypto::SHA256 ) );
        EXPECT_FALSE( signer->CreateToken( Octets( MESSAGE ) ).AsRange().empty() );
    } );
}

TEST_F( PKCS11KeyTest, PrompterListServesSeveralThreads ) {
    RunInOwnProcess( [] {
        OwnedEngine owned = NewEngine();
        auto& engine = dynamic_cast<OpenSSLPKCS11Engine&>( *owned );
        std::vector<std::thread> threads;
        std::atomic<int> mismatches{ 0 };
        for ( int t = 0; t < 4; ++t ) {
            threads.emplace_back( [&engine, &mismatches, t] {
                std::string text = "pin " + std::to_string( t );
                ProtectedString const pin( text, DataProtection::GetDefaultProtectorType() );
                auto const mine = engine.GetProtectedStringUI( "uri", pin );
                for ( int i = 0; i < 50; ++i ) {
                    mismatches += engine.GetProtectedStringUI( "uri", pin ) != mine;
                    std::string other = "other";
                    engine.GetProtectedStringUI(
                        "uri",
                        ProtectedString( other, DataProtection::GetDefaultProtectorType() ) );
                }
            } );
        }
        for ( auto& thread : threads ) {
            thread.join();
        }
        EXPECT_EQ( 0, mismatches.load() );
    } );
}

TEST_F( PKCS11KeyTest, PrompterAnswersOnlyDefaultPasswordPrompts ) {
    std::string text = "secret PIN";
    ProtectedStringUI prompter( ProtectedString( text, DataProtection::GetDefaultProtectorType() ),
                                "uri" );

    struct Case {
        int flags;
        bool verify;
        bool answered;
    };

    Case const cases[] = {
        { UI_INPUT_FLAG_DEFAULT_PWD, false, true },
        { UI_INPUT_FLAG_DEFAULT_PWD, true, true },
        { 0, false, false },
        { UI_INPUT_FLAG_ECHO, false, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.flags );
        UI* ui = UI_new_method( prompter.GetMethod() );
        ASSERT_NE( nullptr, ui );
        UI_add_user_data( ui, &prompter );
        char buffer[64] = {};
        char const* expected = "secret PIN";
        int const added =
            c.verify ? UI_add_verify_string( ui, "PIN: ", c.flags, buffer, 0, 63, expected )
                     : UI_add_input_string( ui, "PIN: ", c.flags, buffer, 0, 63 );
        ASSERT_GT( added, 0 );
        int const processed = UI_process( ui );
        EXPECT_EQ( c.answered, processed == 0 );
        if ( c.answered ) {
            EXPECT_STREQ( "secret PIN", UI_get0_result( ui, 0 ) );
        }
        UI_free( ui );
    }
    // The base interface knows no password.
    OpenSSLUI base( "Test" );
    EXPECT_TRUE( base.ReadPassword().GetUnsafeString().empty() );
}

}  // namespace
