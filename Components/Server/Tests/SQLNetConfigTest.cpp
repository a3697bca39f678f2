// SQLNetConfigTest.cpp - the registration service object: its pre-signed rejection blocks, the
// contract of its gated jobs, its diagnostics and helpers, and the replies to registrations read
// back with the system's codecs.

#include <arpa/inet.h>

#include <cmath>
#include <limits>
#include <locale>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/ActionMessage.h"
#include "Messages/TimeCodecs.h"
#include "Network/Posix/PosixNetwork.h"
#include "Runtime/Clock.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/SimulatedClock.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/RegistrationSupport.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

// A wall clock the test sets, also backwards or to NaN.
class SettableClock : public Clock {
public:
    AbsoluteTime Now() const override { return m_now; }

    MonotonicTime NowMonotonic() const override { return MonotonicTime( 0 ); }

    void SleepFor( TimeDifference ) const override {}

    void Set( double seconds ) { m_now = AbsoluteTime( seconds ); }

private:
    AbsoluteTime m_now{ 100000 };
};

// A registration request of the served version, with the given key CRC.
RequestNetConfigMessage Request( SocketAddress const& address,
                                 unsigned version = TheMinClientVersion(),
                                 unsigned keyCrc = 0,
                                 unsigned epochHash = 0 ) {
    ActivityCounters counters;
    counters.Set( ActivityCounters::serverKeyChecksum, keyCrc );
    return RequestNetConfigMessage( address, MakeUTF8Text( "agent" ), version, counters, true, 0, 0,
                                    0, 0, SensorHashSet(), epochHash, 0, 0, 0 );
}

// The setting a signed-setting block holds, after its token was checked with the key.
ClientSettingMessageSigned VerifiedSetting( AuthenticatedBlock const& block, PublicKey const& key ) {
    return VerifiedMessage<ClientSettingMessageSigned>( block, key );
}

}  // namespace

class SQLNetConfigTest : public ServerFacadeTest {
protected:
    SQLNetConfigTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_facade( m_wallClock, m_threads, m_appConfig, m_network, m_networkConfig, "/nonexistent",
                    *m_signingKey, *m_contentKey, m_pool, m_stop, 1, 2, m_diagnostics,
                    m_sensorStats, m_factory ),
          m_service( m_facade ) {}

    // Registers through the handler from an endpoint whose peer is the given address.
    std::vector<Bytes> Register( RequestNetConfigMessage const& request,
                                 StopInterface* stop = nullptr ) {
        m_endpoint = std::make_unique<ReplyEndpoint>( ClientAddress( request.address,
                                                                         request.address ) );
        m_service.RequestNetConfigHandler( request, *m_endpoint, stop );
        return m_endpoint->Datagrams();
    }

    SettableClock m_wallClock;
    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    SQLDatabaseInterface m_facade;
    SQLNetConfig& m_service;
    std::unique_ptr<ReplyEndpoint> m_endpoint;
};

