// ServerKeysTest.cpp - the server's keys made by the openssl command, start-up failures without
// them, and the cluster name, baton and server list against a real database.

#include "Server/Core/ServerKeys.h"

#include <signal.h>

#include <exception>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Config/MockAppConfig.h"
#include "Cryptosystem/KeyLoader.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/Tests/CryptoTestFiles.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/HostName.h"
#include "Foundation/ProductNames.h"
#include "Foundation/StringSink.h"
#include "Network/ConnectionFactory.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"
#include "SOAP/Commands/SOAPConfig.h"
#include "Server/Core/KorvelServerInitFailed.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"
#include "Topology/ProtocolNetworkConfig.h"

namespace {

std::string PublicDer( PublicKey const& key ) {
    StringSink der;
    key.WriteX509( der );
    return der.TakeString();
}

std::string PublicDer( PrivateKey const& key ) {
    return PublicDer( *Owned<PublicKey*>( key.NewPublicKey() ) );
}

// Each statement as a line of its level and text.
std::string Lines( CapturedLog const& log ) {
    std::string lines;
    for ( CapturedStatement const& s : log.Statements() ) {
        lines += std::to_string( s.level ) + " " + s.text;
        if ( lines.back() != '\n' ) {
            lines += '\n';
        }
    }
    return lines;
}

constexpr char kFailed[] = "KorvelServerInitFailed: Starting the Korvel server failed. ";

// A server folder as an installation has it: the root key pair, the API's TLS key, a reporting
// TLS key with a certificate issued under the root key, and the CRC-32 of the public key file
// worked out by python. "content.key" is a second key; "private-only" holds the root private key
// alone.
class ServerKeysTest : public testing::Test {
protected:
    static void SetUpTestSuite() {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        s_folder = new CryptoTestFolder;
        std::string const name = GetServerKeyNameString();
        s_folder->Shell( "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-521 -out " +
                         name + ".pvk && openssl pkey -in " + name +
                         ".pvk -pubout -outform DER -out " + name + ".pub" );
        s_folder->Shell(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out reporting.key && "
            "openssl req -new -x509 -key " +
            name +
            ".pvk -subj /CN=root -days 3650 -out root.pem && "
            "openssl req -new -key reporting.key -subj /CN=server -out reporting.csr && "
            "openssl x509 -req -in reporting.csr -CA root.pem -CAkey " +
            name + ".pvk -set_serial 2 -days 365 -out reporting.crt" );
        s_folder->Shell(
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out content.key && "
            "openssl pkey -in content.key -pubout -outform DER -out content.pub && "
            "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out SOAPServer.key" );
        s_folder->Shell( "mkdir private-only && cp " + name + ".pvk private-only/" );
        s_folder->Shell( "python3 -c \"import zlib; print( zlib.crc32( open( '" + name +
                         ".pub', 'rb' ).read() ) )\" > public.crc" );
    }

    static void TearDownTestSuite() {
        delete s_folder;
        s_folder = nullptr;
    }

    ServerKeysTest() {
        Posix::InstallEmptySignalAction( SIGUSR1 );
        m_config.SetString( "Path", Folder() );
        m_config.SetString( "ReportingTLSKeyPath", Path( "reporting.key" ) );
    }

    static std::string Folder() {
        std::string folder = s_folder->Path( "" );
        folder.pop_back();
        return folder;
    }

    static std::string Path( std::string const& name ) { return s_folder->Path( name ); }

    ServerKeys Load( std::string const& folder = Folder() ) {
        return LoadPrivateKeys( m_config, m_clock, m_threads, folder, m_factory );
    }

    // The message of the start-up failure, with the level-0 line that must come with it.
    std::string Failure( std::string const& folder = Folder() ) {
        CapturedLog log;
        try {
            Load( folder );
        } catch ( KorvelServerInitFailed const& e ) {
            std::string const what = e.what();
            EXPECT_TRUE( log.Contains( what.substr( sizeof kFailed - 1 ) ) ) << log.AllText();
            return what;
        }
        ADD_FAILURE() << "no KorvelServerInitFailed";
        return {};
    }

    static inline CryptoTestFolder* s_folder = nullptr;
    Posix::ThreadModel m_threads;
    SimulatedClock m_clock;
    Posix::Network m_network{ m_threads, m_clock };
    ManualStopInterface m_stop;
    ConnectionFactory m_factory{ m_network, m_clock, m_threads, m_stop };
    MockAppConfig m_config;
};

}  // namespace

