// LowestIdsAndCorrelationsTest.cpp - the signed lowest-active-id settings kept per kind and sent
// only within the kept range, and correlation jobs picked up from PostgreSQL, counted down by
// registrations and sent as implication tests.

#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Messages/Evidence.h"
#include "Runtime/PeriodicJobThread.h"
#include "Server/Tests/LastReportTestSupport.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

// The kind of a registration datagram, implication tests included.
std::string KindOrImplication( Bytes const& datagram ) {
    auto [label, in] = SplitLabel( datagram );
    if ( label.label == LabelOf<Message<Implication>>( IntendedForHypothesisTesting() ) ) {
        return "Implication";
    }
    return KindOf( datagram );
}

std::vector<std::string> KindsOrImplications( std::vector<Bytes> const& datagrams ) {
    std::vector<std::string> kinds;
    for ( Bytes const& datagram : datagrams ) {
        kinds.push_back( KindOrImplication( datagram ) );
    }
    return kinds;
}

// An endpoint whose first send fails as a closed connection does.
class FailingOnceEndpoint : public ReplyEndpoint {
public:
    using ReplyEndpoint::ReplyEndpoint;

    void Send( Range<std::uint8_t const*> data ) override {
        if ( !m_failed ) {
            m_failed = true;
            throw DetailedException( "connection closed" );
        }
        ReplyEndpoint::Send( data );
    }

private:
    bool m_failed = false;
};

class LowestIdsAndCorrelationsTest : public RegistrationServiceTest {
protected:
    LowestIdsAndCorrelationsTest() : m_key( m_signingKey->NewPublicKey() ) {}

    // The setting of a block the server key signed; fails the test when the token does not verify.
    ClientSettingMessageSigned VerifiedSetting( AuthenticatedBlock const& block ) {
        Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
            m_key->NewVerifier( GetProtocol314Hash() ) );
        EXPECT_NO_THROW( Verify( block, *verifier ) );
        ClientSettingMessageSigned setting;
        ParseLabeledBlock( block.Block(), setting );
        return setting;
    }

    // A periodic registration request from an agent of the given build reporting highest ids.
    static RequestNetConfigMessage Periodic( unsigned build,
                                             unsigned question = 0,
                                             unsigned action = 0,
                                             unsigned actionStop = 0 ) {
        RequestNetConfigMessage request = MakeAgentRequest( { .buildNumber = build } );
        request.reRegistration = true;
        request.highestQuestionID = question;
        request.highestActionID = action;
        request.highestActionStopID = actionStop;
        return request;
    }

    std::vector<Bytes> Register( RequestNetConfigMessage const& request ) {
        ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
        Service().RequestNetConfigHandler( request, endpoint, nullptr );
        return endpoint.Datagrams();
    }

    bool DirtyFlag() {
        DatabaseConnectionPool::Connection connector = m_pool.GetConection();
        MutexLock const lock = LockMutex( connector->GetMutex() );
        return Service().GetCorrelationsDirtyFlag( connector->GetConnection( lock ) );
    }

    Owned<PublicKey*, DisposeByDeleting> m_key;
};

TEST_F( LowestIdsAndCorrelationsTest, EachLoadKeepsTheBlocksOfItsRangeAndDropsThoseBelowIt ) {
    struct {
        unsigned low;
        unsigned high;
        std::vector<unsigned> kept;
    } const steps[] = {
        { 0, 500, {} },  // no items: nothing added, nothing dropped
        { 10, 12, { 10, 11, 12 } },
        { 0, 500, { 10, 11, 12 } },
        { 11, 15, { 11, 12, 13, 14, 15 } },
        { 20, 19, {} },  // an empty range still drops everything below it
    };

    std::map<unsigned, KeptSignedBlock> previous;
    for ( auto const& step : steps ) {
        SCOPED_TRACE( std::to_string( step.low ) + ".." + std::to_string( step.high ) );
        Service().UpdateLowestIDBlocks( step.low, step.high, LowestActionStopID );
        std::map<unsigned, KeptSignedBlock> const kept =
            Service().GetLowestIdBlocksForTesting( LowestActionStopID );
        std::vector<unsigned> ids;
        for ( auto const& [id, block] : kept ) {
            ids.push_back( id );
            EXPECT_EQ( VerifiedSetting( block.ToAuthenticatedBlock() ),
                       ClientSettingMessageSigned( "ServerLowestActiveActionStopID",
                                                   ClientSetting{ "", id, false, false } ) );
            // A block once kept is never signed again.
            if ( previous.count( id ) != 0 ) {
                EXPECT_EQ( block, previous.at( id ) ) << id;
            }
        }
        EXPECT_EQ( ids, step.kept );
        previous = kept;
    }
    // The kinds are kept apart.
    EXPECT_TRUE( Service().GetLowestIdBlocksForTesting( LowestActionID ).empty() );
}

