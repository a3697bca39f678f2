// CertificateValidatorsTest.cpp - the root-key and pinned validators on hand-made chains and in
// real handshakes, and the root-key identity selector with its server-name text.

#include "Network/CertificateValidators.h"

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/CertificateName.h"
#include "Cryptosystem/CertificateSigning.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Foundation/StringSink.h"
#include "Network/RootCertificateSSLSelector.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

using namespace TLSTest;

OwnedPrivateKey NewKey() {
    Owned<KeyBuilder*> builder( KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::PRIME256V1 );
    return builder->Generate();
}

Owned<CertificateName*> Name( std::string const& commonName ) {
    Owned<CertificateName*> name( KorvelCryptosystem()->NewCertificateName() );
    name->SetCommonName( commonName );
    return name;
}

// A certificate for the subject's key issued under the issuer's key, valid from notBefore to
// notAfter seconds after now.
Owned<Certificate*> Issue( PrivateKey const& issuerKey,
                           std::string const& issuer,
                           PrivateKey const& subjectKey,
                           std::string const& subject,
                           bool isCA,
                           double notBefore = -3600,
                           double notAfter = 86400 ) {
    Owned<CertificateSigner*> signer( issuerKey.NewCertificateSigner( Crypto::SHA256 ) );
    signer->SetIssuer( *Name( issuer ) );
    signer->SetNotBeforeDuration( TimeDifference( notBefore ) );
    signer->SetNotAfterDuration( TimeDifference( notAfter ) );
    Owned<PublicKey*> publicKey( subjectKey.NewPublicKey() );
    Owned<CertificateSigningRequest*> request(
        KorvelCryptosystem()->NewCertificateSigningRequest( *publicKey ) );
    request->SetSubject( *Name( subject ) );
    Owned<ExtensionBuilder*> extensions( signer->NewExtensionBuilder() );
    extensions->NewBasicConstraints( isCA, Potential<unsigned>() );
    return signer->Sign( *request, *extensions );
}

Owned<OpenSSLCertificateChain*> ChainOf( std::vector<Certificate const*> const& certificates ) {
    OpenSSLCertificateStackBuilder builder;
    for ( Certificate const* certificate : certificates ) {
        builder.PushBack( *certificate );
    }
    return builder.BuildChain();
}

Owned<OpenSSLCertificateCollection*> CollectionOf(
    std::vector<Certificate const*> const& certificates ) {
    OpenSSLCertificateStackBuilder builder;
    for ( Certificate const* certificate : certificates ) {
        builder.PushBack( *certificate );
    }
    return builder.BuildCollection();
}

// What the engine shows a validator at one step, made by hand.
class StepContext : public CertificateChainValidationContext {
public:
    StepContext( CertificateChain const& chain, unsigned depth, int code )
        : m_chain( chain ), m_depth( depth ), m_code( code ) {}

    CertificateChain const& GetChain() const override { return m_chain; }

    unsigned GetErrorDepth() const override { return m_depth; }

    int GetErrorCode() const override { return m_code; }

    Owned<CryptoLibraryString*> GetErrorDescription() const override {
        return Owned<CryptoLibraryString*>( new CryptoLibraryString( "what went wrong" ) );
    }

private:
    CertificateChain const& m_chain;
    unsigned m_depth;
    int m_code;
};

AbsoluteTime Now() {
    return AbsoluteTime( static_cast<double>( std::time( nullptr ) ) - 978307200.0 );
}

// A root key with its self-signed CA certificate, a leaf signed directly by it, and a leaf of
// the same name signed by another key.
class ValidatorTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { InstallCryptosystem(); }

    ValidatorTest()
        : rootKey( NewKey() ),
          otherKey( NewKey() ),
          leafKey( NewKey() ),
          root( Issue( *rootKey, "Pinned Root", *rootKey, "Pinned Root", true ) ),
          leaf( Issue( *rootKey, "Pinned Root", *leafKey, "leaf.example", false ) ),
          strangerLeaf( Issue( *otherKey, "Pinned Root", *leafKey, "leaf.example", false ) ),
          clock( Now() ) {}

    OwnedPrivateKey rootKey;
    OwnedPrivateKey otherKey;
    OwnedPrivateKey leafKey;
    Owned<Certificate*> root;
    Owned<Certificate*> leaf;
    Owned<Certificate*> strangerLeaf;
    SimulatedClock clock;
};