TEST_F( SQLNetConfigTest, TheRejectionBlocksAreSignedOnceByTheServerKeyAndKeptAtTheirSize ) {
    Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
    struct {
        KeptSignedBlock const& block;
        char const* name;
    } const cases[] = {
        { m_service.GetBadVersionBlockForTesting(), "BADVERSION__ServerRequiredVersionNumber" },
        { m_service.GetBadComputerIdBlockForTesting(),
          "BADCOMPUTERID__ServerDetectedComputerIDCollision" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        ClientSettingMessageSigned const setting =
            VerifiedSetting( c.block.ToAuthenticatedBlock(), *key );
        EXPECT_EQ( setting, ClientSettingMessageSigned(
                                c.name, ClientSetting{ "", TheMinClientVersion(), false, false } ) );
        // The kept form is the wire form, not the 65 KiB in-place one.
        EXPECT_LT( c.block.Octets().size(), 1000u );
    }
}

TEST_F( SQLNetConfigTest, AKeptBlockWritesTheSameOctetsAsTheBlockItKeeps ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        m_signingKey->NewSigner( GetProtocol314Hash() ) );
    AuthenticatedBlock const block =
        MakeSignedBlock( *signer, ClientSettingMessageSigned( "x", ClientSetting{ "t", 3, true, true } ) );
    Bytes expected( MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write(
        SplitRange<std::uint8_t*>( AllAsArray( expected ) ), HypothesisProtocol_1(), block );
    expected.resize( out.Fore().size() );
    KeptSignedBlock const kept( block );
    EXPECT_EQ( Bytes( kept.Octets().begin(), kept.Octets().end() ), expected );
    EXPECT_EQ( KeptSignedBlock( kept.ToAuthenticatedBlock() ), kept );
}

// The contract every gated job follows, on the service's own clock: the start time is an hour
// before construction, so the first tick sees 3600 s elapsed.
TEST_F( SQLNetConfigTest, AGatedJobLoadsWhenDirtyOrDueAndAFailedLoadWaitsForItsInterval ) {
    AtomicExchangeable<unsigned> dirty{ 1 };
    AtomicExchangeable<unsigned> lastRun{ 0 };
    AtomicExchangeable<unsigned> const interval{ 60 };
    unsigned loads = 0;
    bool fail = false;
    auto const tick = [&] {
        m_service.RunGatedJob( "DoLoadSomething", dirty, lastRun, interval, [&] {
            ++loads;
            if ( fail ) {
                throw DetailedException( "no database" );
            }
        } );
    };
    tick();
    EXPECT_EQ( loads, 1u );
    EXPECT_EQ( dirty.Get(), 0u );
    EXPECT_EQ( lastRun.Get(), 3600u );
    // Within the interval nothing happens; once it has passed the job loads again.
    m_wallClock.Set( 100059 );
    tick();
    EXPECT_EQ( loads, 1u );
    m_wallClock.Set( 100060 );
    tick();
    EXPECT_EQ( loads, 2u );
    // A failing load is logged, clears the flag and keeps its run time: no retry before the
    // interval unless the flag is set again.
    fail = true;
    dirty = 1;
    {
        CapturedLog captured;
        tick();
        EXPECT_TRUE( captured.Contains( "DoLoadSomething threw exception: no database" ) )
            << captured.AllText();
    }
    EXPECT_EQ( loads, 3u );
    EXPECT_EQ( dirty.Get(), 0u );
    tick();
    EXPECT_EQ( loads, 3u );
    // The clock set back before the start time gives 0 elapsed: the unsigned difference to the
    // last run is huge, so the job loads at once.
    m_wallClock.Set( 0 );
    tick();
    EXPECT_EQ( loads, 4u );
    EXPECT_EQ( lastRun.Get(), 0u );
    m_wallClock.Set( std::numeric_limits<double>::quiet_NaN() );
    using NaNLost = ConversionLostNaN<unsigned, double>;
    EXPECT_THROW( tick(), NaNLost );
}

TEST_F( SQLNetConfigTest, DiagnosticsReportTheCountsAndTakeTheSensorBytesOnce ) {
    ServerDiagnosticData data( "Data Interface", 39 );
    m_service.GetDiagnostics( data );
    for ( auto const& [key, value] : std::vector<std::pair<std::string, std::string>>{
              { "Reg Connection Count", "0" },
              { "Reg Connection Limit", "1000" },
              { "Sensor Connection Count", "0" },
              // A quarter of the connection capacity of 2.
              { "Sensor Connection Limit", "0" },
              { "Sensor Bytes Per Second Limit", "5242880" },
              { "Sensor Bytes Sent Since Last Time", "0" },
              { "Estimated Node Count", "10" },
              { "Last Report Batch Size", "0" },
              { "Current String Retry Count", "0" },
              { "Pending String Retry Count", "0" },
          } ) {
        ASSERT_EQ( data.GetValues().count( key ), 1u ) << key;
        EXPECT_EQ( data.GetValues().at( key ).first, value ) << key;
    }
    for ( char const* key : { "Load Actions Status", "Load Package Status", "Load Questions Status",
                              "Load Sensors Status" } ) {
        EXPECT_EQ( data.GetValues().count( key ), 1u ) << key;
    }
}

TEST( RegistrationSupportTest, ExceptionTextsHelpersAndGroupedNumbers ) {
    EXPECT_STREQ( UndefinedGroup( "42" ).what(),
                  "UndefinedGroup: The expected group was not found or not defined. 42" );
    EXPECT_STREQ( ReferencedSensorNotFound( "s" ).what(),
                  "ReferencedSensorNotFound: A sensor associated with this question or action "
                  "could not be found. s" );
    EXPECT_STREQ( ActionPackageFileNotFound( "" ).what(),
                  "ActionPackageFileNotFound: A package file associated with this action could "
                  "not be found. " );
    EXPECT_STREQ( ActionPackageNotFound( "p" ).what(),
                  "ActionPackageNotFound: The package associated with this action wasn't found. p" );
    EXPECT_STREQ( NoMaxAgeFound( "m" ).what(),
                  "NoMaxAgeFound: The sensor requested has no max age defined. m" );

    std::uint8_t buffer[8];
    SplitRange<std::uint8_t*> range( Range<std::uint8_t*>( buffer, buffer + 8 ) );
    EXPECT_THROW( CheckOutputRangeFilled( range.Advanced( 7 ) ), OutputRangeTooBig );
    EXPECT_NO_THROW( CheckOutputRangeFilled( range.Advanced( 8 ) ) );
    EXPECT_THROW( AllocateUIntArray( std::numeric_limits<std::size_t>::max() / 2 ), std::bad_alloc );
    EXPECT_NE( AllocateUIntArray( 3 ), nullptr );

    EXPECT_EQ( UIntToString( 4294967295u ), "4294967295" );
    struct Thousands : std::numpunct<char> {
        char do_thousands_sep() const override { return ','; }

        std::string do_grouping() const override { return "\3"; }
    };
    std::locale const previous = std::locale::global( std::locale( std::locale::classic(), new Thousands ) );
    std::string const grouped = UIntToString( 1234567 );
    std::string const groupedLong = ULongToString( 12345678901ull );
    std::locale::global( previous );
    EXPECT_EQ( grouped, "1,234,567" );
    EXPECT_EQ( groupedLong, "12,345,678,901" );
}

// ---- Registration replies.

TEST_F( SQLNetConfigTest, ANewAgentIsEnteredIntoTheModelAndGetsItsPeerListClosedByTheEnd ) {
    SocketAddress const agent = IP4( 2, 17472 );
    std::vector<Bytes> const reply = Register( Request( agent ) );
    ASSERT_EQ( KindsOf( reply ), ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );
    EXPECT_EQ( DecodePlain<AddNetConfigMessage>( reply[0] ),
               AddNetConfigMessage( 1, ClientAddress( agent, agent ), 0, 0 ) );
    EndNetConfigMessage const end = DecodePlain<EndNetConfigMessage>( reply[1] );
    EXPECT_EQ( end.count, 11u );
    EXPECT_EQ( end.sourceAddress.AddressToString(), "127.0.0.2" );
    EXPECT_EQ( m_endpoint->Shutdowns(), 1u );
    EXPECT_EQ( m_service.GetEstimatedNodeCount(), 11u );
    EXPECT_EQ( m_networkConfig.GetGlobalNodeCount(), 11u );
    EXPECT_EQ( m_networkConfig.GetNodeCount( ClientAddress( agent, agent ) ), 1u );
    EXPECT_EQ( m_service.GetRegistrationConnectionCountForTesting(), 0u );
    // Known now: its next registration does not raise the estimate.
    EXPECT_EQ( DecodePlain<EndNetConfigMessage>( Register( Request( agent ) ).back() ).count, 11u );
    EXPECT_EQ( m_service.GetEstimatedNodeCount(), 11u );
}

TEST_F( SQLNetConfigTest, PeersOfAnIsolatedAgentHavePortZeroButItsOwnEntryKeepsItsPort ) {
    m_networkConfig.ClearPendingAddresses();
    for ( unsigned char d : { 3, 4, 5 } ) {
        SocketAddress const peer = IP4( d, 17000 + d );
        m_networkConfig.AddPendingAddressPair( { ClientAddress( peer, peer ), 0 }, 0,
                                               AbsoluteTime( 0 ) );
    }
    m_networkConfig.EndAddingPendingAddresses();
    m_networkConfig.SwapPendingAddresses();
    // 127.0.0.1 is isolated. The window is the agent and the two entries after it.
    SocketAddress const agent = IP4( 1, 17001 );
    std::vector<Bytes> const reply = Register( Request( agent ) );
    ASSERT_GE( reply.size(), 2u );
    std::vector<std::pair<std::string, unsigned short>> ports;
    for ( std::size_t i = 0; i + 1 < reply.size(); ++i ) {
        AddNetConfigMessage const entry = DecodePlain<AddNetConfigMessage>( reply[i] );
        EXPECT_EQ( entry.index, i );
        ports.emplace_back( entry.address.Address().AddressToString(),
                            ntohs( GetAddressPort( entry.address.Address() ) ) );
    }
    EXPECT_EQ( ports, ( std::vector<std::pair<std::string, unsigned short>>{
                          { "127.0.0.1", 17001 }, { "127.0.0.3", 0 }, { "127.0.0.4", 0 } } ) );
    EXPECT_EQ( KindOf( reply.back() ), "EndNetConfig" );
}

TEST_F( SQLNetConfigTest, AnAgentOfAnotherDatabaseEpochGetsItsReplyButIsNotEntered ) {
    m_service.SetDatabaseEpochHashForTesting( 77 );
    SocketAddress const agent = IP4( 2, 17472 );
    std::vector<Bytes> const reply = Register( Request( agent, TheMinClientVersion(), 0, 78 ) );
    ASSERT_EQ( KindsOf( reply ), ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );
    EXPECT_EQ( DecodePlain<EndNetConfigMessage>( reply[1] ).count, 0u );
    EXPECT_EQ( m_service.GetEstimatedNodeCount(), 10u );
    EXPECT_EQ( m_networkConfig.GetNodeCount( ClientAddress( agent, agent ) ), 0u );
    // The matching epoch enters it.
    Register( Request( agent, TheMinClientVersion(), 0, 77 ) );
    EXPECT_EQ( m_service.GetEstimatedNodeCount(), 11u );
}

TEST_F( SQLNetConfigTest, TheConnectionLimitAdmitsUpToOneMoreThanItself ) {
    struct {
        unsigned limit;
        unsigned inProgress;
        bool admitted;
    } const cases[] = {
        { 1000, 1000, true },
        { 1000, 1001, false },
        { 0, 0, true },
        { 0, 1, false },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.limit ) + " " + std::to_string( c.inProgress ) );
        m_service.SetRegistrationConnectionLimitForTesting( c.limit );
        m_service.SetRegistrationConnectionCountForTesting( c.inProgress );
        CapturedLog captured;
        std::vector<Bytes> const reply = Register( Request( IP4( 2, 17472 ) ) );
        EXPECT_EQ( reply.empty(), !c.admitted );
        EXPECT_EQ( m_endpoint->Shutdowns(), 1u );
        EXPECT_EQ( captured.Contains( "Over Registration Limit (cnt=" + std::to_string( c.inProgress ) +
                                      "). Closing connection from agent: " ),
                   !c.admitted )
            << captured.AllText();
        EXPECT_EQ( m_service.GetRegistrationConnectionCountForTesting(), c.inProgress );
    }
}

