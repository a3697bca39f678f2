// Tests of how client settings combine and of the applier that copies them into the network model.

#include "Client/ClientSettingsApplier.h"

#include <algorithm>
#include <cstdint>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "Config/ClientSettings.h"
#include "Config/MockAppConfig.h"
#include "Foundation/LogStream.h"
#include "Logging/AppLogConfig.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/Posix/Sockets.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Topology/NetworkConfig.h"

namespace fs = boost::filesystem;

namespace {

constexpr std::uint64_t MIB = 1048576;

struct ClientSettingsApplierTest : ::testing::Test {
    ClientSettingsApplierTest() { fs::create_directories( folder ); }

    ~ClientSettingsApplierTest() override {
        boost::system::error_code ignored;
        fs::remove_all( folder, ignored );
        SetDynamicLogThreshold( savedThreshold );
    }

    void Apply() { applier.Apply( settings, &config, nullptr, folder.string() ); }

    fs::path folder = fs::temp_directory_path() / fs::unique_path( "applier-%%%%-%%%%" );
    unsigned savedThreshold = GetDynamicLogThreshold();
    // Restores the process log output that the logging switch changes.
    ScopedLogOutput restoreLogOutput{ GetLogOutput() };
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 1000 ) };
    Posix::Network network{ threadModel, clock };
    NetworkConfig config{ clock, network, threadModel, folder.string(),
                          Posix::MakeIP4SocketAddress( 10, 1, 1, 1, 52311 ) };
    MockAppConfig settings;
    ClientSettings server;
    ClientSettingsApplier applier;
};

constexpr unsigned NONE = ~0u;

TEST_F( ClientSettingsApplierTest, PrecedenceAndBounds ) {
    struct {
        char const* key;
        unsigned local, serverDefault, serverOverride;
        unsigned expected;
    } const cases[] = {
        { "MessagesPerSecond", NONE, NONE, NONE, 100 },
        { "MessagesPerSecond", NONE, 30, NONE, 30 },
        { "MessagesPerSecond", 50, 30, NONE, 50 },
        { "MessagesPerSecond", 50, 30, 2000, 2000 },
        { "MessagesPerSecond", 0, NONE, NONE, 1 },
        // An override is bounded like a local value.
        { "MessagesPerSecond", 50, NONE, 2000000, 1000000 },
        { "MaxBytesPerSend", NONE, NONE, 0, 1 },
        { "PeerReceiveTimeout", NONE, NONE, 0, 3 },
        { "HotCachePercentage", NONE, NONE, 150, 99 },
        { "RegistrationIntervalMinutes", 0, NONE, NONE, 1 },
        { "RegistrationIntervalMinutes", 20000, NONE, NONE, 10080 },
        { "RegistrationIntervalMinutes", NONE, 0, NONE, 1 },
        { "MaxPeerConnectionsPerAddress", NONE, NONE, NONE, 8 },
        { "MaxPeerConnectionsPerAddress", 3, 5, NONE, 3 },
        { "MaxPeerConnectionsPerAddress", NONE, NONE, 0, 1 },
        // The local SOAP endpoint asks for its session token unless told otherwise.
        { "SOAPUseSessionFlag", NONE, NONE, NONE, 1 },
        { "SOAPUseSessionFlag", 0, NONE, NONE, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::string( c.key ) + " local " + std::to_string( c.local ) + " default " +
                      std::to_string( c.serverDefault ) + " override " +
                      std::to_string( c.serverOverride ) );
        MockAppConfig local;
        ClientSettings pushed;
        if ( c.local != NONE ) {
            local.SetNumeric( c.key, c.local );
        }
        if ( c.serverDefault != NONE ) {
            pushed.SetSetting( c.key, c.serverDefault, false );
        }
        if ( c.serverOverride != NONE ) {
            pushed.SetSetting( c.key, c.serverOverride, true );
        }
        config.SetServerSettings( pushed );
        applier.Apply( local, &config, nullptr, folder.string() );
        unsigned actual = 0;
        if ( std::string( c.key ) == "MessagesPerSecond" ) {
            actual = config.GetMessagesPerSecond();
        } else if ( std::string( c.key ) == "MaxBytesPerSend" ) {
            actual = config.GetMaxBytesPerSend();
        } else if ( std::string( c.key ) == "PeerReceiveTimeout" ) {
            actual = static_cast<unsigned>( config.GetPeerReceiveTimeout().Seconds() );
        } else if ( std::string( c.key ) == "HotCachePercentage" ) {
            actual = config.hotCachePercentage.Get();
        } else if ( std::string( c.key ) == "MaxPeerConnectionsPerAddress" ) {
            actual = config.maxPeerConnectionsPerAddress.Get();
        } else if ( std::string( c.key ) == "SOAPUseSessionFlag" ) {
            actual = config.soapUseSessionFlag.Get() ? 1 : 0;
        } else {
            actual = static_cast<unsigned>( config.GetRegistrationInterval().Seconds() / 60 );
        }
        EXPECT_EQ( c.expected, actual );
    }
}

