// SSLContextTest.cpp - TLS contexts: their settings, protocol versions, sessions, session tickets
// and key rotation while handshakes run.

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLConnection.h"
#include "Cryptosystem/OpenSSL/OpenSSLSSLContext.h"
#include "Cryptosystem/Tests/TLSTestSupport.h"
#include "Foundation/NumericConversion.h"
#include "TestSupport/CapturedLog.h"

using namespace TLSTest;

namespace {

class SSLContextTest : public ::testing::Test {
protected:
    SSLContextTest() { InstallCryptosystem(); }

    static SSL_CTX* Raw( SSLContext const& context ) {
        return dynamic_cast<OpenSSLSSLContext const&>( context ).GetContext();
    }

    // A full handshake with a fresh client; the client's session.
    OwnedSSLSession FirstSession( SSLContext const& client, SSLContext const& server ) {
        Pair pair( client, server );
        EXPECT_TRUE( Handshake( *pair.client, *pair.server ) );
        EXPECT_FALSE( pair.client->IsSessionReused() );
        OwnedSSLSession session = pair.client->GetCurrentSession();
        EXPECT_TRUE( Close( *pair.client, *pair.server ) );
        return session;
    }

    // Whether a new client that offers the session resumes it; the session it then holds.
    bool Resumes( SSLContext const& client,
                  SSLContext const& server,
                  SSLSession const& offered,
                  OwnedSSLSession* after = nullptr ) {
        Pair pair( client, server );
        pair.client->SetClientSession( offered );
        EXPECT_TRUE( Handshake( *pair.client, *pair.server ) );
        if ( after != nullptr ) {
            *after = pair.client->GetCurrentSession();
        }
        EXPECT_TRUE( Close( *pair.client, *pair.server ) );
        return pair.client->IsSessionReused();
    }
};

std::vector<std::string> CipherNames( SSL_CTX* context ) {
    std::vector<std::string> names;
    STACK_OF( SSL_CIPHER )* ciphers = SSL_CTX_get_ciphers( context );
    for ( int i = 0; i < sk_SSL_CIPHER_num( ciphers ); ++i ) {
        SSL_CIPHER const* cipher = sk_SSL_CIPHER_value( ciphers, i );
        // The TLS 1.3 suites are configured separately and never used.
        if ( std::string( SSL_CIPHER_get_version( cipher ) ) != "TLSv1.3" ) {
            names.push_back( SSL_CIPHER_get_name( cipher ) );
        }
    }
    return names;
}

// What OpenSSL makes of a cipher list on a context of its own.
std::vector<std::string> ExpectedCipherNames( char const* list ) {
    SSL_CTX* context = SSL_CTX_new( TLS_method() );
    SSL_CTX_set_cipher_list( context, list );
    std::vector<std::string> names = CipherNames( context );
    SSL_CTX_free( context );
    return names;
}

std::vector<std::string> ClientAuthorityNames( SSL_CTX* context ) {
    std::vector<std::string> names;
    STACK_OF( X509_NAME )* list = SSL_CTX_get_client_CA_list( context );
    for ( int i = 0; i < sk_X509_NAME_num( list ); ++i ) {
        names.push_back(
            OpenSSLX509NameRef( sk_X509_NAME_value( list, i ) ).MakeString()->GetString() );
    }
    return names;
}

bool InFIPSMode() {
    return true;
}

// The bytes of the session's ticket.
std::string TicketOf( SSLSession const& session ) {
    unsigned char const* ticket = nullptr;
    std::size_t length = 0;
    SSL_SESSION_get0_ticket( dynamic_cast<OpenSSLSSLSession const&>( session ).GetSession(),
                             &ticket, &length );
    return std::string( reinterpret_cast<char const*>( ticket ), length );
}

// The session with one byte of its ticket changed, made through its encoded form.
std::unique_ptr<OpenSSLSSLSession> WithTicketByteFlipped( SSLSession const& session,
                                                          std::size_t offset ) {
    std::string encoded = session.Encode()->GetString();
    std::string const ticket = TicketOf( session );
    std::size_t const at = encoded.find( ticket );
    EXPECT_NE( std::string::npos, at );
    encoded[at + offset] = static_cast<char>( encoded[at + offset] ^ 0x5A );
    return std::make_unique<OpenSSLSSLSession>( AsOctets( encoded ) );
}

class RecordingCallback : public SSLSessionCallback {
public:
    void OnNewSession( SSLConnection const& connection, OwnedSSLSession session ) override {
        std::lock_guard<std::mutex> guard( m_mutex );
        connections.push_back( &connection );
        sessions.push_back( std::move( session ) );
    }

