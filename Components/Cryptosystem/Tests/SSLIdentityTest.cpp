// SSLIdentityTest.cpp - TLS context configurations, identities, the fixed selector and the
// installation of the chosen identity during a handshake.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLIdentity.h"
#include "Cryptosystem/SSLContextConfiguration.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "TestSupport/AssertionMatchers.h"

using namespace TLSTest;

namespace {

class SSLIdentityTest : public ::testing::Test {
protected:
    SSLIdentityTest() { InstallCryptosystem(); }
};

// A key of another implementation.
class ForeignKey : public PrivateKey {
public:
    void WritePKCS8( OctetSink&, Range<std::uint8_t const*> ) const override {}

    void WritePEM( OctetSink&, Range<std::uint8_t const*> ) const override {}

    PrivateKey* NewClone() const override { return new ForeignKey; }

    PublicKey* NewPublicKey() const override { return nullptr; }

    AuthenticationCreator* NewSigner( Crypto::HashAlgorithm ) const override { return nullptr; }

    CertificateSigner* NewCertificateSigner( Crypto::HashAlgorithm ) const override {
        return nullptr;
    }
};

// A collection of another implementation that forwards to an OpenSSL one.
class ForeignCollection : public CertificateCollection {
public:
    explicit ForeignCollection( CertificateCollection const& inner ) : m_inner( inner ) {}

    unsigned GetCertificateCount() const override { return m_inner.GetCertificateCount(); }

    Certificate const& GetCertificate( unsigned index ) const override {
        return m_inner.GetCertificate( index );
    }

    void WritePEM( OctetSink& sink ) const override { m_inner.WritePEM( sink ); }

    CertificateCollection* NewClone() const override { return new ForeignCollection( m_inner ); }

private:
    CertificateCollection const& m_inner;
};

class ForeignIdentity : public SSLIdentity {
public:
    SSLIdentity* NewClone() const override { return new ForeignIdentity; }
};

// Answers with a fixed identity (possibly null) or throws; counts what it was asked.
class ScriptedSelector : public SSLIdentitySelector {
public:
    explicit ScriptedSelector( SSLIdentity const* answer, bool throws = false )
        : m_answer( answer ), m_throws( throws ) {}

    SSLIdentity const* SelectServerIdentity( char const* serverName ) const override {
        serverNames.push_back( serverName == nullptr ? "(none)" : serverName );
        return Answer();
    }

    SSLIdentity const* SelectClientIdentity( CertificateName const& issuer ) const override {
        issuers.push_back( issuer.MakeString()->GetString() );
        return Answer();
    }

    SSLIdentity const* SelectClientIdentity() const override {
        issuers.push_back( "(none)" );
        return Answer();
    }

    mutable std::vector<std::string> serverNames;
    mutable std::vector<std::string> issuers;

private:
    SSLIdentity const* Answer() const {
        if ( m_throws ) {
            throw std::runtime_error( "selector broke" );
        }
        return m_answer;
    }