TEST_F( SQLNetConfigTest, WithPacketConsolidationOffEachRecordIsADatagramOfItsOwnAndTheEndIsSent ) {
    for ( bool off : { false, true } ) {
        SCOPED_TRACE( off ? "off" : "on" );
        m_networkConfig.disablePacketConsolidationFlag.Set( off );
        std::vector<Bytes> const reply = Register( Request( IP4( 2, 17472 ) ) );
        EXPECT_EQ( KindsOf( reply ), ( std::vector<std::string>{ "AddNetConfig", "EndNetConfig" } ) );
        EXPECT_EQ( m_endpoint->Chunks().size(), off ? 2u : 1u );
    }
}

TEST_F( SQLNetConfigTest, AStopBeforeThePeerListLeavesTheAgentWithoutAnEnd ) {
    ManualStopInterface stop;
    stop.RequestStop();
    std::vector<Bytes> const reply = Register( Request( IP4( 2, 17472 ) ), &stop );
    EXPECT_TRUE( reply.empty() );
    EXPECT_EQ( m_endpoint->Shutdowns(), 1u );
}

TEST_F( SQLNetConfigTest, AnAgentOfAnotherVersionGetsOnlyTheVersionSetting ) {
    struct {
        unsigned version;
        char const* kind;
    } const cases[] = {
        { 0x01000313, "Signed:Setting" },
        { 0x01000315, "Signed:Setting" },
        { 0x01000050, "Signed:Setting" },
        // Too old for signed settings.
        { 0x0100004F, "UnsignedSetting" },
    };
    Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.version );
        CapturedLog captured;
        std::vector<Bytes> const reply = Register( Request( IP4( 2, 17472 ), c.version ) );
        ASSERT_EQ( KindsOf( reply ), std::vector<std::string>{ c.kind } );
        EXPECT_TRUE( captured.Contains( "Mismatched version, auto update not loaded, so just send "
                                        "bad version block and exit." ) );
        ClientSettingMessageSigned setting;
        if ( std::string( c.kind ) == "UnsignedSetting" ) {
            auto const pair =
                DecodePlain<std::pair<ClientSettingMessageClear, ClientSettingMessageSigned>>(
                    reply[0] );
            EXPECT_EQ( pair.first.ttl, 1u );
            setting = pair.second;
        } else {
            auto const [clear, block] = DecodeSignedPair<ClientSettingMessageClear>( reply[0] );
            EXPECT_EQ( clear.ttl, 1u );
            setting = VerifiedSetting( block, *key );
        }
        EXPECT_EQ( setting.name, "BADVERSION__ServerRequiredVersionNumber" );
        EXPECT_EQ( setting.numericValue, TheMinClientVersion() );
    }
    // None of them entered the model.
    EXPECT_EQ( m_service.GetEstimatedNodeCount(), 10u );
}