TEST_F( LowestIdsAndCorrelationsTest,
        ALowestIdIsSentOnlyToPeriodicAgentsOfTheRightBuildAndOnlyWithinTheRange ) {
    Service().UpdateLowestIDBlocks( 10, 12, LowestActionID );
    std::map<unsigned, KeptSignedBlock> const kept =
        Service().GetLowestIdBlocksForTesting( LowestActionID );
    ManualStopInterface stop;
    stop.RequestStop();

    struct {
        char const* name;
        bool periodic;
        unsigned version;
        unsigned build;
        unsigned id;
        WhichLowestID which;
        bool sent;
        bool ends;  // true only where the stop request is looked at
    } const cases[] = {
        { "start-up", false, TheMinClientVersion(), 2000, 11, LowestActionID, false, false },
        { "older protocol", true, 0x01000313, 2000, 11, LowestActionID, false, false },
        { "build 1120", true, TheMinClientVersion(), 1120, 11, LowestActionID, false, false },
        { "build 6000", true, TheMinClientVersion(), 6000, 11, LowestActionID, false, false },
        { "build 1121", true, TheMinClientVersion(), 1121, 11, LowestActionID, true, true },
        { "build 5999, newer protocol", true, 0x01000315, 5999, 10, LowestActionID, true, true },
        { "id 0", true, TheMinClientVersion(), 2000, 0, LowestActionID, false, true },
        // Reported ids outside the kept range are never signed.
        { "below the range", true, TheMinClientVersion(), 2000, 9, LowestActionID, false, true },
        { "above the range", true, TheMinClientVersion(), 2000, 13, LowestActionID, false, true },
        { "kind without a range", true, TheMinClientVersion(), 2000, 11, LowestQuestionID, false,
          true },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        RequestNetConfigMessage request = Periodic( c.build );
        request.reRegistration = c.periodic;
        request.version = c.version;
        ReplyEndpoint endpoint( ClientAddress( request.address, request.address ) );
        EXPECT_EQ( Service().DoLowestID( m_clock.Now(), request, endpoint, &stop, "agent", c.id,
                                         c.which, c.build ),
                   c.ends );
        std::vector<Bytes> const reply = endpoint.Datagrams();
        if ( !c.sent ) {
            EXPECT_TRUE( reply.empty() );
            continue;
        }
        ASSERT_EQ( KindsOf( reply ), std::vector<std::string>{ "Signed:Setting" } );
        auto const [clear, block] = DecodeSignedPair<ClientSettingMessageClear>( reply[0] );
        EXPECT_EQ( clear.ttl, 1u );
        // The kept block itself, not one signed on demand.
        EXPECT_EQ( KeptSignedBlock( block ), kept.at( c.id ) );
        EXPECT_EQ( VerifiedSetting( block ),
                   ClientSettingMessageSigned( "ServerLowestActiveActionID",
                                               ClientSetting{ "", c.id, false, false } ) );
    }
    EXPECT_EQ( Service().GetLowestIdBlocksForTesting( LowestActionID ), kept );
    EXPECT_TRUE( Service().GetLowestIdBlocksForTesting( LowestQuestionID ).empty() );
}

// Both registrations send the block they need; the first one stored stays.
TEST_F( LowestIdsAndCorrelationsTest, AMissingBlockWithinTheRangeIsSignedOnDemandAndKeptOnce ) {
    Service().SetLowestIdRangeForTesting( LowestQuestionID, 40, 50 );
    RequestNetConfigMessage const request = Periodic( 2000 );
    std::vector<std::unique_ptr<ReplyEndpoint>> endpoints;
    std::vector<std::thread> registrations;
    for ( int i = 0; i < 2; ++i ) {
        endpoints.push_back(
            std::make_unique<ReplyEndpoint>( ClientAddress( request.address, request.address ) ) );
    }
    for ( auto& endpoint : endpoints ) {
        registrations.emplace_back( [this, &request, &endpoint] {
            Service().DoLowestID( m_clock.Now(), request, *endpoint, nullptr, "agent", 45,
                                  LowestQuestionID, 2000 );
        } );
    }
    for ( std::thread& registration : registrations ) {
        registration.join();
    }
    for ( auto const& endpoint : endpoints ) {
        std::vector<Bytes> const reply = endpoint->Datagrams();
        ASSERT_EQ( reply.size(), 1u );
        EXPECT_EQ(
            VerifiedSetting( DecodeSignedPair<ClientSettingMessageClear>( reply[0] ).second ),
            ClientSettingMessageSigned( "ServerLowestActiveQuestionID",
                                        ClientSetting{ "", 45, false, false } ) );
    }
    std::map<unsigned, KeptSignedBlock> const kept =
        Service().GetLowestIdBlocksForTesting( LowestQuestionID );
    ASSERT_EQ( kept.size(), 1u );
    EXPECT_EQ( kept.begin()->first, 45u );
    // A later registration sends the kept one.
    ReplyEndpoint later( ClientAddress( request.address, request.address ) );
    Service().DoLowestID( m_clock.Now(), request, later, nullptr, "agent", 45, LowestQuestionID,
                          2000 );
    ASSERT_EQ( later.Datagrams().size(), 1u );
    EXPECT_EQ( KeptSignedBlock(
                   DecodeSignedPair<ClientSettingMessageClear>( later.Datagrams()[0] ).second ),
               kept.begin()->second );
}