TEST_F( ValidatorTest, RootKeyValidatorForgivesOnlyWhatAnUnanchoredChainRaises ) {
    Owned<PublicKey*> rootPublic( rootKey->NewPublicKey() );
    RootPublicKeyCertificateValidator const validator( *rootPublic, clock );
    auto const chain = ChainOf( { leaf.Get(), root.Get() } );

    struct Case {
        bool preverified;
        unsigned depth;
        int code;
        bool valid;
    };

    Case const cases[] = {
        { true, 0, 0, true },
        { false, 1, 20, true },   // the untrusted self-signed root at the top
        { false, 0, 20, false },  // ... but not below it
        { false, 0, 21, true },   // issuer not found, at the leaf
        { false, 1, 21, false },
        { false, 0, 22, true },  // leaf signature not verifiable
        { false, 1, 22, false },
        { false, 1, 62, true },  // host-name mismatch, at any depth
        { false, 0, 62, true },
        { false, 0, 23, false },  // revoked
        { false, 0, 19, false },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( testing::Message() << c.code << " at " << c.depth );
        CapturedLog log;
        EXPECT_EQ( c.valid,
                   validator.IsValid( c.preverified, StepContext( *chain, c.depth, c.code ) ) );
        if ( c.valid ) {
            EXPECT_EQ( "", log.AllText() );
        } else {
            std::string const subject = c.depth == 0 ? "/CN=leaf.example" : "/CN=Pinned Root";
            EXPECT_EQ( "RootPublicKeyCertificateValidator: Failed handshake at depth: " +
                           std::to_string( c.depth ) + ", error code: " + std::to_string( c.code ) +
                           ": what went wrong. Certificate subject: " + subject,
                       log.AllText() );
        }
    }
}

TEST_F( ValidatorTest, RootKeyValidatorRefusesOtherSignersAndCertificatesOutOfDate ) {
    Owned<PublicKey*> rootPublic( rootKey->NewPublicKey() );
    RootPublicKeyCertificateValidator const validator( *rootPublic, clock );
    {
        CapturedLog log;
        auto const chain = ChainOf( { strangerLeaf.Get() } );
        EXPECT_FALSE( validator.IsValid( true, StepContext( *chain, 0, 0 ) ) );
        EXPECT_EQ( "RootPublicKeyCertificateValidator: Certificate not signed by root public key.",
                   log.AllText() );
        EXPECT_FALSE( validator.MatchesRootKey( *chain ) );
    }
    // A root not valid until tomorrow fails like an expired leaf, whatever the engine said.
    Owned<Certificate*> futureRoot(
        Issue( *rootKey, "Pinned Root", *rootKey, "Pinned Root", true, 86400, 2 * 86400 ) );

    struct Case {
        std::vector<Certificate const*> chain;
        TimeDifference shift;
        std::string subject;
    };

    Case const cases[] = {
        { { leaf.Get(), futureRoot.Get() }, TimeDifference( 0 ), "/CN=Pinned Root" },
        { { leaf.Get(), root.Get() }, TimeDifference( 2 * 86400 ), "/CN=leaf.example" },
        { { leaf.Get(), root.Get() }, TimeDifference( -2 * 3600 ), "/CN=leaf.example" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.subject );
        SimulatedClock shifted( Now() + c.shift );
        RootPublicKeyCertificateValidator const dated( *rootPublic, shifted );
        CapturedLog log;
        auto const chain = ChainOf( c.chain );
        EXPECT_FALSE( dated.IsValid( true, StepContext( *chain, 0, 0 ) ) );
        EXPECT_EQ( "RootPublicKeyCertificateValidator: Expired certificate: " + c.subject,
                   log.AllText() );
    }
}