TEST_F( ServerKeysTest, InstalledKeysLoadAndTheRootKeySignsContentWhenNoContentKeyIsSet ) {
    m_config.SetNumeric( "ReportingTLSMode", 1 );
    CapturedLog log;
    ServerKeys const keys = Load();

    ASSERT_NE( keys.m_keyLoader.Get(), nullptr );
    ASSERT_NE( keys.m_korvelPrivateKey.Get(), nullptr );
    ASSERT_NE( keys.m_korvelPublicKey.Get(), nullptr );
    EXPECT_EQ( PublicDer( *keys.m_korvelPublicKey ),
               s_folder->Read( GetServerKeyNameString() + ".pub" ) );
    EXPECT_EQ( PublicDer( *keys.m_korvelPrivateKey ), PublicDer( *keys.m_korvelPublicKey ) );
    // A copy of its own, not the root key object.
    ASSERT_NE( keys.m_contentPrivateKey.Get(), nullptr );
    EXPECT_NE( keys.m_contentPrivateKey.Get(), keys.m_korvelPrivateKey.Get() );
    EXPECT_EQ( PublicDer( *keys.m_contentPrivateKey ), PublicDer( *keys.m_korvelPublicKey ) );
    ASSERT_NE( keys.m_soapPrivateKey.Get(), nullptr );
    EXPECT_NE( PublicDer( *keys.m_soapPrivateKey ), PublicDer( *keys.m_korvelPublicKey ) );

    // The reporting certificate, issued under the root key, is taken as it is.
    ASSERT_NE( keys.m_protocolNetworkConfig.Get(), nullptr );
    EXPECT_TRUE( keys.m_protocolNetworkConfig->HasTLSServerIdentity() );
    EXPECT_FALSE( log.Contains( "Certificate not signed by root public key" ) );
    EXPECT_EQ( m_factory.GetConnectionMode(), ConnectionModes::kTLSRequired );

    std::string const crc = s_folder->Read( "public.crc" );
    std::string const text = Lines( log );
    std::size_t const reusing =
        text.find( "\n40 Reusing default private key for content signing.\n" );
    std::size_t const finished = text.find( "\n40 Finished loading private keys.\n" );
    std::size_t const loaded = text.find( "\n80 Private key loaded.\n" );
    std::size_t const logged = text.find( "\n80 Public key CRC: " + crc );
    ASSERT_NE( logged, std::string::npos ) << text;
    EXPECT_LT( reusing, finished );
    EXPECT_LT( finished, loaded );
    EXPECT_LT( loaded, logged );
}

TEST_F( ServerKeysTest, AContentKeyOfItsOwnIsLoadedAndAnEmptyAPIKeyLocationGivesNoKey ) {
    m_config.SetString( "ContentPrivateKeyPath", Path( "content.key" ) );
    m_config.SetString( "SOAPKeyPath", "" );
    CapturedLog log;
    ServerKeys const keys = Load();
    ASSERT_NE( keys.m_contentPrivateKey.Get(), nullptr );
    EXPECT_NE( PublicDer( *keys.m_contentPrivateKey ), PublicDer( *keys.m_korvelPublicKey ) );
    EXPECT_EQ( PublicDer( *keys.m_contentPrivateKey ), s_folder->Read( "content.pub" ) );
    EXPECT_EQ( keys.m_soapPrivateKey.Get(), nullptr );
    EXPECT_FALSE( log.Contains( "Reusing default private key" ) );
}

