// KeyLoaderTest.cpp - key descriptions with password files, keys loaded from files made by the
// openssl command, and the making of the PKCS#11 engine.

#include "Cryptosystem/KeyLoader.h"

#include <atomic>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/DataProtectionSerialization.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Cryptosystem/Tests/CryptosystemTestSupport.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Cryptosystem/ZeroingStorage.h"
#include "Foundation/OctetSource.h"
#include "Foundation/StringSink.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/SoftHSMToken.h"

namespace {

// Keys made by the openssl command: an EC key in the clear, an RSA key encrypted with the
// password "s3cret", and the DER public halves of both; "password.blob" holds the password as a
// protected blob and "password.txt" the plain text.
class KeyLoaderTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_folder = new CryptoTestFolder;
        s_folder->Shell(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out ec.key && "
            "openssl pkey -in ec.key -pubout -outform DER -out ec.pub" );
        s_folder->Shell(
            "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -aes-256-cbc -pass "
            "pass:s3cret -out rsa.key && openssl pkey -in rsa.key -passin pass:s3cret -pubout "
            "-outform DER -out rsa.pub" );
        s_folder->Write( "password.txt", "s3cret\n" );
    }

    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }

    // The blob is sealed under this test's own user key.
    KeyLoaderTest() : m_folder( *s_folder ), m_loader( m_threads, "/opt/korvel" ) {
        std::string password = "s3cret";
        m_folder.Write( "password.blob",
                        DataProtectionSerialization::MakeSerializedBlob( password ) + "\n" );
    }

    // The DER public half of a loaded private key.
    static std::string PublicDer( PrivateKey const& key ) {
        StringSink sink;
        Owned<PublicKey*>( key.NewPublicKey() )->WriteX509( sink );
        return sink.TakeString();
    }

    ScopedDataProtection m_protection;
    Posix::ThreadModel m_threads;
    static inline CryptoTestFolder* s_folder = nullptr;
    CryptoTestFolder const& m_folder;
    KeyLoader m_loader;
};

using CryptoTest::TextOf;

TEST_F( KeyLoaderTest, OnlyALeadingLowerCaseSchemeNamesAToken ) {
    struct {
        char const* location;
        KeyLoadSpec::KeyType type;
    } const cases[] = {
        { "pkcs11:token=korvel;object=server", KeyLoadSpec::HSM },
        { "pkcs11:", KeyLoadSpec::HSM },
        { "PKCS11:token=korvel", KeyLoadSpec::File },
        { "/keys/pkcs11:object", KeyLoadSpec::File },
        { "", KeyLoadSpec::File },
    };

    for ( auto const& row : cases ) {
        SCOPED_TRACE( row.location );
        EXPECT_EQ( row.type, KeyLoadSpec::ParseKeyType( row.location ) );
        EXPECT_EQ( row.type, KeyLoadSpec( row.location, std::string() ).GetType() );
    }
}

TEST_F( KeyLoaderTest, LoadsPlainAndPasswordProtectedKeyFiles ) {
    Owned<PrivateKey*> ec = m_loader.LoadKey( KeyLoadSpec( m_folder.Path( "ec.key" ), "" ) );
    ASSERT_NE( nullptr, ec.Get() );
    EXPECT_EQ( m_folder.Read( "ec.pub" ), PublicDer( *ec ) );

    KeyLoadSpec protectedSpec( m_folder.Path( "rsa.key" ), m_folder.Path( "password.blob" ) );
    EXPECT_STREQ( "s3cret", protectedSpec.GetPassword().GetUnsafeString().c_str() );
    Owned<PrivateKey*> rsa = m_loader.LoadKey( protectedSpec );
    ASSERT_NE( nullptr, rsa.Get() );
    EXPECT_EQ( m_folder.Read( "rsa.pub" ), PublicDer( *rsa ) );

    Owned<PublicKey*> publicKey =
        m_loader.LoadPublicKey( KeyLoadSpec( m_folder.Path( "ec.pub" ), "" ) );
    ASSERT_NE( nullptr, publicKey.Get() );
    StringSink der;
    publicKey->WriteX509( der );
    EXPECT_EQ( m_folder.Read( "ec.pub" ), der.GetString() );

    EXPECT_EQ( nullptr, m_loader.LoadKey( KeyLoadSpec( "", "" ) ).Get() );
    EXPECT_EQ( nullptr, m_loader.LoadPublicKey( KeyLoadSpec( "", "" ) ).Get() );
}