TEST_F( ValidatorTest, PinnedValidatorTrustsItsCertificatesButNotOutOfDateOnes ) {
    auto const pinned = CollectionOf( { root.Get(), leaf.Get() } );
    PinnedCertificateValidator const validator( *pinned );
    auto const pinnedChain = ChainOf( { leaf.Get(), root.Get() } );
    auto const strangerChain = ChainOf( { strangerLeaf.Get() } );
    auto const rootFirst = ChainOf( { root.Get() } );
    // The engine's verdict does not matter for trust...
    EXPECT_TRUE( validator.IsValid( false, StepContext( *pinnedChain, 1, 20 ) ) );
    EXPECT_TRUE( validator.IsValid( false, StepContext( *rootFirst, 0, 18 ) ) );
    EXPECT_FALSE( validator.IsValid( true, StepContext( *strangerChain, 0, 0 ) ) );
    // ... but it does for the validity period.
    EXPECT_FALSE( validator.IsValid( false, StepContext( *pinnedChain, 0, 11 ) ) );
    EXPECT_FALSE( validator.IsValid( false, StepContext( *pinnedChain, 1, 10 ) ) );
}

// Real handshakes through the engine, the validator on the client's context.
class ValidatorHandshakeTest : public ValidatorTest {
protected:
    bool Handshake( CertificateChainValidator* validator,
                    PrivateKey const& serverKey,
                    std::vector<Certificate const*> const& served ) {
        SSLContextConfiguration server;
        server.SetIdentity( serverKey, *CollectionOf( served ) );
        SSLContextConfiguration client;
        client.SetCertChainValidator( std::shared_ptr<CertificateChainValidator>(
            validator, []( CertificateChainValidator* ) {} ) );
        auto const serverContext = NewContext( server, false );
        auto const clientContext = NewContext( client, true );
        Pair pair( *clientContext, *serverContext );
        try {
            return TLSTest::Handshake( *pair.client, *pair.server ) &&
                   pair.client->GetPeerCertificate().Get() != nullptr;
        } catch ( SSLReadWriteError const& ) {
            return false;
        }
    }
};

TEST_F( ValidatorHandshakeTest, RootKeyValidatorAcceptsChainsOfItsRootOnly ) {
    Owned<PublicKey*> rootPublic( rootKey->NewPublicKey() );
    RootPublicKeyCertificateValidator validator( *rootPublic, clock );
    CapturedLog log;
    EXPECT_TRUE( Handshake( &validator, *leafKey, { leaf.Get(), root.Get() } ) );
    EXPECT_TRUE( Handshake( &validator, *leafKey, { leaf.Get() } ) );
    EXPECT_EQ( "", log.AllText() );

    // The same names under another root key.
    Owned<Certificate*> otherRoot(
        Issue( *otherKey, "Pinned Root", *otherKey, "Pinned Root", true ) );
    EXPECT_FALSE( Handshake( &validator, *leafKey, { strangerLeaf.Get(), otherRoot.Get() } ) );
    EXPECT_TRUE( log.Contains( "Certificate not signed by root public key." ) );
}

TEST_F( ValidatorHandshakeTest, PinnedValidatorAcceptsPinnedSelfSignedUntilItExpires ) {
    Owned<Certificate*> current( Issue( *leafKey, "Pinned", *leafKey, "Pinned", false ) );
    Owned<Certificate*> expired(
        Issue( *leafKey, "Pinned", *leafKey, "Pinned", false, -2 * 86400, -86400 ) );
    PinnedCertificateValidator validator( *CollectionOf( { current.Get(), expired.Get() } ) );
    EXPECT_TRUE( Handshake( &validator, *leafKey, { current.Get() } ) );
    EXPECT_FALSE( Handshake( &validator, *leafKey, { expired.Get() } ) );
    // Chains the engine would trust are refused when not pinned.
    PinnedCertificateValidator onlyExpired( *CollectionOf( { expired.Get() } ) );
    EXPECT_FALSE( Handshake( &onlyExpired, *leafKey, { current.Get() } ) );
}