// Which auto-update variant, if any, precedes the version setting.
TEST_F( SQLNetConfigTest, TheVersionReplyOffersTheUpdateVariantTheAgentsVersionTakes ) {
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        m_signingKey->NewSigner( GetProtocol314Hash() ) );
    AuthenticatedBlock const sha256 =
        MakeSignedBlock( *signer, AutoUpdateMessageSigned( {}, "sha-256 variant" ) );
    AuthenticatedBlock const sha512 =
        MakeSignedBlock( *signer, AutoUpdateMessageSigned( {}, "sha-512 variant" ) );
    struct {
        char const* name;
        unsigned version;
        bool force;
        bool loaded;
        bool downgrade;
        bool forced;
        bool sha512Ready;
        // "" for no update, else "256" or "512"; then the setting's kind.
        char const* update;
        char const* setting;
    } const cases[] = {
        { "one below", 0x01000313, false, true, false, false, true, "256", "Signed:Setting" },
        { "older than sha-256", 0x01000100, false, true, false, false, true, "512", "Signed:Setting" },
        { "sha-512 not ready", 0x01000100, false, true, false, false, false, "", "Signed:Setting" },
        { "too old to update", 0x01000084, false, true, false, false, true, "", "Signed:Setting" },
        { "too old to sign", 0x0100004F, false, true, false, false, true, "", "UnsignedSetting" },
        { "newer, downgrade on", 0x01000315, false, true, true, false, true, "256", "Signed:Setting" },
        { "newer, downgrade off", 0x01000315, false, true, false, false, true, "", "Signed:Setting" },
        { "not loaded", 0x01000313, false, false, false, false, true, "", "Signed:Setting" },
        { "forced, served version", 0x01000314, false, true, true, true, true, "", "Signed:Setting" },
        { "forced, older", 0x01000313, false, true, true, true, true, "", "Signed:Setting" },
        // A refresh of computer groups forces the reply: no downgrade, but an upgrade.
        { "force, served version", 0x01000314, true, true, true, false, true, "", "Signed:Setting" },
        { "force, newer", 0x01000315, true, true, true, false, true, "", "Signed:Setting" },
        { "force, older", 0x01000313, true, true, true, false, true, "256", "Signed:Setting" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        m_service.SetAutoUpdateOfferForTesting( c.loaded, true, c.downgrade, c.forced, &sha256,
                                                c.sha512Ready ? &sha512 : nullptr );
        RequestNetConfigMessage const request = Request( IP4( 2, 17472 ), c.version );
        std::vector<Bytes> reply;
        if ( c.force ) {
            ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
            EXPECT_TRUE( m_service.DoBadVersion( AbsoluteTime( 0 ), request, endpoint, nullptr,
                                                 "label", true ) );
            reply = endpoint.Datagrams();
        } else {
            reply = Register( request );
        }
        std::vector<std::string> expected;
        if ( *c.update != 0 ) {
            expected.push_back( "Signed:AutoUpdate" );
        }
        expected.push_back( c.setting );
        ASSERT_EQ( KindsOf( reply ), expected );
        if ( *c.update != 0 ) {
            auto const [clear, block] = DecodeSignedPair<AutoUpdateMessageClear>( reply[0] );
            EXPECT_EQ( clear.ttl, 1u );
            EXPECT_EQ( KeptSignedBlock( block ),
                       KeptSignedBlock( std::string( c.update ) == "256" ? sha256 : sha512 ) );
        }
    }
    // The served version, nothing forced: no rejection.
    m_service.SetAutoUpdateOfferForTesting( true, true, true, false, &sha256, &sha512 );
    ReplyEndpoint endpoint;
    EXPECT_FALSE( m_service.DoBadVersion( AbsoluteTime( 0 ), Request( IP4( 2, 1 ) ), endpoint,
                                          nullptr, "label", false ) );
    EXPECT_TRUE( endpoint.Datagrams().empty() );
}