    SSLIdentity const* m_answer;
    bool m_throws;
};

std::string Fingerprint( Certificate const& certificate ) {
    return certificate.GetFingerprint();
}

// The fingerprints of the chain the client received, leaf first.
std::vector<std::string> PresentedChain( SSLConnection const& client ) {
    std::vector<std::string> fingerprints;
    STACK_OF( X509 )* chain = SSL_get_peer_cert_chain( RawSSL( client ) );
    for ( int i = 0; i < sk_X509_num( chain ); ++i ) {
        fingerprints.push_back( OpenSSLCertificate( sk_X509_value( chain, i ) ).GetFingerprint() );
    }
    return fingerprints;
}

// The function name of the oldest queued error.
std::string QueuedFunction() {
    char const* function = nullptr;
    ERR_peek_error_func( &function );
    return function == nullptr ? "" : function;
}

// The one queued error's text after its code ("korvel::reason"); the queue is drained.
std::string QueuedText() {
    std::string const text = OpenSSLErrors::GetErrorString();
    EXPECT_EQ( std::string::npos, text.find( '\n' ) ) << text;
    std::size_t const afterCode = text.find( ':', text.find( ':' ) + 1 );
    return afterCode == std::string::npos ? text : text.substr( afterCode + 1 );
}

std::string FingerprintOf( std::string const& name ) {
    return LoadCertificate( name )->GetFingerprint();
}

TEST_F( SSLIdentityTest, DefaultsAndChainedSetters ) {
    SSLContextConfiguration configuration;
    EXPECT_FALSE( configuration.GetHonorCipherOrderFlag() );
    EXPECT_EQ( "", configuration.GetCipherSuite() );
    EXPECT_FALSE( configuration.GetFailIfNoClientCert() );
    EXPECT_EQ( nullptr, configuration.GetIdentity() );
    EXPECT_EQ( nullptr, configuration.GetIdentitySelector() );
    EXPECT_EQ( nullptr, configuration.GetCertChainValidator() );
    EXPECT_TRUE( configuration.GetTrustedCertificates().empty() );
    EXPECT_FALSE( configuration.GetSessionCacheDisabled() );
    EXPECT_EQ( TimeDifference( 0 ), configuration.GetSessionDuration() );
    EXPECT_EQ( nullptr, configuration.GetSessionCallback() );
    // TLS 1.0 and 1.1 are no longer the default floor.
    EXPECT_EQ( SSLContextConfiguration::TLSv1_2, configuration.GetMinTLSVersion() );
    EXPECT_FALSE( configuration.GetUseSchannel() );

    SSLContextConfiguration& same = configuration.SetCipherSuite( "AES128-SHA" )
                                        .SetMinTLSVersion( SSLContextConfiguration::TLSv1_1 )
                                        .SetHonorCipherOrderFlag( true )
                                        .SetFailIfNoClientCert( true )
                                        .SetSessionCacheDisabled( true )
                                        .SetUseSchannel( true );
    EXPECT_EQ( &configuration, &same );
    EXPECT_EQ( "AES128-SHA", configuration.GetCipherSuite() );
    EXPECT_EQ( SSLContextConfiguration::TLSv1_1, configuration.GetMinTLSVersion() );
    EXPECT_TRUE( configuration.GetHonorCipherOrderFlag() );
    EXPECT_TRUE( configuration.GetFailIfNoClientCert() );
    EXPECT_TRUE( configuration.GetSessionCacheDisabled() );
    EXPECT_TRUE( configuration.GetUseSchannel() );
}

TEST_F( SSLIdentityTest, SessionDurationBounds ) {
    struct Case {
        double seconds;
        bool accepted;
    } const cases[] = {
        { 0, true },  // the library's default
        { 1, true },
        { 3600, true },
        { 0.5, false },
        { -1, false },
        { -0.0, true },                                      // equal to 0
        { std::numeric_limits<double>::quiet_NaN(), true },  // refused later, by the context
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        SSLContextConfiguration configuration;
        configuration.SetSessionDuration( 42 );
        if ( c.accepted ) {
            configuration.SetSessionDuration( c.seconds );
            double const stored = configuration.GetSessionDuration().Seconds();
            EXPECT_TRUE( stored == c.seconds ||
                         ( std::isnan( stored ) && std::isnan( c.seconds ) ) );
        } else {
            try {
                configuration.SetSessionDuration( c.seconds );
                ADD_FAILURE() << "accepted";
            } catch ( InvalidSessionDuration const& error ) {
                EXPECT_STREQ(
                    "InvalidSessionDuration:  Session duration must be at least one second",
                    error.what() );
            }
            EXPECT_EQ( TimeDifference( 42 ), configuration.GetSessionDuration() );
        }
    }
}

TEST_F( SSLIdentityTest, CopiesShareObjectsButNotLists ) {
    SSLContextConfiguration original = ServerConfiguration();
    original.AddTrustedCertificate( *LoadCertificate( "root.pem" ) );
    SSLContextConfiguration copy = original;
    EXPECT_EQ( original.GetIdentity().get(), copy.GetIdentity().get() );
    EXPECT_EQ( original.GetTrustedCertificates()[0].get(), copy.GetTrustedCertificates()[0].get() );

    copy.AddTrustedCertificates( *LoadCollection( {} ) );
    EXPECT_EQ( 1u, copy.GetTrustedCertificates().size() );
    auto const three = LoadCollection( { "leaf.pem", "intermediate.pem", "other.pem" } );
    copy.AddTrustedCertificates( *three );
    ASSERT_EQ( 4u, copy.GetTrustedCertificates().size() );
    EXPECT_EQ( 1u, original.GetTrustedCertificates().size() );
    for ( unsigned i = 0; i < 3; ++i ) {
        // Clones, in index order.
        EXPECT_NE( &three->GetCertificate( i ), copy.GetTrustedCertificates()[i + 1].get() );
        EXPECT_EQ( Fingerprint( three->GetCertificate( i ) ),
                   Fingerprint( *copy.GetTrustedCertificates()[i + 1] ) );
    }

    // Setting an identity replaces it in this configuration only.
    std::shared_ptr<SSLIdentity> const before = original.GetIdentity();
    copy.SetIdentity( *before );
    EXPECT_NE( before.get(), copy.GetIdentity().get() );
    EXPECT_EQ( before.get(), original.GetIdentity().get() );
}

TEST_F( SSLIdentityTest, LeafCertificateOfAnIdentity ) {
    OwnedPrivateKey const leafKey = LoadKey( "leaf.key" );
    OpenSSLSSLIdentity const fromCollection(
        *leafKey, *LoadCollection( { "intermediate.pem", "root.pem", "leaf.pem" } ) );
    EXPECT_EQ( FingerprintOf( "leaf.pem" ), fromCollection.GetLeafCert().GetFingerprint() );
    EXPECT_EQ( 0u, ERR_peek_error() );

    // A chain's first certificate, whether or not it matches the key.
    TextSource chainText( Files().Read( "intermediate.pem" ) + Files().Read( "root.pem" ) );
    OpenSSLCertificateChain const chain( static_cast<OctetSource&>( chainText ) );
    OpenSSLSSLIdentity const fromChain( *leafKey, chain );
    EXPECT_EQ( FingerprintOf( "intermediate.pem" ), fromChain.GetLeafCert().GetFingerprint() );
    std::unique_ptr<SSLIdentity> const clone( fromChain.NewClone() );
    EXPECT_EQ( FingerprintOf( "intermediate.pem" ),
               dynamic_cast<OpenSSLSSLIdentity const&>( *clone ).GetLeafCert().GetFingerprint() );

    OpenSSLSSLIdentity const noMatch( *leafKey, *LoadCollection( { "root.pem", "other.pem" } ) );
    try {
        noMatch.GetLeafCert();
        ADD_FAILURE() << "found a leaf";
    } catch ( DetailedException const& error ) {
        EXPECT_STREQ( "No matching leaf certificate found", error.what() );
    }
    EXPECT_EQ( 0u, ERR_peek_error() );
}

TEST_F( SSLIdentityTest, ForeignKeysCollectionsAndIdentitiesAreRefused ) {
    auto const certificates = LoadCollection( { "leaf.pem" } );
    EXPECT_THROW( OpenSSLSSLIdentity( ForeignKey(), *certificates ), std::bad_cast );
    EXPECT_ASSERTION_FAILURE(
        OpenSSLSSLIdentity( *LoadKey( "leaf.key" ), ForeignCollection( *certificates ) ),
        "m_certCollection.Get() != nullptr" );
    EXPECT_THROW( OpenSSLFixedIdentitySelector{ ForeignIdentity() }, std::bad_cast );
}

TEST_F( SSLIdentityTest, FixedSelectorAnswersEveryQuestionWithItsIdentity ) {
    OpenSSLSSLIdentity const identity( *LoadKey( "leaf.key" ), *LoadCollection( { "leaf.pem" } ) );
    OpenSSLFixedIdentitySelector const selector( identity );
    SSLIdentity const* answer = selector.SelectServerIdentity( nullptr );
    ASSERT_NE( nullptr, answer );
    EXPECT_NE( &identity, answer );  // its own copy
    EXPECT_EQ( answer, selector.SelectServerIdentity( "anything.example" ) );
    EXPECT_EQ( answer, selector.SelectClientIdentity() );
    EXPECT_EQ( answer,
               selector.SelectClientIdentity( LoadCertificate( "root.pem" )->GetSubject() ) );
}

// The manager's answers outside a handshake: the client goes on without a certificate, the
// server fails with its reason on the queue.
TEST_F( SSLIdentityTest, ManagerWithoutAnIdentity ) {
    OpenSSLSSLIdentity const empty( *LoadKey( "leaf.key" ), *LoadCollection( {} ) );

    struct Case {
        char const* name;
        bool isClient;
        bool hasSelector;
        SSLIdentity const* answer;
        int result;
        char const* reason;
    } const cases[] = {
        { "client, no selector", true, false, nullptr, 1, "" },
        { "client, no identity", true, true, nullptr, 1, "" },
        { "server, no selector", false, false, nullptr, 0, "no SSL identity selector configured" },
        { "server, no identity", false, true, nullptr, 0, "no SSL identity selected" },
        { "server, empty identity", false, true, &empty, 0, "empty SSL identity selected" },
        { "client, empty identity", true, true, &empty, 0, "empty SSL identity selected" },
    };

    SSL_CTX* context = SSL_CTX_new( TLS_method() );
    SSL* connection = SSL_new( context );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        OpenSSLIdentityManager manager( c.isClient );
        if ( c.hasSelector ) {
            manager.SetIdentitySelector( std::make_shared<ScriptedSelector>( c.answer ) );
        }
        ERR_clear_error();
        EXPECT_EQ( c.result,
                   OpenSSLIdentityManager::SelectCertificateCallback( connection, &manager ) );
        if ( c.result == 1 ) {
            EXPECT_EQ( "", OpenSSLErrors::GetErrorString() );
        } else {
            EXPECT_EQ( "SelectCertificate", QueuedFunction() );
            EXPECT_EQ( std::string( "korvel::" ) + c.reason, QueuedText() );
        }
    }

