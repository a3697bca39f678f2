// RegistrationIdentityTest.cpp - computer-ID collisions, last reports from registrations, hubs and
// cluster peers, their bounded queues and their drain into the status cache, and the estimate.

#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Messages/SignedPair.h"
#include "SOAP/Commands/EstimatedTotal.h"
#include "Server/Tests/FramedDatagrams.h"
#include "Server/Tests/LastReportTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

// The server's end of an agent's registration connection: keeps the framed datagrams.
class AgentConnectionEnd : public MessageEndpoint {
public:
    explicit AgentConnectionEnd( SocketAddress const& address )
        : MessageEndpoint( ClientAddress( address, address ), ClientAddress() ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        bytes.insert( bytes.end(), data.begin(), data.end() );
    }

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    // The payloads of the frames, each after its 2-byte big-endian length.
    std::vector<std::vector<std::uint8_t>> Datagrams() const { return FramedDatagrams( bytes ); }

    std::vector<std::uint8_t> bytes;
};

class ComputerIdentityTest : public RegistrationServiceTest {
protected:
    ComputerIdentityTest() : m_agentEnd( std::make_unique<AgentConnectionEnd>( AgentAddress( 2 ) ) ) {}

    // Loads the configuration with one agent of ID 7 whose recorded count is 10.
    void LoadWithRecordedCount( unsigned tolerance ) {
        SetNumber( "computer_id_collision_tolerance", tolerance );
        AddAgent( { .computerId = 7, .registrationCount = 10 } );
        Service().RunLoadConfig( m_stop );
        ASSERT_TRUE( Service().IsConfigLoaded() );
    }

    bool Register( AgentReport const& agent ) {
        return Service().DoBadComputerID( m_clock.Now(), MakeAgentRequest( agent ), *m_agentEnd,
                                          nullptr, "agent: 10.0.0.2" );
    }

    // The setting names of the signed pairs the agent was sent.
    std::vector<std::string> SettingsSent() const {
        std::vector<std::string> names;
        for ( auto const& datagram : m_agentEnd->Datagrams() ) {
            SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>(
                datagram.data(), datagram.data() + datagram.size() ) );
            MessageLabel label;
            in = in >> label;
            EXPECT_TRUE( label.label ==
                         SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                             IntendedForVerificationFromServer() ) );
            std::pair<LabeledBlock, AuthenticatedBlock> pair;
            FieldOperator<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>::Read(
                in, HypothesisProtocol_1(), pair );
            ClientSettingMessageClear clear;
            ParseLabeledBlock( pair.first, clear );
            EXPECT_EQ( clear.ttl, 1u );
            ClientSettingMessageSigned setting;
            ParseLabeledBlock( pair.second.Block(), setting );
            names.push_back( setting.name );
        }
        return names;
    }

    void Report( AgentReport const& agent, bool forwarded ) {
        LastReportMessage report = MakeAgentReport( agent, m_clock.Now() );
        // A peer marks what it forwards by copying the computer ID into word 31.
        report.counters.Set( 31, forwarded ? agent.computerId : agent.computerId + 1 );
        Service().LastReportHandler( report, *m_agentEnd, nullptr );
    }

    std::unique_ptr<AgentConnectionEnd> m_agentEnd;
};

TEST_F( ComputerIdentityTest, ACountBehindTheRecordByMoreThanTheToleranceCollides ) {
    LoadWithRecordedCount( 5 );
    struct {
        unsigned count;
        bool collides;
        unsigned recordedAfter;
    } const cases[] = {
        { 5, false, 10 },  // behind by exactly the tolerance: a warning only
        { 10, false, 10 },
        { 4, true, 10 },
        { 11, false, 11 },  // ahead: the record follows
        { 0, false, 11 },   // a zero count is not checked
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.count );
        m_agentEnd->bytes.clear();
        EXPECT_EQ( Register( { .computerId = 7, .registrationCount = c.count } ), c.collides );
        EXPECT_EQ( Service().GetRegistrationCountForTesting( 7 ), Potential<unsigned>( c.recordedAfter ) );
        EXPECT_EQ( SettingsSent(),
                   c.collides ? std::vector<std::string>{ "BADCOMPUTERID__ServerDetectedComputerIDCollision" }
                              : std::vector<std::string>{} );
    }
}