TEST_F( KeyLoaderTest, PasswordFilesMustHoldAProtectedBlob ) {
    CapturedLog log;
    for ( std::string name : { "password.txt", "missing.blob" } ) {
        SCOPED_TRACE( name );
        std::string const prefix =
            "Error reading private key password file: " + m_folder.Path( name ) + " - ";
        std::string text = TextOf( [&] { KeyLoadSpec( "key.pem", m_folder.Path( name ) ); } );
        EXPECT_EQ( 0u, text.rfind( prefix, 0 ) ) << text;
        EXPECT_GT( text.size(), prefix.size() );
        EXPECT_TRUE( log.Contains( text ) );
    }
    EXPECT_THROW( KeyLoadSpec( "key.pem", m_folder.Path( "password.txt" ) ), DetailedException );
}

TEST_F( KeyLoaderTest, FailuresNameTheKindThePathAndTheCause ) {
    std::string const missing = m_folder.Path( "missing.key" );
    std::string text = TextOf( [&] { m_loader.LoadKey( KeyLoadSpec( missing, "" ) ); } );
    std::string const prefix = "Unable to read private key from file with path " + missing +
                               " - Failed to open file \"" + missing + "\"";
    EXPECT_EQ( 0u, text.rfind( prefix, 0 ) ) << text;
    EXPECT_THROW( m_loader.LoadKey( KeyLoadSpec( missing, "" ) ), KeyLoader::KeyLoadFailed );

    // The encrypted key without its password, and a public key file given as a private key.
    for ( KeyLoadSpec const& spec : { KeyLoadSpec( m_folder.Path( "rsa.key" ), "" ),
                                      KeyLoadSpec( m_folder.Path( "ec.pub" ), "" ) } ) {
        std::string failure = TextOf( [&] { m_loader.LoadKey( spec ); } );
        EXPECT_EQ( 0u, failure.rfind( "Unable to read private key from file with path " +
                                          spec.GetLocation() + " - ",
                                      0 ) )
            << failure;
    }
    std::string publicFailure =
        TextOf( [&] { m_loader.LoadPublicKey( KeyLoadSpec( m_folder.Path( "ec.key" ), "" ) ); } );
    EXPECT_EQ(
        0u, publicFailure.rfind(
                "Unable to read public key from file with path " + m_folder.Path( "ec.key" ), 0 ) )
        << publicFailure;

    KeyLoadSpec unknown( "somewhere", static_cast<KeyLoadSpec::KeyType>( 7 ), ProtectedString() );
    EXPECT_EQ(
        "Unable to read private key from <Unknown> with path somewhere - Unknown key type: 7",
        TextOf( [&] { m_loader.LoadKey( unknown ); } ) );
    EXPECT_EQ( "Unable to read public key from <Unknown> with path somewhere - Unknown key type: 7",
               TextOf( [&] { m_loader.LoadPublicKey( unknown ); } ) );
}

TEST_F( KeyLoaderTest, TokenKeysNeedTheModuleAndEnginePaths ) {
    CapturedLog log;
    EXPECT_EQ( "/opt/korvel/pkcs11.so", m_loader.GetPKCS11EnginePath() );
    EXPECT_EQ( "", m_loader.GetPKCS11ModulePath() );
    EXPECT_EQ(
        "Unable to read private key from HSM with path pkcs11:object=server - HSMModulePath "
        "must be configured to use HSM",
        TextOf( [&] { m_loader.LoadKey( KeyLoadSpec( "pkcs11:object=server", "" ) ); } ) );
    EXPECT_TRUE( log.Contains(
        "Aborting PKCS11 initialization, HSMModulePath must be configured to use HSM" ) );

    m_loader.SetPKCS11ModulePath( "/usr/lib/softhsm/libsofthsm2.so" );
    m_loader.SetPKCS11EnginePath( "" );
    EXPECT_EQ( "HSMEnginePath must be configured to use HSM",
               TextOf( [&] { m_loader.MaybeInitPKCS11(); } ) );
    EXPECT_THROW( m_loader.GetEngine(), KeyLoader::KeyLoaderMisconfiguration );
}

// The engine registry of the installed cryptosystem is real; only the engine it makes is a
// stand-in that records what it was made with.
class RecordedEngine : public Engine {};