TEST_F( ServerKeysTest, MissingOrUnreadableKeysEndStartUpWithTheCause ) {
    std::string const name = GetServerKeyNameString();
    std::string const none = Path( "private-only/none" );

    struct {
        char const* what;
        std::string setting;
        std::string value;
        std::string folder;
        std::string cause;      // the start of the cause, which goes on
        std::string assertion;  // or the failed check it quotes
    } const cases[] = {
        { "no key files at all", "", "", none,
          "Unable to read private key from file with path " + none + "/" + name + ".pvk - ", "" },
        { "no public key file", "", "", Path( "private-only" ),
          "Unable to read public key from file with path " + Path( "private-only" ) + "/" + name +
              ".pub - ",
          "" },
        { "private key location empty", "PrivateKeyPath", "", Folder(), "",
          "m_korvelPrivateKey.Get() != NULL" },
        { "public key location empty", "PublicKeyPath", "", Folder(), "",
          "m_korvelPublicKey.Get() != NULL" },
        { "content key missing", "ContentPrivateKeyPath", Path( "missing.key" ), Folder(),
          "Unable to read private key from file with path " + Path( "missing.key" ) + " - ", "" },
        { "API key unreadable", "SOAPKeyPath", Path( "public.crc" ), Folder(),
          "Unable to read private key from file with path " + Path( "public.crc" ) + " - ", "" },
        { "password file missing", "PrivateKeyPasswordFile", Path( "missing.txt" ), Folder(),
          "Error reading private key password file: " + Path( "missing.txt" ) + " - ", "" },
        // The certificate of the reporting TLS key.
        { "reporting certificate missing", "ReportingTLSCertPath", Path( "missing.crt" ), Folder(),
          "Failed to open file \"" + Path( "missing.crt" ) + "\": ", "" },
    };

    std::string const head = std::string( kFailed ) + "Error initializing private keys: ";
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        if ( !c.setting.empty() ) {
            m_config.SetString( c.setting, c.value );
        }
        std::string const what = Failure( c.folder );
        ASSERT_EQ( what.substr( 0, head.size() ), head ) << what;
        std::string const cause = what.substr( head.size() );
        if ( !c.assertion.empty() ) {
            EXPECT_TRUE( IsAssertionText( cause, c.assertion ) ) << cause;
        } else {
            EXPECT_EQ( cause.substr( 0, c.cause.size() ), c.cause );
            EXPECT_GT( cause.size(), c.cause.size() ) << cause;
        }
        if ( !c.setting.empty() ) {
            m_config.Remove( c.setting );
        }
    }
}

TEST_F( ServerKeysTest, PublicKeyCRCFollowsThePathSettingAndIsZeroWithoutAFile ) {
    EXPECT_EQ( std::to_string( SOAPConfig( m_config ).public_key_crc ) + "\n",
               s_folder->Read( "public.crc" ) );
    m_config.SetString( "Path", Path( "private-only" ) );
    CapturedLog log;
    EXPECT_EQ( SOAPConfig( m_config ).public_key_crc, 0u );
    EXPECT_TRUE( log.Contains( Path( "private-only" ) + "/" + GetServerKeyNameString() + ".pub" ) );
}

namespace {

class ServerBatonTest : public ServerFacadeTest {
protected:
    ServerClusterState Init() {
        return InitBatonAndServerNamelist( m_appConfig, m_pool, m_networkConfig, m_stopper );
    }

    void Heartbeats( std::string const& values ) {
        Run( "delete from servers; insert into servers ( name, heart_beat ) values " + values );
    }

    MockAppConfig m_appConfig;
    StopEvent m_stopper;
};

}  // namespace

TEST_F( ServerBatonTest, TheClusterNameDefaultsToTheHostAndTheClampedPort ) {
    struct {
        char const* what;
        std::string cluster;
        Potential<unsigned> port;
        std::string expected;
    } const cases[] = {
        { "defaults", "", {}, GetFQDN() + ":17472" },
        { "port above its bound", "", 70000u, GetFQDN() + ":65023" },
        { "port set", "", 0u, GetFQDN() + ":0" },
        { "name set", "Cluster.example:1", 70000u, "Cluster.example:1" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.what );
        m_appConfig.Remove( "ServerClusterName" );
        m_appConfig.Remove( "ServerPort" );
        if ( !c.cluster.empty() ) {
            m_appConfig.SetString( "ServerClusterName", c.cluster );
        }
        if ( c.port.Exists() ) {
            m_appConfig.SetNumeric( "ServerPort", c.port.Get() );
        }
        EXPECT_EQ( Init().serverName, c.expected );
        EXPECT_EQ( m_networkConfig.serverName.Get(), c.expected );
    }
}