TEST_F( LowestIdsAndCorrelationsTest, ALoadPicksUpTheNewJobsOnceAndAnEmptyLoadEmptiesTheList ) {
    EXPECT_FALSE( DirtyFlag() );
    // Hashes are stored signed and read back as their 32 bits.
    Run( "insert into correlation_jobs ( cause_what, cause_how, effect_what, effect_how, "
         "descendants, count ) values ( 1, 2, 3, 4, 5, 6 ), ( -1, -2, 2147483647, 0, 0, 0 )" );
    EXPECT_TRUE( DirtyFlag() );
    EXPECT_FALSE( Service().AreCorrelationsLoadedForTesting() );

    // A stop before the load leaves the jobs to be picked up.
    ManualStopInterface stopped;
    stopped.RequestStop();
    Service().DoLoadCorrelations( stopped );
    EXPECT_FALSE( Service().AreCorrelationsLoadedForTesting() );
    EXPECT_TRUE( DirtyFlag() );
    EXPECT_EQ( Service().GetLoadCorrelationsIntervalForTesting(), 65u );
    SetNumber( "load_correlations_interval", 30 );

    {
        CapturedLog log;
        Service().RunLoadCorrelations( m_stop );
        EXPECT_TRUE( log.Contains( "Correlations Loaded: 2" ) ) << log.AllText();
    }
    EXPECT_TRUE( Service().AreCorrelationsLoadedForTesting() );
    EXPECT_EQ( Service().GetLoadCorrelationsIntervalForTesting(), 30u );
    EXPECT_EQ(
        Service().GetCorrelationJobsForTesting(),
        ( std::vector<CorrelationJob>{ { 1, 1, 2, 3, 4, 5, 6 },
                                       { 2, 0xFFFFFFFFu, 0xFFFFFFFEu, 0x7FFFFFFFu, 0, 0, 0 } } ) );
    EXPECT_FALSE( DirtyFlag() );

    Service().DoLoadCorrelations( m_stop );
    EXPECT_TRUE( Service().GetCorrelationJobsForTesting().empty() );
    EXPECT_TRUE( Service().AreCorrelationsLoadedForTesting() );

    // A failing load is logged and changes nothing.
    Run( "insert into correlation_jobs ( cause_what, cause_how, effect_what, effect_how ) "
         "values ( 7, 7, 7, 7 )" );
    Service().DoLoadCorrelations( m_stop );
    std::vector<CorrelationJob> const loaded{ { 3, 7, 7, 7, 7, 0, 0 } };
    ASSERT_EQ( Service().GetCorrelationJobsForTesting(), loaded );
    Run( "drop function pickup_correlation_jobs()" );
    CapturedLog log;
    EXPECT_ANY_THROW( Service().DoLoadCorrelations( m_stop ) );
    EXPECT_TRUE( log.Contains( "Error querying for correlation data: " ) ) << log.AllText();
    EXPECT_EQ( Service().GetCorrelationJobsForTesting(), loaded );
}