TEST_F( SQLNetConfigTest, AMismatchedPublicKeyGetsTheKeyRotationOnlyWhenTheOldKeyIsKnown ) {
    SocketAddress const agent = IP4( 2, 17472 );
    {
        CapturedLog captured;
        EXPECT_TRUE( Register( Request( agent, TheMinClientVersion(), 5 ) ).empty() );
        EXPECT_TRUE( captured.Contains( "agent: " + agent.ToString() +
                                        ": Mismatched public key detected:  clientCRC=5 serverCRC=0" ) )
            << captured.AllText();
    }
    EXPECT_EQ( m_endpoint->Shutdowns(), 1u );
    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        m_contentKey->NewSigner( GetProtocol314Hash() ) );
    KeptSignedBlock const rotation( MakeSignedBlock(
        *signer, ClientSettingMessageSigned( "stands for the action", ClientSetting{} ) ) );
    m_service.SetOldKeyActionBlockForTesting( 5, rotation );
    std::vector<Bytes> const reply = Register( Request( agent, TheMinClientVersion(), 5 ) );
    ASSERT_EQ( KindsOf( reply ),
               ( std::vector<std::string>{ "Signed:Action", "AddNetConfig", "EndNetConfig" } ) );
    auto const [clear, block] = DecodeSignedPair<ActionMessageClear>( reply[0] );
    EXPECT_EQ( clear.ttl, 1u );
    EXPECT_EQ( KeptSignedBlock( block ), rotation );
    EXPECT_EQ( DecodePlain<AddNetConfigMessage>( reply[1] ),
               AddNetConfigMessage( 1, ClientAddress( agent, agent ), 0, 0 ) );
    EXPECT_EQ( DecodePlain<EndNetConfigMessage>( reply[2] ).count, 0u );
    // Nothing of the network model changed.
    EXPECT_EQ( m_networkConfig.GetNodeCount( ClientAddress( agent, agent ) ), 0u );
}