    std::vector<SSLConnection const*> connections;
    std::vector<OwnedSSLSession> sessions;

private:
    std::mutex m_mutex;
};

TEST_F( SSLContextTest, ClientContextDefaults ) {
    std::unique_ptr<SSLContext> const context = NewContext( SSLContextConfiguration(), true );
    SSL_CTX* raw = Raw( *context );
    EXPECT_TRUE( context->IsClientContext() );
    EXPECT_EQ( SSL_VERIFY_PEER, SSL_CTX_get_verify_mode( raw ) );
    EXPECT_EQ( 0x283, SSL_CTX_get_session_cache_mode( raw ) );
    EXPECT_EQ( TLS1_2_VERSION, SSL_CTX_get_min_proto_version( raw ) );
    EXPECT_EQ( TLS1_2_VERSION, SSL_CTX_get_max_proto_version( raw ) );
    EXPECT_EQ( ExpectedCipherNames( kDefaultSSLCipherSuite ), CipherNames( raw ) );
    EXPECT_EQ( 0u, SSL_CTX_get_options( raw ) & SSL_OP_CIPHER_SERVER_PREFERENCE );
    // No certificate store of the system's: a default client trusts nobody.
    EXPECT_EQ( 0, sk_X509_OBJECT_num( X509_STORE_get0_objects( SSL_CTX_get_cert_store( raw ) ) ) );
}

TEST_F( SSLContextTest, ServerContextSettings ) {
    try {
        NewContext( SSLContextConfiguration(), false );
        ADD_FAILURE() << "a server without an identity was made";
    } catch ( InvalidCertificateChain const& error ) {
        EXPECT_STREQ(
            "InvalidCertificateChain:  Server SSL context requires a certificate chain and private "
            "key",
            error.what() );
    }

    struct Case {
        char const* name;
        bool failIfNoClientCert;
        bool trusted;
        bool validator;
        bool cacheDisabled;
        int verifyMode;
        long cacheMode;
    } const cases[] = {
        { "identity only", false, false, false, false, SSL_VERIFY_NONE, 0x83 },
        { "fail if no client certificate", true, false, false, false, 3, 0x83 },
        { "trusted certificates", false, true, false, false, SSL_VERIFY_PEER, 0x83 },
        { "validator", false, false, true, false, SSL_VERIFY_PEER, 0x83 },
        { "cache disabled", false, false, false, true, SSL_VERIFY_NONE, 0x283 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        SSLContextConfiguration configuration = ServerConfiguration();
        configuration.SetFailIfNoClientCert( c.failIfNoClientCert )
            .SetSessionCacheDisabled( c.cacheDisabled );
        if ( c.trusted ) {
            configuration.AddTrustedCertificates( *LoadCollection( { "root.pem", "other.pem" } ) );
        }
        if ( c.validator ) {
            configuration.SetCertChainValidator( std::make_shared<AcceptAll>() );
        }
        std::unique_ptr<SSLContext> const context = NewContext( configuration, false );
        EXPECT_FALSE( context->IsClientContext() );
        EXPECT_EQ( c.verifyMode, SSL_CTX_get_verify_mode( Raw( *context ) ) );
        EXPECT_EQ( c.cacheMode, SSL_CTX_get_session_cache_mode( Raw( *context ) ) );
        std::vector<std::string> const expectedAuthorities =
            c.trusted ? std::vector<std::string>{ "/CN=Test Root/O=Korvel Tests", "/CN=Other" }
                      : std::vector<std::string>{};
        EXPECT_EQ( expectedAuthorities, ClientAuthorityNames( Raw( *context ) ) );
    }
}

TEST_F( SSLContextTest, CipherLists ) {
    struct Case {
        char const* name;
        bool fips;
        std::vector<std::string> ciphers;
        bool serverPreference;
    } const cases[] = {
        { "configured", false, { "AES128-SHA" }, true },
        // FIPS mode overrides the suite and the order flag.
        { "FIPS mode", true, ExpectedCipherNames( kFIPSDefaultSSLCipherSuite ), false },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        OpenSSLSSLContext::FIPSModeQuery const previous =
            OpenSSLSSLContext::SetFIPSModeQueryForTesting( c.fips ? &InFIPSMode : nullptr );
        SSLContextConfiguration configuration = ServerConfiguration();
        configuration.SetCipherSuite( "AES128-SHA" ).SetHonorCipherOrderFlag( true );
        std::unique_ptr<SSLContext> const context = NewContext( configuration, false );
        OpenSSLSSLContext::SetFIPSModeQueryForTesting( previous );
        EXPECT_EQ( c.ciphers, CipherNames( Raw( *context ) ) );
        EXPECT_EQ( c.serverPreference, ( SSL_CTX_get_options( Raw( *context ) ) &
                                         SSL_OP_CIPHER_SERVER_PREFERENCE ) != 0 );
    }

    // A list without one usable cipher is an error, not a silent fallback.
    for ( char const* list : { "NO-SUCH-CIPHER", "TLS_AES_128_GCM_SHA256" } ) {
        SCOPED_TRACE( list );
        try {
            NewContext( SSLContextConfiguration().SetCipherSuite( list ), true );
            ADD_FAILURE() << "accepted";
        } catch ( OpenSSLError const& error ) {
            std::string const expected =
                std::string( "Failed to set cipher list '" ) + list + "': ";
            EXPECT_EQ( expected, std::string( error.what() ).substr( 0, expected.size() ) );
            EXPECT_NE( std::string::npos, std::string( error.what() ).find( "no cipher match" ) );
        }
    }
}

TEST_F( SSLContextTest, OnlyTLS12IsSpoken ) {
    {
        CapturedLog log;
        NewContext( SSLContextConfiguration().SetMinTLSVersion( SSLContextConfiguration::TLSv1_0 ),
                    true );
        EXPECT_TRUE( log.Contains(
            "TLS minimum version TLSv1_0 raised to TLSv1_2: TLS 1.0 and TLS 1.1 are not offered" ) )
            << log.AllText();
    }
    std::unique_ptr<SSLContext> const server = NewContext( ServerConfiguration(), false );

    // A peer that offers TLS 1.3 gets TLS 1.2.
    SSL_CTX* modern = SSL_CTX_new( TLS_client_method() );
    {
        OpenSSLSSLConnection client( modern, true );
        std::unique_ptr<SSLConnection> const accepting = NewConnection( *server );
        ASSERT_TRUE( Handshake( client, *accepting ) );
        EXPECT_EQ( TLS1_2_VERSION, SSL_version( client.GetSSL() ) );
    }
    SSL_CTX_free( modern );

    // A peer that speaks only TLS 1.1 is refused.
    SSL_CTX* old = SSL_CTX_new( TLS_client_method() );
    SSL_CTX_set_security_level( old, 0 );
    SSL_CTX_set_min_proto_version( old, TLS1_1_VERSION );
    SSL_CTX_set_max_proto_version( old, TLS1_1_VERSION );
    SSL_CTX_set_cipher_list( old, "DEFAULT:@SECLEVEL=0" );
    {
        OpenSSLSSLConnection client( old, true );
        std::unique_ptr<SSLConnection> const accepting = NewConnection( *server );
        EXPECT_FALSE( client.Connect() );
        Move( client, *accepting );
        std::string ignored;
        try {
            ReadClear( *accepting, ignored );
            ADD_FAILURE() << "TLS 1.1 accepted";
        } catch ( SSLReadWriteError const& error ) {
            EXPECT_NE( std::string::npos,
                       std::string( error.what() ).find( "unsupported protocol" ) )
                << error.what();
        }
    }
    SSL_CTX_free( old );
}

using NaNLost = ConversionLostNaN<long, double>;

TEST_F( SSLContextTest, SessionTimeOut ) {
    SSL_CTX* plain = SSL_CTX_new( TLS_server_method() );
    long const libraryDefault = SSL_CTX_get_timeout( plain );
    SSL_CTX_free( plain );

    struct Case {
        double seconds;
        long timeOut;
    } const cases[] = {
        { 0, libraryDefault },
        { 300, 300 },
        { 300.9, 300 },       // truncated
        { 1e300, LONG_MAX },  // saturated
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.seconds );
        std::unique_ptr<SSLContext> const context =
            NewContext( ServerConfiguration().SetSessionDuration( c.seconds ), false );
        EXPECT_EQ( c.timeOut, SSL_CTX_get_timeout( Raw( *context ) ) );
    }
    EXPECT_THROW( NewContext( ServerConfiguration().SetSessionDuration(
                                  std::numeric_limits<double>::quiet_NaN() ),
                              false ),
                  NaNLost );
}

TEST_F( SSLContextTest, SessionsEncodeAndDecode ) {
    std::unique_ptr<SSLContext> const client = NewContext( ClientConfiguration(), true );
    std::unique_ptr<SSLContext> const server = NewContext( ServerConfiguration(), false );
    OwnedSSLSession const session = FirstSession( *client, *server );
    ASSERT_NE( nullptr, session.Get() );
    std::string const encoded = session->Encode()->GetString();
    OpenSSLSSLSession const decoded( AsOctets( encoded ) );
    std::vector<std::uint8_t> const id( session->GetSessionID().begin(),
                                        session->GetSessionID().end() );
    EXPECT_EQ( 32u, id.size() );
    EXPECT_EQ( id, std::vector<std::uint8_t>( decoded.GetSessionID().begin(),
                                              decoded.GetSessionID().end() ) );
    EXPECT_EQ( encoded, decoded.Encode()->GetString() );

    std::string const garbage = "\x30\x03\x02";
    for ( std::string const& bytes :
          { garbage, std::string(), encoded.substr( 0, encoded.size() / 2 ) } ) {
        try {
            OpenSSLSSLSession{ AsOctets( bytes ) };
            ADD_FAILURE() << "decoded";
        } catch ( OpenSSLError const& error ) {
            EXPECT_EQ( 0, std::string( error.what() ).rfind( "Failed to decode", 0 ) )
                << error.what();
        }
    }
    EXPECT_THROW( OpenSSLSSLSession{ OwnedSSL_SESSION() }, OpenSSLSSLSession::NoSSLSessionFound );
}

TEST_F( SSLContextTest, TicketKeysRotate ) {
    OpenSSLSessionTicketManager manager;
    auto const first = manager.CurrentKeys();
    EXPECT_EQ( 32u, first->cipherKey.size() );
    EXPECT_EQ( 16u, first->hmacKey.size() );
    auto const name = first->keyName;
    EXPECT_TRUE( manager.LookupKey( name.data() ).current );
    for ( std::size_t rotations = 1; rotations <= 4; ++rotations ) {
        manager.RotateSessionKeys();
        EXPECT_EQ( std::min<std::size_t>( rotations + 1, 4 ), manager.KeySetCount() );
        auto const found = manager.LookupKey( name.data() );
        // Usable, as an older set, for three rotations; gone after the fourth.
        EXPECT_EQ( rotations < 4, found.keys != nullptr ) << rotations;
        EXPECT_FALSE( found.current );
    }
    EXPECT_TRUE( manager.LookupKey( manager.CurrentKeys()->keyName.data() ).current );
    EXPECT_NE( name, manager.CurrentKeys()->keyName );
}

// Resumption by ticket: accepted after one reset (with a fresh ticket under the new keys), after
// three, and refused, with a full handshake instead, after four. The client library retires a
// session object once its ticket is renewed, so each attempt offers the stored encoding afresh.
TEST_F( SSLContextTest, TicketsSurviveThreeResets ) {
    std::unique_ptr<SSLContext> const client = NewContext( ClientConfiguration(), true );
    // Without the server's internal cache only a ticket can resume a session.
    std::unique_ptr<SSLContext> const server =
        NewContext( ServerConfiguration().SetSessionCacheDisabled( true ), false );
    OwnedSSLSession const first = FirstSession( *client, *server );
    ASSERT_FALSE( TicketOf( *first ).empty() );
    std::string const original = first->Encode()->GetString();
    auto const offered = [&]( std::string const& encoded ) {
        return OpenSSLSSLSession( AsOctets( encoded ) );
    };

    EXPECT_TRUE( Resumes( *client, *server, offered( original ) ) );
    server->Reset();
    OwnedSSLSession renewedSession;
    EXPECT_TRUE( Resumes( *client, *server, offered( original ), &renewedSession ) );
    std::string const renewed = TicketOf( *renewedSession );
    EXPECT_NE( TicketOf( *first ), renewed );
    auto const& keys = dynamic_cast<OpenSSLSSLContext&>( *server ).GetSessionTicketManager();
    EXPECT_EQ( renewed.substr( 0, 16 ), std::string( keys.CurrentKeys()->keyName.begin(),
                                                     keys.CurrentKeys()->keyName.end() ) );
    std::string const renewedEncoded = renewedSession->Encode()->GetString();

    server->Reset();
    server->Reset();
    EXPECT_TRUE( Resumes( *client, *server, offered( original ) ) );
    server->Reset();
    EXPECT_FALSE( Resumes( *client, *server, offered( original ) ) );
    EXPECT_TRUE( Resumes( *client, *server, offered( renewedEncoded ) ) );
}

// A ticket whose name, IV, sealed state or MAC was changed is not used: the handshake simply
// becomes a full one.
TEST_F( SSLContextTest, GarbageTicketsAreRefused ) {
    std::unique_ptr<SSLContext> const client = NewContext( ClientConfiguration(), true );
    std::unique_ptr<SSLContext> const server =
        NewContext( ServerConfiguration().SetSessionCacheDisabled( true ), false );
    OwnedSSLSession const original = FirstSession( *client, *server );
    std::size_t const length = TicketOf( *original ).size();
    ASSERT_GT( length, 64u );

    struct Case {
        char const* part;
        std::size_t offset;
    } const cases[] = {
        { "key name", 3 }, { "IV", 20 }, { "sealed state", 40 }, { "MAC", length - 1 } };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.part );
        auto const forged = WithTicketByteFlipped( *original, c.offset );
        EXPECT_FALSE( Resumes( *client, *server, *forged ) );
        EXPECT_EQ( 0u, ERR_peek_error() );
    }
    EXPECT_TRUE( Resumes( *client, *server, *original ) );
}