TEST_F( ClientSettingsApplierTest, TextSettingPrecedence ) {
    EXPECT_EQ( "d", GetClientSetting( settings, config, "ServerNameScript", "d" ) );
    server.SetSetting( "ServerNameScript", std::string( "server" ), false );
    config.SetServerSettings( server );
    EXPECT_EQ( "server", GetClientSetting( settings, config, "ServerNameScript", "d" ) );
    settings.SetString( "ServerNameScript", "local" );
    EXPECT_EQ( "local", GetClientSetting( settings, config, "ServerNameScript", "d" ) );
    server.SetSetting( "ServerNameScript", std::string( "forced" ), true );
    config.SetServerSettings( server );
    EXPECT_EQ( "forced", GetClientSetting( settings, config, "ServerNameScript", "d" ) );
}

TEST_F( ClientSettingsApplierTest, UnitConversions ) {
    settings.SetNumeric( "ReportConnectTimeoutInMilliseconds", 2500 );
    settings.SetNumeric( "PeerAckTimeoutInMilliseconds", 2500 );
    settings.SetNumeric( "MaxPeerSendTimeInMilliseconds", 1500 );
    settings.SetNumeric( "QuestionExpirationInHours", 2 );
    settings.SetNumeric( "CleanActionLogsIntervalInDays", 2 );
    settings.SetNumeric( "ClientCacheLimitInMB", 7 );
    Apply();
    EXPECT_DOUBLE_EQ( 2.5, config.GetReportConnectTimeout().Seconds() );
    EXPECT_EQ( 2500u, config.GetPeerAckTimeoutInMilliseconds() );
    EXPECT_DOUBLE_EQ( 1.5, config.GetMaxPeerSendTime().Seconds() );
    EXPECT_DOUBLE_EQ( 7200, config.GetQuestionExpirationInterval().Seconds() );
    EXPECT_DOUBLE_EQ( 172800, config.GetCleanActionLogsInterval().Seconds() );
    EXPECT_EQ( 7 * MIB, config.clientCacheLimit.Get() );
    EXPECT_EQ( 1 * MIB, config.clientCacheMinSize.Get() );
}

TEST_F( ClientSettingsApplierTest, ChunkCacheLimitFromAvailableSpace ) {
    // Other processes write to the same volume, so the figure is checked against readings taken
    // around the apply, with some room for what they write meanwhile.
    std::uint64_t const before = GetAvailableSpace( folder.string() );
    Apply();
    std::uint64_t const after = GetAvailableSpace( folder.string() );
    std::uint64_t const slack = 256 * MIB;
    EXPECT_GE( config.availableSpace.Get() + slack, std::min( before, after ) );
    EXPECT_LE( config.availableSpace.Get(), std::max( before, after ) + slack );
    EXPECT_GT( config.availableSpace.Get(), 0u );
    EXPECT_EQ( 0u, GetAvailableSpace( ( folder / "missing" ).string() ) );

    struct {
        std::uint64_t availableMiB;
        std::uint64_t expectedMiB;
    } const cases[] = {
        { 500, 50 },
        { 5000, 100 },
        // A failed space query leaves 0, so the floor applies.
        { 0, 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.availableMiB );
        config.availableSpace.Set( c.availableMiB * MIB );
        EXPECT_EQ( c.expectedMiB * MIB, GetChunkCacheLimit( config ) );
        EXPECT_EQ( c.expectedMiB * MIB / 2, GetHotChunkCacheLimit( config ) );
    }
}