// An independent server over a loopback socket: openssl presenting a leaf signed by the root key
// and the root, to a client engine whose validator trusts that key or another one.
TEST_F( ValidatorHandshakeTest, RootKeyValidatorAgainstOpenSSLServer ) {
    Owned<PrivateKey*> const serverKey = TLSTest::LoadKey( "leaf.key" );
    Owned<Certificate*> const served(
        Issue( *rootKey, "Pinned Root", *serverKey, "served.example", false ) );
    for ( auto const& [name, certificate] : { std::pair( "rooted-leaf.pem", served.Get() ),
                                              std::pair( "rooted-root.pem", root.Get() ) } ) {
        StringSink pem;
        certificate->WritePEM( pem );
        Files().Write( name, pem.GetString() );
    }
    OpenSSLProcess server( { "s_server", "-tls1_2", "-accept", "127.0.0.1:0", "-cert",
                             "rooted-leaf.pem", "-key", "leaf.key", "-cert_chain",
                             "rooted-root.pem" } );
    int const port = std::stoi( server.ReadLineAfter( "ACCEPT 127.0.0.1:" ) );

    for ( bool const trusted : { true, false } ) {
        SCOPED_TRACE( trusted ? "the root's key" : "another key" );
        Owned<PublicKey*> const trustedKey( ( trusted ? rootKey : otherKey )->NewPublicKey() );
        RootPublicKeyCertificateValidator validator( *trustedKey, clock );
        SSLContextConfiguration configuration;
        configuration.SetCertChainValidator( std::shared_ptr<CertificateChainValidator>(
            &validator, []( CertificateChainValidator* ) {} ) );
        auto const context = NewContext( configuration, true );
        auto const connection = NewConnection( *context );
        SocketDriver driver( ConnectTo( port ), *connection );
        CapturedLog log;
        if ( trusted ) {
            driver.Connect();
            driver.Send( "over loopback\n" );
            server.ReadUntil( "over loopback" );
            EXPECT_EQ( "", log.AllText() );
        } else {
            EXPECT_THROW( driver.Connect(), SSLReadWriteError );
            EXPECT_TRUE( log.Contains( "Certificate not signed by root public key." ) );
        }
    }
}

// Two identities under different roots, the second named "Second Root".
class SelectorTest : public ValidatorTest {
protected:
    SelectorTest()
        : secondRootKey( NewKey() ),
          secondRoot( Issue( *secondRootKey, "Second Root", *secondRootKey, "Second Root", true ) ),
          secondLeaf( Issue( *secondRootKey, "Second Root", *leafKey, "second.example", false ) ) {
        selector.AddIdentity( *leafKey, *ChainOf( { leaf.Get(), root.Get() } ) );
        selector.AddIdentity( *leafKey, *ChainOf( { secondLeaf.Get(), secondRoot.Get() } ) );
    }

    std::string Fingerprint( PrivateKey const& key ) {
        Owned<PublicKey*> publicKey( key.NewPublicKey() );
        return RootKeyFingerprint( *publicKey );
    }

    OwnedPrivateKey secondRootKey;
    Owned<Certificate*> secondRoot;
    Owned<Certificate*> secondLeaf;
    RootCertificateSSLSelector selector;
};

TEST_F( SelectorTest, RootKeyFingerprintIsTheSHA256OfTheKeyInfo ) {
    Files().Run( "openssl pkey -in root.key -pubout -outform DER -out root.pub.der" );
    std::string const expected =
        Files().Output( "openssl dgst -sha256 -r root.pub.der | cut -c1-64 | tr -d '\\n'" );
    Owned<PrivateKey*> key = TLSTest::LoadKey( "root.key" );
    EXPECT_EQ( 64u, expected.size() );
    EXPECT_EQ( expected, Fingerprint( *key ) );
}

