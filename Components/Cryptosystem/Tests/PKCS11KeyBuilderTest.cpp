// PKCS11KeyBuilderTest.cpp - key pairs generated inside softhsm tokens, and their URIs.

#include <memory>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11Engine.h"
#include "Cryptosystem/OpenSSL/OpenSSLPKCS11KeyBuilder.h"
#include "Cryptosystem/PKCS11Module.h"
#include "Cryptosystem/PKCS11URI.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Foundation/VectorSink.h"
#include "Protobuf/Crypto.pb.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/SoftHSMToken.h"

namespace {

using ::testing::MatchesRegex;
using ::testing::StartsWith;
using OwnedEngine = Owned<Engine*, DisposeByDeleting>;
using OwnedBuilder = std::unique_ptr<PKCS11KeyBuilder>;

Range<std::uint8_t const*> Octets( std::string const& text ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( begin, begin + text.size() );
}

OwnedEngine NewEngine( std::string const& modulePath = SoftHSMToken::MODULE_PATH ) {
    return KorvelCryptosystem()->CreateEngine(
        "ENGINE_PKCS11",
        { { "ENGINE_PATH", SoftHSMToken::ENGINE_PATH }, { "MODULE_PATH", modulePath } } );
}

OwnedBuilder NewBuilder( Engine& engine,
                         Crypto::KeyType type,
                         std::string const& label,
                         std::string const& pin = SoftHSMToken::PIN ) {
    OwnedBuilder builder( KorvelCryptosystem()->NewKeyBuilderForPKCS11( type, label, engine ) );
    builder->SetPIN( Octets( pin ) );
    return builder;
}

OwnedBuilder NewP256Builder( Engine& engine, std::string const& label ) {
    OwnedBuilder builder = NewBuilder( engine, Crypto::EC, label );
    builder->SetEllipticCurve( Crypto::PRIME256V1 );
    return builder;
}

// The text of what Generate throws; empty when it makes a key.
std::string GenerateFailure( PKCS11KeyBuilder& builder ) {
    try {
        builder.Generate();
    } catch ( std::exception const& error ) {
        return error.what();
    }
    return "";
}

// The slot of softhsm's free, uninitialised token.
unsigned UninitializedSlot() {
    PKCS11Module module( SoftHSMToken::MODULE_PATH );
    PKCS11Session session( module, Potential<unsigned>(), false );  // initialises the module
    CK_ULONG count = 8;
    CK_SLOT_ID slots[8];
    PKCS11Module::CheckOK( module.Functions().C_GetSlotList( CK_TRUE, slots, &count ), "slots" );
    for ( CK_ULONG i = 0; i < count; ++i ) {
        CK_TOKEN_INFO info;
        PKCS11Module::CheckOK( module.Functions().C_GetTokenInfo( slots[i], &info ), "info" );
        if ( ( info.flags & CKF_TOKEN_INITIALIZED ) == 0 ) {
            return static_cast<unsigned>( slots[i] );
        }
    }
    throw std::runtime_error( "no such slot" );
}

class PKCS11KeyBuilderTest : public ::testing::Test {
protected:
    ScopedDataProtection m_protection;
};

TEST_F( PKCS11KeyBuilderTest, GeneratesTokenKeysNamedByEncodedURIs ) {
    RunInOwnProcess( [] {
        // Blanks and URI delimiters in the labels stay inside their attributes.
        SoftHSMToken hsm( "Agent Token" );
        OwnedEngine engine = NewEngine();
        std::string const label = "new key; a/b?c%d=e";
        Owned<PrivateKeyURIPair*, DisposeByDeleting> pair =
            NewP256Builder( *engine, label )->Generate();
        EXPECT_THAT( pair->GetURI(),
                     MatchesRegex( "pkcs11:token=Agent%20Token;object=new%20key%3b%20a%2fb%3fc%25d%"
                                   "3de;id=(%[0-9a-f][0-9a-f]){4}" ) );

        std::unique_ptr<AuthenticationCreator> signer(
            pair->GetPrivateKey()->NewSigner( Crypto::SHA256 ) );
        AuthenticationToken const token = signer->CreateToken( Octets( "message" ) );
        std::unique_ptr<PublicKey> publicKey( pair->GetPrivateKey()->NewPublicKey() );
        std::unique_ptr<AuthenticationVerifier> verifier(
            publicKey->NewVerifier( Crypto::SHA256 ) );
        verifier->Verify( token, Octets( "message" ) );

        // The URI names the key for later loads.
        std::unique_ptr<PrivateKey> loaded( KorvelCryptosystem()->NewPrivateKeyFromPKCS11(
            pair->GetURI(), Octets( SoftHSMToken::PIN ), *engine ) );
        std::unique_ptr<PublicKey> loadedPublic( loaded->NewPublicKey() );
        EXPECT_EQ( publicKey->GetFingerprintSHA512()->GetString(),
                   loadedPublic->GetFingerprintSHA512()->GetString() );

        OwnedPrivateKey released = pair->ReleasePrivateKey();
        EXPECT_NE( nullptr, released.Get() );
        EXPECT_EQ( nullptr, pair->GetPrivateKey() );

        // A second key under the label is refused before anything is generated.
        EXPECT_EQ( "PKCS11DuplicateKeyName: Duplicate key name A key with label '" + label +
                       "' already exists.",
                   GenerateFailure( *NewP256Builder( *engine, label ) ) );
        hsm.Run( "test \"$(pkcs11-tool --module " + std::string( SoftHSMToken::MODULE_PATH ) +
                 " --login --pin 1234 --list-objects --type privkey | grep -c 'label:')\" = 1" );

        // RSA, in another label of the same token.
        OwnedBuilder rsa = NewBuilder( *engine, Crypto::RSA, "rsa key" );
        rsa->SetKeySize( 2048 );
        Owned<PrivateKeyURIPair*, DisposeByDeleting> rsaPair = rsa->Generate();
        EXPECT_THAT( rsaPair->GetURI(),
                     StartsWith( "pkcs11:token=Agent%20Token;object=rsa%20key;id=%" ) );
        std::unique_ptr<PublicKey> rsaPublic( rsaPair->GetPrivateKey()->NewPublicKey() );
        VectorSink der;
        rsaPublic->WriteX509( der );
        EXPECT_GT( der.GetVector().size(), 256u );
        EXPECT_THROW( rsaPair->GetPrivateKey()->WritePEM( der, Octets( "password" ) ),
                      OpenSSLPKCS11PrivateKey::InvalidOperation );
    } );
}

TEST_F( PKCS11KeyBuilderTest, RefusesWrongPINParametersAndSlots ) {
    RunInOwnProcess( [] {
        SoftHSMToken hsm;
        OwnedEngine engine = NewEngine();
        // First, while nothing in the process is logged in to the token.
        OwnedBuilder wrongPIN = NewBuilder( *engine, Crypto::EC, "k", "4321" );
        wrongPIN->SetEllipticCurve( Crypto::PRIME256V1 );
        EXPECT_EQ( "PKCS11 error on performing user login: 0xa0", GenerateFailure( *wrongPIN ) );

        // Every generation closes the session it opened, failed ones too.
        PKCS11Module module( SoftHSMToken::MODULE_PATH );
        // The module numbers the process's sessions from 1 and reuses closed numbers.
        auto openSessions = [&module] {
            int count = 0;
            for ( CK_SESSION_HANDLE handle = 1; handle <= 64; ++handle ) {
                CK_SESSION_INFO info;
                count += module.Functions().C_GetSessionInfo( handle, &info ) == CKR_OK;
            }
            return count;
        };
        // The first look for a duplicate opens the engine's own session, which stays.
        EXPECT_THROW( NewBuilder( *engine, Crypto::EC, "k" )->Generate(),
                      MissingRequiredKeyParameter );
        int const before = openSessions();
        for ( int i = 0; i < 3; ++i ) {
            EXPECT_THROW( NewBuilder( *engine, Crypto::EC, "k" )->Generate(),
                          MissingRequiredKeyParameter );
        }
        EXPECT_EQ( before, openSessions() );

        OwnedBuilder ec = NewBuilder( *engine, Crypto::EC, "k" );
        EXPECT_THROW( ec->SetKeySize( 256 ), IllegalKeyParameter );
        OwnedBuilder rsa = NewBuilder( *engine, Crypto::RSA, "k" );
        EXPECT_THROW( rsa->SetEllipticCurve( Crypto::PRIME256V1 ), IllegalKeyParameter );
        // Missing after the session was opened and logged in; a builder generates once.
        EXPECT_THROW( rsa->Generate(), MissingRequiredKeyParameter );
        EXPECT_ASSERTION_FAILURE( rsa->Generate(), "!m_done" );
        EXPECT_THROW( NewBuilder( *engine, Crypto::EC, "k" )->Generate(),
                      MissingRequiredKeyParameter );
        // The curve is checked when generating.
        ec->SetEllipticCurve( static_cast<Crypto::EllipticCurveName>( 0 ) );
        EXPECT_THROW( ec->Generate(), IllegalKeyParameter );
        EXPECT_THROW( NewBuilder( *engine, static_cast<Crypto::KeyType>( 0 ), "k" )->Generate(),
                      UnknownKeyType );

        unsigned const freeSlot = UninitializedSlot();
        OwnedBuilder uninitialized = NewP256Builder( *engine, "k" );
        uninitialized->SetSlotID( freeSlot );
        EXPECT_EQ(
            "PKCS11InitException: Failed to initialize PKCS11 session Specified slot ID is not "
            "initialized.",
            GenerateFailure( *uninitialized ) );
        OwnedBuilder ignored = NewP256Builder( *engine, "k" );
        ignored->SetSlotID( freeSlot ).SetIgnoreUninitializedToken( true );
        // Let through, the free slot's token then refuses a session.
        EXPECT_THAT( GenerateFailure( *ignored ),
                     StartsWith( "PKCS11 error on opening session on slot " +
                                 std::to_string( freeSlot ) + ": 0x" ) );
        OwnedBuilder noSuchSlot = NewP256Builder( *engine, "k" );
        noSuchSlot->SetSlotID( 4242 );
        EXPECT_EQ( "PKCS11 error on getting token info for slot 4242: 0x3",
                   GenerateFailure( *noSuchSlot ) );

        OwnedEngine elsewhere = NewEngine( "/nonexistent/module.so" );
        EXPECT_THAT(
            [&] { KorvelCryptosystem()->NewKeyBuilderForPKCS11( Crypto::EC, "k", *elsewhere ); },
            ::testing::ThrowsMessage<DynamicLibrary::LibraryLoadException>(
                StartsWith( "Unable to load library '/nonexistent/module.so'" ) ) );
    } );
}

TEST( PKCS11URITest, EncodesEverythingOutsideTheUnreservedSet ) {
    struct Case {
        std::string text;
        std::string encoded;
    };

    Case const cases[] = {
        { "Agent Token", "Agent%20Token" },
        { "AZaz09-._~", "AZaz09-._~" },
        { ";/?%=&:@,+#[]", "%3b%2f%3f%25%3d%26%3a%40%2c%2b%23%5b%5d" },
        { std::string( "\0\x7f\xff", 3 ), "%00%7f%ff" },  // bytes beyond ASCII and NUL
        { "", "" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.encoded );
        EXPECT_EQ( c.encoded, PKCS11URI::EncodeAttribute( c.text ) );
    }
    std::uint8_t const id[] = { 0x0a, 0x00, 0xff, 0x01 };
    EXPECT_EQ( "pkcs11:token=T;object=my%20key;id=%0a%00%ff%01",
               PKCS11URI::MakeKeyURI( "T", "my key", Range<std::uint8_t const*>( id, id + 4 ) ) );
}

}  // namespace