    // No manager, and a selector that throws: reported under the callback's own name.
    ERR_clear_error();
    EXPECT_EQ( 0, OpenSSLIdentityManager::SelectCertificateCallback( connection, nullptr ) );
    EXPECT_EQ( "SelectCertificateCallback", QueuedFunction() );
    EXPECT_EQ( "korvel::callback `self` pointer is null", QueuedText() );
    OpenSSLIdentityManager throwing( false );
    throwing.SetIdentitySelector( std::make_shared<ScriptedSelector>( nullptr, true ) );
    EXPECT_EQ( 0, OpenSSLIdentityManager::SelectCertificateCallback( connection, &throwing ) );
    EXPECT_EQ( "SelectCertificateCallback", QueuedFunction() );
    EXPECT_EQ( "korvel::exception thrown [selector broke]", QueuedText() );
    SSL_free( connection );
    SSL_CTX_free( context );
}

TEST_F( SSLIdentityTest, PresentedCertificateAndChainOrder ) {
    OwnedPrivateKey const leafKey = LoadKey( "leaf.key" );
    OwnedPrivateKey const plainKey = LoadKey( "other.key" );
    std::string const root = FingerprintOf( "root.pem" );
    std::string const intermediate = FingerprintOf( "intermediate.pem" );
    std::string const leaf = FingerprintOf( "leaf.pem" );
    std::string const plain = FingerprintOf( "plain.pem" );
    TextSource chainText( Files().Read( "leaf.pem" ) + Files().Read( "intermediate.pem" ) +
                          Files().Read( "root.pem" ) );
    OpenSSLCertificateChain const chain( static_cast<OctetSource&>( chainText ) );

    struct Case {
        char const* name;
        std::shared_ptr<SSLIdentity> identity;
        std::vector<std::string> presented;
    } const cases[] = {
        // The first certificate that is no authority is presented, all others follow in order.
        { "authority, leaf, authority",
          std::make_shared<OpenSSLSSLIdentity>(
              *leafKey, *LoadCollection( { "intermediate.pem", "leaf.pem", "root.pem" } ) ),
          { leaf, intermediate, root } },
        // Authorities only: the first is presented and also sent as a chain certificate.
        { "authorities only",
          std::make_shared<OpenSSLSSLIdentity>( *plainKey,
                                                *LoadCollection( { "plain.pem", "root.pem" } ) ),
          { plain, plain, root } },
        { "checked chain",
          std::make_shared<OpenSSLSSLIdentity>( *leafKey, chain ),
          { leaf, intermediate, root } },
    };

    // The client takes any chain: the order is what is looked at.
    SSLContextConfiguration client;
    client.SetCertChainValidator( std::make_shared<AcceptAll>() );
    std::unique_ptr<SSLContext> const clientContext = NewContext( client, true );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto selector = std::make_shared<ScriptedSelector>( c.identity.get() );
        SSLContextConfiguration server;
        server.SetIdentitySelector( selector );
        std::unique_ptr<SSLContext> const serverContext = NewContext( server, false );
        Pair pair( *clientContext, *serverContext );
        pair.client->SetServerNameIndication( "leaf.example" );
        ASSERT_TRUE( Handshake( *pair.client, *pair.server ) );
        EXPECT_EQ( c.presented, PresentedChain( *pair.client ) );
        EXPECT_EQ( std::vector<std::string>{ "leaf.example" }, selector->serverNames );
    }
}