TEST( RegistrationReplyTest, ABatchGoesOutOnceItHoldsMoreThanADatagramAndEveryRecordArrivesInOrder ) {
    Posix::ThreadModel threads;
    SimulatedClock clock;
    Posix::Network network( threads, clock );
    NetworkConfig config( clock, network, threads, "/nonexistent", IP4( 1, 17472 ) );
    ManualStopInterface stop;
    MessageSender sender( config, stop );
    ReplyEndpoint endpoint( ClientAddress( IP4( 2, 1 ), IP4( 2, 1 ) ) );
    RegistrationReply reply( sender, endpoint );
    unsigned const count = 3000;
    for ( unsigned i = 0; i < count; ++i ) {
        reply.Add( IntendedForClientControl(),
                   AddNetConfigMessage( 1, ClientAddress( IP4( 3, 1 ), IP4( 3, 1 ) ), i, i ) );
        EXPECT_LE( reply.PendingBytes(), std::size_t( MAX_DATAGRAM_ON_STREAM_SIZE ) );
    }
    reply.Flush();
    std::vector<Bytes> const datagrams = endpoint.Datagrams();
    ASSERT_EQ( datagrams.size(), count );
    for ( unsigned i = 0; i < count; ++i ) {
        ASSERT_EQ( DecodePlain<AddNetConfigMessage>( datagrams[i] ).index, i );
    }
    // A datagram beyond the stream limit is refused.
    ClientSettingMessageSigned const huge( "huge", ClientSetting{ std::string( 70000, 'x' ), 0, false, true } );
    EXPECT_THROW( reply.Add( IntendedForClientControl(), huge ), StreamDatagramTooBig );
}