TEST_F( ComputerIdentityTest, ToleranceZeroAndTheLargestCountsDoNotWrap ) {
    LoadWithRecordedCount( 0 );
    EXPECT_FALSE( Register( { .computerId = 7, .registrationCount = 10 } ) );
    EXPECT_TRUE( Register( { .computerId = 7, .registrationCount = 9 } ) );
    EXPECT_FALSE( Register( { .computerId = 8, .registrationCount = 0xFFFFFFFFu } ) );
    // The tolerance added to the largest count would wrap to 4 in 32 bits.
    SetNumber( "computer_id_collision_tolerance", 5 );
    Service().RunLoadConfig( m_stop );
    EXPECT_FALSE( Register( { .computerId = 8, .registrationCount = 0xFFFFFFFFu } ) );
}

TEST_F( ComputerIdentityTest, UncheckedAgentsAndAnUnloadedConfigurationAreLeftAlone ) {
    {
        CapturedLog log;
        EXPECT_FALSE( Register( { .computerId = 7, .registrationCount = 1 } ) );
        EXPECT_TRUE( log.Contains( "agent: 10.0.0.2: Computer ID check skipped because config not loaded." ) );
    }
    LoadWithRecordedCount( 0 );
    for ( AgentReport const& agent : { AgentReport{ .computerId = 7, .registrationCount = 1, .buildNumber = 6000 },
                                      AgentReport{ .computerId = 7, .registrationCount = 1, .buildNumber = 7000 },
                                      AgentReport{ .computerId = 7, .registrationCount = 1, .version = 0x1000313 } } ) {
        EXPECT_FALSE( Register( agent ) );
    }
    EXPECT_TRUE( Register( { .computerId = 7, .registrationCount = 1, .buildNumber = 7001 } ) );
    // A new ID is entered with its count and cannot collide on first sight.
    EXPECT_FALSE( Register( { .computerId = 9, .registrationCount = 3 } ) );
    EXPECT_EQ( Service().GetRegistrationCountForTesting( 9 ), Potential<unsigned>( 3u ) );
}

TEST_F( ComputerIdentityTest, AReportChangesNoIdentityAndIsForwardedUnlessAPeerForwardedIt ) {
    LoadWithRecordedCount( 0 );
    unsigned const estimate = Service().GetEstimatedNodeCount();
    // From a hub: a new ID, a count ahead of the record and one far behind it.
    Report( { .lastOctet = 40, .computerId = 70, .registrationCount = 5 }, false );
    Report( { .lastOctet = 41, .computerId = 7, .registrationCount = 50 }, false );
    Report( { .lastOctet = 42, .computerId = 7, .registrationCount = 1 }, false );
    EXPECT_FALSE( Service().GetRegistrationCountForTesting( 70 ).Exists() );
    EXPECT_EQ( Service().GetRegistrationCountForTesting( 7 ), Potential<unsigned>( 10u ) );
    EXPECT_TRUE( m_networkConfig.GetHubResetIDs( 1, m_clock.Now() ).empty() );
    EXPECT_EQ( m_networkConfig.GetNodeCount( ClientAddress( AgentAddress( 40 ), AgentAddress( 40 ) ) ), 0u );
    EXPECT_EQ( Service().GetEstimatedNodeCount(), estimate );
    EXPECT_TRUE( m_agentEnd->bytes.empty() );
    EXPECT_EQ( Service().GetStatusReportBacklog(), 3u );
    EXPECT_EQ( Service().GetClusterReportBacklog(), 3u );

    // Marked as forwarded by a sender that is no cluster peer: refused whole and counted.
    Report( { .lastOctet = 43, .computerId = 71 }, true );
    EXPECT_EQ( Service().GetStatusReportBacklog(), 3u );
    EXPECT_EQ( Service().GetClusterReportBacklog(), 3u );
    EXPECT_EQ( Service().GetRefusedForwardedReportCount(), 1u );
    ServerDiagnosticData refused;
    Service().GetDiagnosticsAAIncoming( refused );
    EXPECT_EQ( refused.GetValues().at( "Total Count" ).first, "0" );

    // From a peer: for the status cache only, and the peer's contact is recorded.
    Service().SetClusterPeerAddressesForTesting( { "10.0.0.2" } );
    Report( { .lastOctet = 43, .computerId = 71 }, true );
    EXPECT_EQ( Service().GetStatusReportBacklog(), 4u );
    EXPECT_EQ( Service().GetClusterReportBacklog(), 3u );
    EXPECT_EQ( Service().GetRefusedForwardedReportCount(), 1u );
    ServerDiagnosticData data;
    Service().GetDiagnosticsAAIncoming( data );
    EXPECT_EQ( data.GetValues().at( "Total Count" ).first, "1" );
    EXPECT_EQ( data.GetValues().at( "10.0.0.2: Using TLS" ).first, "false" );
}