// A client asked for a certificate offers each acceptable authority to its selector in turn
// and presents the first identity it gets; with none it goes on without a certificate.
TEST_F( SSLIdentityTest, ClientIdentityChosenByAcceptedAuthority ) {
    OpenSSLSSLIdentity const identity( *LoadKey( "leaf.key" ),
                                       *LoadCollection( { "leaf.pem", "intermediate.pem" } ) );
    for ( bool answers : { true, false } ) {
        SCOPED_TRACE( answers );
        SSLContextConfiguration server = ServerConfiguration();
        server.AddTrustedCertificate( *LoadCertificate( "other.pem" ) );
        server.AddTrustedCertificate( *LoadCertificate( "root.pem" ) );
        auto selector = std::make_shared<ScriptedSelector>( answers ? &identity : nullptr );
        SSLContextConfiguration client = ClientConfiguration();
        client.SetIdentitySelector( selector );
        std::unique_ptr<SSLContext> const serverContext = NewContext( server, false );
        std::unique_ptr<SSLContext> const clientContext = NewContext( client, true );
        Pair pair( *clientContext, *serverContext );
        ASSERT_TRUE( Handshake( *pair.client, *pair.server ) );
        Owned<Certificate*> const peer = pair.server->GetPeerCertificate();
        if ( answers ) {
            EXPECT_EQ( std::vector<std::string>{ "/CN=Other" }, selector->issuers );
            ASSERT_NE( nullptr, peer.Get() );
            EXPECT_EQ( FingerprintOf( "leaf.pem" ), peer->GetFingerprint() );
        } else {
            EXPECT_EQ( ( std::vector<std::string>{ "/CN=Other", "/CN=Test Root/O=Korvel Tests" } ),
                       selector->issuers );
            EXPECT_EQ( nullptr, peer.Get() );
        }
    }
}

}  // namespace