TEST_F( KeyLoaderTest, MakesTheEngineOnceWithItsSettings ) {
    std::atomic<int> made{ 0 };
    EngineParameters seen;
    KorvelCryptosystem()->RegisterEngine( "ENGINE_PKCS11", [&]( EngineParameters const& p ) {
        ++made;
        seen = p;
        return new RecordedEngine;
    } );
    m_loader.SetPKCS11ModulePath( "/usr/lib/softhsm/libsofthsm2.so" );
    m_loader.SetPKCS11UserType( true, 255 );

    CapturedLog log;
    std::vector<Owned<Thread*, DisposeByDeleting>> threads;
    for ( int i = 0; i < 4; ++i ) {
        threads.push_back( m_threads.NewThread( [&] { m_loader.GetEngine(); } ) );
    }
    threads.clear();
    Engine& engine = m_loader.GetEngine();
    EXPECT_NE( nullptr, dynamic_cast<RecordedEngine*>( &engine ) );
    EXPECT_EQ( 1, made.load() );
    EXPECT_EQ( ( EngineParameters{ { "ENGINE_PATH", "/opt/korvel/pkcs11.so" },
                                   { "MODULE_PATH", "/usr/lib/softhsm/libsofthsm2.so" },
                                   { "USER_TYPE", "255" } } ),
               seen );
    EXPECT_TRUE( log.Contains( "Successfully completed PKCS11 initialization." ) );
    EXPECT_TRUE( log.Contains( "PKCS11 initialization previously completed." ) );

    // A key load goes to the cryptosystem with that engine, which refuses the stand-in; the
    // engine stays.
    std::string text =
        TextOf( [&] { m_loader.LoadKey( KeyLoadSpec( "pkcs11:object=server", "" ) ); } );
    EXPECT_EQ(
        0u,
        text.rfind( "Unable to read private key from HSM with path pkcs11:object=server - ", 0 ) )
        << text;
    EXPECT_EQ( 1, made.load() );
}

TEST_F( KeyLoaderTest, AFailedEngineIsTriedAgainOnTheNextKey ) {
    int calls = 0;
    KorvelCryptosystem()->RegisterEngine( "ENGINE_PKCS11",
                                          [&]( EngineParameters const& p ) -> Engine* {
                                              ++calls;
                                              EXPECT_EQ( 0u, p.count( "USER_TYPE" ) );
                                              if ( calls == 1 ) {
                                                  throw DetailedException( "no such module" );
                                              }
                                              return calls == 2 ? nullptr : new RecordedEngine;
                                          } );
    m_loader.SetPKCS11ModulePath( "/nonexistent/module.so" );
    CapturedLog log;
    EXPECT_EQ( "Unable to initialize PKCS11 engine: no such module",
               TextOf( [&] { m_loader.MaybeInitPKCS11(); } ) );
    EXPECT_EQ( "Error initializing HSM support", TextOf( [&] { m_loader.MaybeInitPKCS11(); } ) );
    EXPECT_NO_THROW( m_loader.MaybeInitPKCS11() );
    EXPECT_EQ( 3, calls );
    EXPECT_TRUE( log.Contains( "Unable to initialize PKCS11 engine: no such module" ) );
    EXPECT_TRUE(
        log.Contains( "Aborting PKCS11 initialization, failed to create PKCS11 engine." ) );
}

TEST_F( KeyLoaderTest, LoadsTokenKeysByURIWithThePINFromAPasswordFile ) {
    RunInOwnProcess( [&] {
        SoftHSMToken hsm;
        hsm.MakeKeyPair( "EC:prime256v1", "server key", "01" );
        std::string pin = SoftHSMToken::PIN;
        m_folder.Write( "pin.blob", DataProtectionSerialization::MakeSerializedBlob( pin ) );
        m_loader.SetPKCS11ModulePath( SoftHSMToken::MODULE_PATH );
        m_loader.SetPKCS11EnginePath( SoftHSMToken::ENGINE_PATH );
        std::string const uri = "pkcs11:token=T;object=server%20key";
        KeyLoadSpec spec( uri, m_folder.Path( "pin.blob" ) );
        ASSERT_EQ( KeyLoadSpec::HSM, spec.GetType() );

        CapturedLog log;
        Owned<PrivateKey*> key = m_loader.LoadKey( spec );
        ASSERT_NE( nullptr, key.Get() );
        Owned<PublicKey*> tokenPublic = m_loader.LoadPublicKey( spec );
        ASSERT_NE( nullptr, tokenPublic.Get() );
        EXPECT_EQ( Owned<PublicKey*>( key->NewPublicKey() )->GetFingerprintSHA512()->GetString(),
                   tokenPublic->GetFingerprintSHA512()->GetString() );
        EXPECT_TRUE( log.Contains( "Loading PKCS11 private key with URI: " + uri ) );
        EXPECT_TRUE( log.Contains( "Loading PKCS11 public key with URI: " + uri ) );
        EXPECT_TRUE( log.Contains( "PKCS11 initialization previously completed." ) );

        std::string missing = TextOf( [&] {
            m_loader.LoadKey( KeyLoadSpec( "pkcs11:token=T;object=no%20such%20key",
                                           m_folder.Path( "pin.blob" ) ) );
        } );
        EXPECT_EQ( 0u, missing.rfind( "Unable to read private key from HSM with path "
                                      "pkcs11:token=T;object=no%20such%20key - ",
                                      0 ) )
            << missing;
    } );
}