TEST_F( ComputerIdentityTest, ReportsWaitForTheCacheAndReachItOldestFirst ) {
    Service().SetSystemStatusCache( nullptr );
    RequestNetConfigMessage const first = MakeAgentRequest( { .host = "Same", .computerId = 1 } );
    RequestNetConfigMessage const second = MakeAgentRequest( { .host = "same", .computerId = 2 } );
    EXPECT_EQ( Service().UpdateWriteDatabaseBuffer( first, *m_agentEnd, m_clock.Now() ), "Same" );
    Service().UpdateWriteDatabaseBuffer( second, *m_agentEnd, m_clock.Now() );
    EXPECT_EQ( Service().GetClusterReportBacklog(), 2u );
    {
        CapturedLog log;
        Service().RunWriteDatabaseBuffer( m_stop );
        EXPECT_TRUE( log.Contains( "Skip write system status cache... pointer not set" ) );
    }
    EXPECT_EQ( Service().GetStatusReportBacklog(), 2u );

    Service().SetSystemStatusCache( &m_statusCache );
    Service().RunWriteDatabaseBuffer( m_stop );
    EXPECT_EQ( Service().GetStatusReportBacklog(), 0u );
    std::vector<ClientStatus> const rows = m_statusCache.GetClientStatusVector( 30 );
    ASSERT_EQ( rows.size(), 1u );
    EXPECT_EQ( rows[0].hostName, "same" );
    EXPECT_EQ( rows[0].computerId, 2u );
}

TEST_F( ComputerIdentityTest, TheListsKeepTwiceTheEstimateDroppingTheOldest ) {
    Service().SetSystemStatusCache( nullptr );
    // The estimate starts at 10, so the floor of 1,000 holds.
    unsigned const total = 1005;
    for ( unsigned i = 0; i < total; ++i ) {
        Service().UpdateWriteDatabaseBuffer(
            MakeAgentRequest( { .host = "h" + std::to_string( i ), .computerId = i + 1 } ), *m_agentEnd,
            m_clock.Now() );
    }
    EXPECT_EQ( Service().GetStatusReportBacklog(), 1000u );
    EXPECT_EQ( Service().GetDroppedStatusReportCount(), 5u );
    EXPECT_EQ( Service().GetClusterReportBacklog(), 1000u );
    EXPECT_EQ( Service().GetDroppedClusterReportCount(), 5u );
    ServerDiagnosticData data( "Data Interface", 0 );
    Service().GetDiagnostics( data );
    for ( auto const& [key, value] : std::vector<std::pair<std::string, std::string>>{
              { "Status Report Backlog", "1000" },
              { "Status Reports Dropped", "5" },
              { "Cluster Report Backlog", "1000" },
              { "Cluster Reports Dropped", "5" },
          } ) {
        ASSERT_EQ( data.GetValues().count( key ), 1u ) << key;
        EXPECT_EQ( data.GetValues().at( key ).first, value ) << key;
    }
    Service().SetSystemStatusCache( &m_statusCache );
    Service().RunWriteDatabaseBuffer( m_stop );
    std::vector<ClientStatus> const rows = m_statusCache.GetClientStatusVector( 30 );
    ASSERT_EQ( rows.size(), 1000u );
    for ( ClientStatus const& row : rows ) {
        EXPECT_GT( row.computerId, 5u ) << row.hostName;
    }
}

TEST_F( ComputerIdentityTest, ANewAgentRaisesTheEstimateOncePerComputerId ) {
    Service().RunLoadConfig( m_stop );
    EXPECT_EQ( Service().GetEstimatedNodeCount(), 0u );
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 5 ), 1u );
    // The same computer from another address.
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 5 ), 1u );
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 6 ), 2u );
    // An agent without an ID counts every time.
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 0 ), 3u );
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 0 ), 4u );
    EXPECT_EQ( m_networkConfig.GetGlobalNodeCount(), 4u );
    EXPECT_EQ( GetEstimatedTotal(), 4u );

    // A load recounts; an agent it counted is not counted again.
    AddAgent( { .computerId = 5 } );
    Service().RunLoadConfig( m_stop );
    EXPECT_EQ( Service().GetEstimatedNodeCount(), 1u );
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 5 ), 1u );
    EXPECT_EQ( Service().RaiseEstimateForNewClient( 6 ), 2u );
}

}  // namespace