TEST_F( SelectorTest, ServerNameTextFitsTheNameLimit ) {
    std::vector<OwnedPrivateKey> keys;
    for ( int i = 0; i < 30; ++i ) {
        keys.push_back( NewKey() );
    }

    struct Case {
        std::size_t keys;
        std::size_t cut;
        std::size_t length;
    };

    Case const cases[] = {
        { 0, 0, 2 },     { 1, 64, 66 },   { 3, 64, 2 + 3 * 65 - 1 }, { 4, 62, 253 },
        { 10, 24, 251 }, { 11, 22, 254 }, { 23, 10, 254 },           { 28, 8, 253 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.keys );
        PublicKeyStore store;
        for ( std::size_t i = 0; i < c.keys; ++i ) {
            Owned<PublicKey*> publicKey( keys[i]->NewPublicKey() );
            EXPECT_EQ( i + 1, store.AddKey( *publicKey ) );
        }
        std::string const text = RootCertificateSSLSelector::SerializeKeyFingerprints( store );
        EXPECT_EQ( c.length, text.size() );
        std::vector<std::string> const parts =
            RootCertificateSSLSelector::ParseKeyFingerprints( text.c_str() );
        ASSERT_EQ( c.keys, parts.size() );
        for ( std::size_t i = 0; i < c.keys; ++i ) {
            EXPECT_EQ( Fingerprint( *keys[i] ).substr( 0, c.cut ), parts[i] );
        }
    }

    PublicKeyStore store;
    for ( auto const& key : keys ) {
        Owned<PublicKey*> publicKey( key->NewPublicKey() );
        store.AddKey( *publicKey );
    }
    CapturedLog log;
    std::string const text = RootCertificateSSLSelector::SerializeKeyFingerprints( store );
    std::vector<std::string> const parts =
        RootCertificateSSLSelector::ParseKeyFingerprints( text.c_str() );
    ASSERT_EQ( 28u, parts.size() );
    EXPECT_EQ( Fingerprint( *keys[27] ).substr( 0, 8 ), parts[27] );
    EXPECT_EQ(
        "Unable to communicate fingerprints for more than 28 keys. Received 30 keys. 2 will be "
        "dropped.",
        log.AllText() );
    EXPECT_ASSERTION_FAILURE( store.GetKey( 30 ), "index < m_keys.size()" );
}

TEST_F( SelectorTest, ParsingSplitsAtRunsOfDots ) {
    using Parts = std::vector<std::string>;

    struct Case {
        char const* text;
        Parts parts;
    };

    Case const cases[] = {
        { "1.abc.def", { "abc", "def" } },
        { "1.abc...def.", { "abc", "def" } },
        { "1..abc", { "", "abc" } },  // a leading dot leaves an empty first part
        { "1.", {} },
        { "2.abc", {} },
        { "leaf.example", {} },
        { "", {} },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.text );
        EXPECT_EQ( c.parts, RootCertificateSSLSelector::ParseKeyFingerprints( c.text ) );
    }
}

TEST_F( SelectorTest, ServerIdentityFollowsTheAnnouncedRoots ) {
    SSLIdentity const* first = selector.GetDefaultIdentity();
    ASSERT_NE( nullptr, first );
    SSLIdentity const* second = selector.SelectClientIdentity( *Name( "Second Root" ) );
    ASSERT_NE( nullptr, second );
    ASSERT_NE( first, second );
    std::string const secondPrint = Fingerprint( *secondRootKey );
    std::string const firstPrint = Fingerprint( *rootKey );

    struct Case {
        std::string name;
        SSLIdentity const* expected;
        std::string logged;
    };

    Case const cases[] = {
        { "1." + secondPrint.substr( 0, 9 ), second, "" },
        { "1." + secondPrint, second, "" },
        { "1.0000000000." + secondPrint.substr( 0, 8 ) + "." + firstPrint, second, "" },
        { "1." + firstPrint.substr( 0, 7 ), nullptr,
          "Recived key fingerprint that was too small: " + firstPrint.substr( 0, 7 ) },
        { "1.zzzzzzzzzz", nullptr, "" },
        { "1.", first, "Received incorrect SNI value: '1.'" },
        { "leaf.example", first, "Received incorrect SNI value: 'leaf.example'" },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        CapturedLog log;
        EXPECT_EQ( c.expected, selector.SelectServerIdentity( c.name.c_str() ) );
        EXPECT_EQ( c.logged, log.AllText() );
    }
    EXPECT_EQ( first, selector.SelectServerIdentity( nullptr ) );
    EXPECT_EQ( first, selector.SelectClientIdentity() );
    EXPECT_EQ( first, selector.SelectClientIdentity( *Name( "Pinned Root" ) ) );
    EXPECT_EQ( nullptr, selector.SelectClientIdentity( *Name( "Unknown Root" ) ) );

    RootCertificateSSLSelector const empty;
    EXPECT_EQ( nullptr, empty.GetDefaultIdentity() );
    EXPECT_EQ( nullptr, empty.SelectServerIdentity( nullptr ) );
    EXPECT_EQ( nullptr, empty.SelectServerIdentity( ( "1." + firstPrint ).c_str() ) );
    EXPECT_EQ( nullptr, empty.SelectClientIdentity() );
    EXPECT_EQ( nullptr, empty.SelectClientIdentity( *Name( "Pinned Root" ) ) );
}

}  // namespace