TEST_F( ClientSettingsApplierTest, DerivedAndSpecialRows ) {
    struct {
        unsigned version;
        bool signedChunks;
        unsigned expected;
    } const versions[] = { { 3, true, 1 }, { 3, false, 0 }, { 2, false, 2 }, { 1, false, 1 } };

    for ( auto const& v : versions ) {
        SCOPED_TRACE( v.version );
        settings.SetNumeric( "ProvidedURLChunkAPIVersion", v.version );
        settings.SetBool( "URLChunksRequireSignatureFlag", v.signedChunks );
        Apply();
        EXPECT_EQ( v.expected, config.providedURLChunkAPIVersion.Get() );
    }

    settings.SetNumeric( "StateProtectedFlag", 1 );
    Apply();
    EXPECT_TRUE( config.stateProtectedFlag.Get() );
    settings.SetNumeric( "StateProtectedFlag", 0 );
    Apply();
    EXPECT_FALSE( config.stateProtectedFlag.Get() );

    // Only the key with its trailing blank counts.
    settings.SetNumeric( "AllowAddNetConfigMessagesFromPeersFlag", 1 );
    Apply();
    EXPECT_FALSE( config.allowAddNetConfigMessagesFromPeersFlag.Get() );
    settings.SetNumeric( "AllowAddNetConfigMessagesFromPeersFlag ", 1 );
    Apply();
    EXPECT_TRUE( config.allowAddNetConfigMessagesFromPeersFlag.Get() );
}

TEST_F( ClientSettingsApplierTest, LockFlagsAreLocalOnly ) {
    server.SetSetting( "ActionLockFlag", 0u, true );
    server.SetSetting( "QuestionLockFlag", 1u, true );
    config.SetServerSettings( server );
    settings.SetBool( "ActionLockFlag", true );
    Apply();
    EXPECT_TRUE( config.GetActionLockFlag() );
    EXPECT_FALSE( config.GetQuestionLockFlag() );
}

TEST_F( ClientSettingsApplierTest, ServerSwitchesLoggingOffAndOn ) {
    // The first call takes the remembered state from the local setting, even without a model.
    settings.SetNumeric( "DisableClientLogging", 1 );
    SetDynamicLogThreshold( 7 );
    applier.Apply( settings, nullptr, nullptr, folder.string() );
    EXPECT_EQ( 7u, GetDynamicLogThreshold() );

    // The server no longer sends it: the local key goes and logging is configured again.
    Apply();
    EXPECT_FALSE( settings.GetValue( "DisableClientLogging" ).Exists() );
    ClientAppLogConfig expected( settings, folder / "Logs" );
    EXPECT_EQ( expected.GetMaxVerbosityLevel(), GetDynamicLogThreshold() );
    EXPECT_FALSE( IsLogOutputDisabled() );

    // Only the server decides to switch logging off.
    server.SetSetting( "DisableClientLogging", 1u, false );
    config.SetServerSettings( server );
    Apply();
    EXPECT_EQ( 1u, settings.GetNumericOr( "DisableClientLogging", 0 ) );
    EXPECT_TRUE( IsClientLoggingDisabled( settings ) );
    EXPECT_EQ( 0u, GetDynamicLogThreshold() );
    EXPECT_TRUE( IsLogOutputDisabled() );
}

}  // namespace