TEST_F( SSLContextTest, SessionCallbackReceivesNewSessions ) {
    auto callback = std::make_shared<RecordingCallback>();
    std::unique_ptr<SSLContext> const client =
        NewContext( ClientConfiguration().SetSessionCallback( callback ), true );
    std::unique_ptr<SSLContext> const server = NewContext( ServerConfiguration(), false );
    Pair pair( *client, *server );
    ASSERT_TRUE( Handshake( *pair.client, *pair.server ) );
    ASSERT_EQ( 1u, callback->sessions.size() );
    EXPECT_EQ( pair.client.get(), callback->connections[0] );
    EXPECT_EQ( TicketOf( *pair.client->GetCurrentSession() ), TicketOf( *callback->sessions[0] ) );
    // The session given away is the client's to offer again.
    EXPECT_TRUE( Resumes( *client, *server, *callback->sessions[0] ) );
}

// Handshakes, full and resumed, on several threads while another resets the server's context:
// once as fast as it can, so that key sets are replaced and freed under running handshakes, and
// once for every two handshakes begun, so that tickets are also found under older keys and
// renewed meanwhile. Every handshake completes and no key is read after it is freed.
TEST_F( SSLContextTest, ResetWhileHandshaking ) {
    std::unique_ptr<SSLContext> const client = NewContext( ClientConfiguration(), true );
    std::unique_ptr<SSLContext> const server =
        NewContext( ServerConfiguration().SetSessionCacheDisabled( true ), false );
    for ( int const pace : { 0, 2 } ) {
        SCOPED_TRACE( pace );
        std::atomic<bool> stop{ false };
        std::atomic<int> resets{ 0 };
        std::atomic<int> begun{ 0 };
        std::thread resetter( [&] {
            int seen = 0;
            while ( !stop ) {
                if ( begun.load() - seen >= pace ) {
                    seen = begun.load();
                    server->Reset();
                    ++resets;
                } else {
                    std::this_thread::yield();
                }
            }
        } );
        std::atomic<int> failures{ 0 };
        std::atomic<int> resumed{ 0 };
        std::atomic<int> offered{ 0 };
        std::vector<std::thread> workers;
        for ( int t = 0; t < 3; ++t ) {
            workers.emplace_back( [&] {
                try {
                    OwnedSSLSession session;
                    for ( int i = 0; i < 20; ++i ) {
                        Pair pair( *client, *server );
                        if ( session.Get() != nullptr ) {
                            pair.client->SetClientSession( *session );
                            ++offered;
                        }
                        ++begun;
                        if ( !Handshake( *pair.client, *pair.server ) ) {
                            ++failures;
                        }
                        resumed += pair.client->IsSessionReused() ? 1 : 0;
                        session = pair.client->GetCurrentSession();
                        if ( !Close( *pair.client, *pair.server ) ) {
                            ++failures;
                        }
                    }
                } catch ( ... ) {
                    ++failures;
                }
            } );
        }
        for ( auto& worker : workers ) {
            worker.join();
        }
        stop = true;
        resetter.join();
        EXPECT_EQ( 0, failures.load() );
        EXPECT_GT( resets.load(), 0 );
        // How many tickets outlive the rotations they race with depends on timing.
        std::cout << resumed.load() << " of " << offered.load()
                  << " offered sessions resumed during " << resets.load() << " resets\n";
    }
}

}  // namespace