TEST_F( ServerBatonTest, TheBatonFollowsTheDatabaseAndTheServersJoinTheTrustedHosts ) {
    m_appConfig.SetString( "ServerClusterName", "beta" );
    m_appConfig.SetString( "TrustedHostList", "Alpha:17472, beta" );
    m_appConfig.SetString( "Version", "old" );
    Heartbeats( "( 'gamma:17472', '2026-01-02 03:04:05' ), ( 'beta', getutcdate() )" );

    CapturedLog log;
    ServerClusterState state = Init();
    EXPECT_EQ( state.serverName, "beta" );
    EXPECT_TRUE( state.batonFlag );
    EXPECT_TRUE( m_networkConfig.clusterBatonHeld.Get() );
    ASSERT_EQ( state.servers.size(), 2u );
    ServerData const* gamma = &state.servers[0];
    if ( gamma->name != "gamma:17472" ) {
        gamma = &state.servers[1];
    }
    EXPECT_EQ( gamma->name, "gamma:17472" );
    EXPECT_EQ( gamma->heartBeat, Time_t_to_AbsoluteTime( 1767323045 ) );
    EXPECT_EQ( m_appConfig.GetStringOr( "TrustedHostList", "" ), "alpha,beta,gamma" );
    EXPECT_EQ( m_appConfig.GetStringOr( "Version", "" ), ExecutableInfo::GetExeVersion() );
    EXPECT_TRUE( log.Contains( "Initialize Baton." ) );
    EXPECT_TRUE( log.Contains( "Baton Initialized, baton_flag = true" ) );

    // A live server that sorts first holds the baton.
    Heartbeats( "( 'alpha', getutcdate() ), ( 'beta', getutcdate() )" );
    state = Init();
    EXPECT_FALSE( state.batonFlag );
    EXPECT_FALSE( m_networkConfig.clusterBatonHeld.Get() );
    EXPECT_TRUE( log.Contains( "Baton Initialized, baton_flag = false" ) );
}

TEST_F( ServerBatonTest, NoAnswerRowLeavesTheBatonUnheld ) {
    m_appConfig.SetString( "ServerClusterName", "beta" );
    Heartbeats( "( 'beta', getutcdate() )" );
    m_networkConfig.clusterBatonHeld.Set( true );
    Run( "drop function get_server_baton; create function get_server_baton( server_name text ) "
         "returns setof boolean language sql as $$ select true where false $$" );
    CapturedLog log;
    ServerClusterState const state = Init();
    EXPECT_FALSE( state.batonFlag );
    EXPECT_FALSE( m_networkConfig.clusterBatonHeld.Get() );
    ASSERT_EQ( state.servers.size(), 1u );
    EXPECT_FALSE( log.Contains( "Exception thrown" ) );
}

TEST_F( ServerBatonTest, AFailingDatabaseIsRetriedUntilAStopIsRequested ) {
    // A database that refuses connections: the stop comes while the step waits.
    SQLConnectionStrings closed = m_strings;
    closed.dataSource = "host=127.0.0.1 port=" + ClosedPort() + " dbname=none";
    DatabaseConnectionPool refusing( m_clock, m_threads, m_stop, closed, m_config, 4 );
    {
        CapturedLog log;
        std::exception_ptr thrown;
        std::thread step( [&] {
            try {
                InitBatonAndServerNamelist( m_appConfig, refusing, m_networkConfig, m_stopper );
            } catch ( ... ) {
                thrown = std::current_exception();
            }
        } );
        EXPECT_TRUE( Eventually(
            [&] { return log.Contains( "Exception thrown while getting initial" ); } ) );
        m_stopper.RequestStop();
        step.join();
        ASSERT_TRUE( thrown );
        EXPECT_THROW( std::rethrow_exception( thrown ), StopException );
        std::string const text = Lines( log );
        std::size_t const retry = text.find(
            "80 Initialize Baton.\n0 Exception thrown while getting initial server baton: " );
        ASSERT_NE( retry, std::string::npos ) << text;
        EXPECT_NE( text.find( " Will try again in 60 seconds.\n", retry ), std::string::npos )
            << text;
        EXPECT_FALSE( log.Contains( "Baton Initialized" ) );
    }

    // A database without the servers table: the connection goes back to the pool all the same.
    Run( "drop table servers cascade" );
    CapturedLog log;
    EXPECT_THROW( Init(), StopException );
    EXPECT_TRUE( log.Contains( "Exception thrown while getting initial server baton: " ) );
    EXPECT_TRUE( log.Contains( "servers" ) );
    EXPECT_EQ( m_pool.GetCurrentActiveConnectionCount(), 0u );
    EXPECT_EQ( m_pool.GetIdleConnectionCount(), 1u );
    EXPECT_EQ( m_networkConfig.serverName.Get(), "" );
}