TEST_F( KeyLoaderTest, AMissingModuleOrEngineFailsTheTokenKey ) {
    RunInOwnProcess( [&] {
        CapturedLog log;
        // The engine loads the module only for the first key, so the engine comes about and the
        // key is what fails.
        m_loader.SetPKCS11ModulePath( m_folder.Path( "no-such-module.so" ) );
        m_loader.SetPKCS11EnginePath( SoftHSMToken::ENGINE_PATH );
        std::string text =
            TextOf( [&] { m_loader.LoadKey( KeyLoadSpec( "pkcs11:token=T;object=k", "" ) ); } );
        EXPECT_EQ( 0u, text.rfind( "Unable to read private key from HSM with path "
                                   "pkcs11:token=T;object=k - ",
                                   0 ) )
            << text;
        EXPECT_THROW( m_loader.LoadPublicKey( KeyLoadSpec( "pkcs11:token=T;object=k", "" ) ),
                      KeyLoader::KeyLoadFailed );

        // An engine library that is not there fails the engine itself, every time.
        KeyLoader other( m_threads, m_folder.Path( "no-such-folder" ) );
        other.SetPKCS11ModulePath( SoftHSMToken::MODULE_PATH );
        for ( int attempt = 0; attempt < 2; ++attempt ) {
            text = TextOf( [&] { other.LoadKey( KeyLoadSpec( "pkcs11:token=T;object=k", "" ) ); } );
            EXPECT_EQ( 0u, text.rfind( "Unable to read private key from HSM with path "
                                       "pkcs11:token=T;object=k - Unable to initialize PKCS11 "
                                       "engine: ",
                                       0 ) )
                << text;
        }
        EXPECT_TRUE( log.Contains( "Unable to initialize PKCS11 engine: " ) );
    } );
}

// A source that hands out its bytes a few at a time and remembers the buffers it filled.
class TricklingSource : public OctetSource {
public:
    explicit TricklingSource( std::string bytes ) : m_bytes( std::move( bytes ) ) {}

    std::size_t ReadSome( Range<std::uint8_t*> buffer ) override {
        m_buffers.push_back( buffer.begin() );
        if ( m_stalls++ % 2 == 0 ) {
            return 0;  // nothing this time, yet not exhausted
        }
        std::size_t count = std::min<std::size_t>( { 1000, buffer.size(), m_bytes.size() - m_at } );
        std::copy_n( m_bytes.data() + m_at, count, buffer.begin() );
        m_at += count;
        exhausted = m_at == m_bytes.size();
        return count;
    }

    std::vector<std::uint8_t*> m_buffers;

private:
    std::string m_bytes;
    std::size_t m_at = 0;
    unsigned m_stalls = 0;
};

TEST( ZeroingReadTest, ReadsStraightIntoZeroingStorage ) {
    std::string bytes;
    for ( int i = 0; i < 20000; ++i ) {
        bytes.push_back( static_cast<char>( i * 7 ) );
    }
    TricklingSource source( bytes );
    ZeroingData read = ReadIntoZeroingData( source );
    EXPECT_EQ( bytes, std::string( read.begin(), read.end() ) );
    // The last read went into the storage that was handed back, not into a buffer on the way.
    std::uint8_t* last = source.m_buffers.back();
    EXPECT_TRUE( last >= read.data() && last < read.data() + read.capacity() );

    TricklingSource empty( "" );
    empty.exhausted = true;
    EXPECT_TRUE( ReadIntoZeroingData( empty ).empty() );
}

}  // namespace