// Registrations through the handler: the lowest ids in their order, then each job while its count
// lasts, then the peer list.
TEST_F( LowestIdsAndCorrelationsTest,
        APeriodicRegistrationCarriesTheLowestIdsAndTheJobsWhileTheirCountsLast ) {
    Run( "insert into correlation_jobs ( cause_what, cause_how, effect_what, effect_how, "
         "descendants, count ) values ( 11, 12, 13, 14, 99, 3 ), ( 21, 22, 23, 24, 1, 0 )" );
    Service().UpdateLowestIDBlocks( 10, 12, LowestQuestionID );
    Service().UpdateLowestIDBlocks( 5, 5, LowestActionID );
    Service().UpdateLowestIDBlocks( 7, 8, LowestActionStopID );
    RequestNetConfigMessage const request = Periodic( 2000, 12, 5, 7 );
    // The tests take the miscorrelation threshold of the loaded value system.
    for ( auto const& [name, value] :
          { std::pair<char const*, double>{ "miscorrelation_threshold", 0.05 },
            { "sibling_message_spacing", 0.1 } } ) {
        SystemSetting setting = SystemSetting::NumericSetting( name, value, Potential<double>() );
        setting.server_setting_flag = true;
        m_settings.SetSetting( setting, 0, false );
    }
    m_facade.PushControlMessages( false, m_stop );
    Service().DoLoadValuesAndSettings( m_stop );

    // Not loaded yet: no implication tests.
    {
        CapturedLog log;
        EXPECT_EQ( KindsOrImplications( Register( request ) ),
                   ( std::vector<std::string>{ "Signed:Setting", "Signed:Setting", "Signed:Setting",
                                               "AddNetConfig", "EndNetConfig" } ) );
        EXPECT_TRUE( log.Contains( "Skipped sending Correlations because not loaded." ) );
    }
    Service().DoLoadCorrelations( m_stop );

    for ( int registration = 1; registration <= 4; ++registration ) {
        SCOPED_TRACE( registration );
        std::vector<Bytes> const reply = Register( request );
        std::vector<std::string> expected{ "Signed:Setting", "Signed:Setting", "Signed:Setting" };
        if ( registration <= 3 ) {
            expected.push_back( "Implication" );
        }
        expected.insert( expected.end(), { "AddNetConfig", "EndNetConfig" } );
        ASSERT_EQ( KindsOrImplications( reply ), expected );

        std::vector<std::pair<std::string, unsigned>> settings;
        for ( std::size_t i = 0; i < 3; ++i ) {
            ClientSettingMessageSigned const setting =
                VerifiedSetting( DecodeSignedPair<ClientSettingMessageClear>( reply[i] ).second );
            settings.emplace_back( setting.name, setting.numericValue );
        }
        EXPECT_EQ( settings, ( std::vector<std::pair<std::string, unsigned>>{
                                 { "ServerLowestActiveQuestionID", 12 },
                                 { "ServerLowestActiveActionID", 5 },
                                 { "ServerLowestActiveActionStopID", 7 } } ) );
        if ( registration <= 3 ) {
            Message<Implication> const test = DecodePlain<Message<Implication>>( reply[3] );
            EXPECT_EQ( test.identifier.cause, ( EventID{ 11, 12 } ) );
            EXPECT_EQ( test.identifier.effect, ( EventID{ 13, 14 } ) );
            EXPECT_EQ( test.identifier.considering, ( std::array<EventID, 4>{} ) );
            EXPECT_EQ( test.descendants, 99u );
            EXPECT_EQ( test.hopBudget, 200u );
            EXPECT_EQ( test.evidence.question.prevalence, 0.05 );
            EXPECT_EQ( test.evidence.TotalCount(), 0u );
        }
    }
}

TEST_F( LowestIdsAndCorrelationsTest, AJobThatCannotBeSentIsLoggedAndTheNextFollowsUnlessStopped ) {
    std::vector<CorrelationJob> const jobs{ { 1, 1, 1, 2, 2, 0, 0 }, { 2, 3, 3, 4, 4, 0, 0 } };
    SocketAddress const agent = AgentAddress( 2 );
    {
        FailingOnceEndpoint endpoint( ClientAddress( agent, agent ) );
        CapturedLog log;
        EXPECT_FALSE( Service().DoCorrelations( jobs, endpoint, nullptr, "agent" ) );
        EXPECT_TRUE(
            log.Contains( "agent: Error building CorrelationMessage for job id=1 error "
                          "msg=" ) )
            << log.AllText();
        std::vector<Bytes> const sent = endpoint.Datagrams();
        ASSERT_EQ( sent.size(), 1u );
        EXPECT_EQ( DecodePlain<Message<Implication>>( sent[0] ).identifier.cause,
                   ( EventID{ 3, 3 } ) );
    }
    ManualStopInterface stop;
    stop.RequestStop();
    ReplyEndpoint endpoint( ClientAddress( agent, agent ) );
    EXPECT_TRUE( Service().DoCorrelations( jobs, endpoint, &stop, "agent" ) );
    EXPECT_EQ( endpoint.Datagrams().size(), 1u );
}

}  // namespace
