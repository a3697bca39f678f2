// MainChildServiceOperationsTest.cpp - the public-key wait, the SOAP key, computer ids, the sensor
// database preparation and status records written only when they change.

#include "Client/MainChildServiceOperations.h"

#include <cstdlib>
#include <functional>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorDatabaseFile.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/CRC32.h"
#include "Foundation/ProductNames.h"
#include "Foundation/StringUtilities.h"
#include "Logging/ActivityCounters.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

// Sleeps return at once; each one-second sleep is counted and may run a hook.
class CountingClock : public CStandardClock {
public:
    void SleepFor( TimeDifference d ) const override {
        EXPECT_EQ( d.Seconds(), 1 );
        ++sleeps;
        if ( onSleep ) {
            onSleep( sleeps );
        }
    }

    mutable unsigned sleeps = 0;
    std::function<void( unsigned )> onSleep;
};

void Shell( std::string const& command ) {
    ASSERT_EQ( std::system( command.c_str() ), 0 ) << command;
}

struct MainChildServiceOperationsTest : ::testing::Test {
    static void SetUpTestSuite() {
        static bool const started = InitializeCryptosystemNoFIPS();
        ASSERT_TRUE( started );
    }

    fs::path folder = fs::temp_directory_path() / fs::unique_path( "services-%%%%-%%%%" );
    MockAppConfig settings;
    CountingClock clock;
    Posix::ThreadModel threadModel;
    MainChildServiceOperations services{ settings, clock, threadModel };

    MainChildServiceOperationsTest() { fs::create_directories( folder ); }

    ~MainChildServiceOperationsTest() override {
        boost::system::error_code error;
        fs::remove_all( folder, error );
    }

    std::string Folder() const { return folder.string(); }

    std::string KeyPath() const { return Folder() + "/" + GetServerKeyNameString() + ".pub"; }

    // The "Sleeping for N seconds." numbers of the log, in order.
    static std::vector<unsigned> Sleeps( CapturedLog const& log ) {
        std::vector<unsigned> sleeps;
        std::string const marker = "Sleeping for ";
        for ( CapturedStatement const& s : log.Statements() ) {
            std::size_t const at = s.text.find( marker );
            if ( at != std::string::npos ) {
                sleeps.push_back( std::stoul( s.text.substr( at + marker.size() ) ) );
            }
        }
        return sleeps;
    }
};

}  // namespace

TEST_F( MainChildServiceOperationsTest, PublicKeyIsWaitedForWithGrowingSleeps ) {
    CapturedLog log;
    StopEvent stop;
    std::string const keyPath = KeyPath();
    // The key appears during the last sleep of the second 60 s wait.
    clock.onSleep = [&]( unsigned sleeps ) {
        if ( sleeps == 1 + 2 + 4 + 8 + 16 + 32 + 60 + 60 ) {
            Shell( "openssl ecparam -genkey -name prime256v1 -noout -out '" + Folder() +
                   "/k.pem' && openssl ec -in '" + Folder() +
                   "/k.pem' -pubout -outform DER -out '" + keyPath + "' 2>/dev/null" );
        }
        if ( sleeps > 1000 ) {
            stop.RequestStop();  // the key never loaded
        }
    };
    std::uint32_t const crc = services.LoadPublicKey( Folder(), stop );
    EXPECT_EQ( Sleeps( log ), ( std::vector<unsigned>{ 1, 2, 4, 8, 16, 32, 60, 60 } ) );
    EXPECT_TRUE(
        log.Contains( "Public key does not exist at" + keyPath + ".  Sleeping for 1 seconds." ) );
    EXPECT_TRUE( log.Contains( "public key loaded." ) );
    ASSERT_NE( services.GetPublicKey(), nullptr );
    EXPECT_EQ( crc, CRC32::CalculateFromFileSafely( keyPath ) );
    EXPECT_NE( crc, 0u );
}

TEST_F( MainChildServiceOperationsTest, StopEndsTheWaitWithinASecondAndACorruptKeyIsNamed ) {
    CapturedLog log;
    StopEvent stop;
    std::string const keyPath = Folder() + "/custom.pub";
    settings.SetString( "PublicKeyPath", keyPath );
    StringToFile( std::string( "not a key" ), fs::path( keyPath ) );
    // Stop three seconds into the 32 s sleep.
    clock.onSleep = [&]( unsigned sleeps ) {
        if ( sleeps == 1 + 2 + 4 + 8 + 16 + 3 ) {
            stop.RequestStop();
        }
    };
    std::uint32_t const crc = services.LoadPublicKey( Folder(), stop );
    EXPECT_EQ( clock.sleeps, 34u );
    EXPECT_EQ( Sleeps( log ), ( std::vector<unsigned>{ 1, 2, 4, 8, 16, 32 } ) );
    EXPECT_TRUE(
        log.Contains( "Unable to read public key at " + keyPath +
                      ", possibly corrupt or not a valid key.  Sleeping for 32 seconds." ) );
    EXPECT_TRUE( log.Contains( "public key loaded." ) );
    EXPECT_EQ( services.GetPublicKey(), nullptr );
    EXPECT_EQ( crc, CRC32::CalculateFromFileSafely( keyPath ) );
}

TEST_F( MainChildServiceOperationsTest, SOAPKeyFromItsDefaultFileOrTheSetting ) {
    Shell( "openssl ecparam -genkey -name prime256v1 -noout -out '" + Folder() + "/SOAP.key'" );
    EXPECT_NE( services.LoadSOAPPrivateKey( Folder() ).Get(), nullptr );
    settings.SetString( "SOAPKeyPath", Folder() + "/missing.key" );
    EXPECT_ANY_THROW( services.LoadSOAPPrivateKey( Folder() ) );
}

TEST_F( MainChildServiceOperationsTest, ComputerIdIsStoredAndCounted ) {
    std::uint32_t const id =
        services.GenerateNewComputerID( MainChildServiceOperations::ComputerIdKey() );
    EXPECT_NE( id, 0u );
    EXPECT_EQ( settings.GetNumericOr( "ComputerID", 0 ), id );
    EXPECT_EQ( TheActivityCounters().Get( ActivityCounters::computerID ), id );
}

TEST_F( MainChildServiceOperationsTest, SensorDatabaseFileIsOpenedAndKept ) {
    SensorDatabaseFile store;
    EXPECT_THROW( store.Get(), DetailedException );
    services.InitSensorDatabase( Folder(), store );
    SensorEvaluationData sensor( "Kept", "echo", false, false, false, false, 60, 7, 1, 0, 0, 0 );
    sensor.SetContentHash();
    store.Get().Add( sensor );
    EXPECT_TRUE( fs::exists( Folder() + "/Sensors/sensors.db" ) );

    SensorDatabaseFile reopened;
    services.InitSensorDatabase( Folder(), reopened );
    EXPECT_EQ( "Kept", reopened.Get().Get( sensor.what_hash ).Get().name );
}

TEST_F( MainChildServiceOperationsTest, SensorDatabaseIsPreparedInTheSensorsFolder ) {
    struct Store : SensorDatabaseStore {
        void DeleteIfInvalid( std::string const& path ) override {
            calls.push_back( "check " + path );
        }

        void Open( std::string const& path ) override { calls.push_back( "open " + path ); }

        void MigrateToSensorDatabase( std::string const& old ) override {
            calls.push_back( "migrate " + old );
        }

        std::vector<std::string> calls;
    } store;

    services.InitSensorDatabase( Folder(), store );
    std::string const sensors = Folder() + "/Sensors";
    EXPECT_TRUE( fs::is_directory( sensors ) );
    EXPECT_EQ( store.calls,
               ( std::vector<std::string>{ "check " + sensors + "/sensors.db",
                                           "open " + sensors + "/sensors.db",
                                           "migrate " + sensors + "/PollingSensorGroup3.psg" } ) );

    // A folder that cannot be made is logged and the database steps still run.
    CapturedLog log;
    StringToFile( std::string( "x" ), folder / "file" );
    settings.SetString( "SensorPath", Folder() + "/file/Sensors" );
    store.calls.clear();
    services.InitSensorDatabase( Folder(), store );
    EXPECT_TRUE(
        log.Contains( "Error creating sensors folder '" + Folder() + "/file/Sensors': " ) );
    EXPECT_EQ( store.calls.size(), 3u );
}

TEST_F( MainChildServiceOperationsTest, StatusRecordsAreWrittenOnlyWhenTheyChange ) {
    // A value changed behind the cache's back shows which writes happened.
    services.SetIfChanged( settings, "k", "v" );
    EXPECT_EQ( settings.GetStringOr( "k", "" ), "v" );
    settings.SetString( "k", "outside" );
    services.SetIfChanged( settings, "k", "v" );
    EXPECT_EQ( settings.GetStringOr( "k", "" ), "outside" );
    services.SetIfChanged( settings, "k", "w" );
    EXPECT_EQ( settings.GetStringOr( "k", "" ), "w" );

    CStandardClock realClock;
    Posix::Network network{ threadModel, realClock };
    NetworkConfig config{ realClock, network, threadModel, "/nonexistent",
                          Posix::MakeIP4SocketAddress( 10, 0, 0, 1, 17472 ) };
    ClientAddress const self( Posix::MakeIP4SocketAddress( 10, 0, 0, 2, 17472 ),
                              Posix::MakeIP4SocketAddress( 10, 0, 0, 3, 17472 ) );
    config.CheckAndSetSourceAddress( self );
    for ( unsigned slot = 0; slot < 4; ++slot ) {
        SocketAddress const peer =
            Posix::MakeIP4SocketAddress( 10, 0, 1, static_cast<unsigned char>( slot ), 17472 );
        config.SetPeerAddress( slot, ClientAddress( peer, peer ) );
    }
    services.SavePeerInfo( config );
    EXPECT_EQ( settings.GetStringOr( "Status.ClientAddress", "" ), self.ToString() );
    EXPECT_EQ( settings.GetStringOr( "Status.NeighborhoodList", "<none>" ),
               config.GetNeighborhoodListString() );
    char const* const keys[] = { "Status.PeerAddress", "Status.PreviousPeerAddress",
                                 "Status.BackPeerAddress", "Status.BackPreviousPeerAddress" };
    for ( unsigned slot = 0; slot < 4; ++slot ) {
        EXPECT_EQ( settings.GetStringOr( keys[slot], "" ),
                   config.GetPeerAddress( slot ).ToString() );
    }

    // An empty script is not written; the count is written when it differs from the last one.
    services.SetServerNameScriptAndRegistrationCount( config );
    EXPECT_FALSE( settings.GetValue( "ServerNameScript" ).Exists() );
    EXPECT_FALSE( settings.GetValue( "RegistrationCount" ).Exists() );
    config.serverNameScript.Set( "echo server" );
    config.SetRegistrationCount( 4 );
    services.SetServerNameScriptAndRegistrationCount( config );
    EXPECT_EQ( settings.GetStringOr( "ServerNameScript", "" ), "echo server" );
    EXPECT_EQ( settings.GetNumericOr( "RegistrationCount", 0 ), 4u );
    settings.SetNumeric( "RegistrationCount", 9 );
    services.SetServerNameScriptAndRegistrationCount( config );
    EXPECT_EQ( settings.GetNumericOr( "RegistrationCount", 0 ), 9u );
}
