// HubContentSendersTest.cpp - the questions, actions, action stops, sensors and computer groups a
// hub receives, sent over a loopback connection and read back with the system's codecs.

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Messages/HubMessages.h"
#include "Network/StreamMessageEndpoint.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/PeriodicJobThread.h"
#include "Runtime/ReadWriteLock.h"
#include "Server/Tests/DatabaseFacadeFixture.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/SensorPublicationSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr unsigned kTop = 0xFFFFFFFFu;
constexpr unsigned kHub = 0x5EED0001u;

// The registration service with the kept content and the per-hub records in view. Tests change
// them on their own thread, between calls.
class HubService : public SQLDatabaseInterface {
public:
    using SQLDatabaseInterface::SQLDatabaseInterface;
    using SQLNetConfig::m_actionMessages;
    using SQLNetConfig::m_actionStopBlocks;
    using SQLNetConfig::m_hubActionIdsSent;
    using SQLNetConfig::m_hubActionStopIdsSent;
    using SQLNetConfig::m_hubQuestionIdsSent;
    using SQLNetConfig::m_sensorDeleteBlocks;
};

// A hub's connection to the server on 127.0.0.1: the server answers on the endpoint of the
// accepted socket, and the hub reads its own end once the server has shut its sending side.
class HubConnection {
public:
    explicit HubConnection( StopInterface& stop ) {
        m_pair = m_net.Connect( NetworkTest::IP4Loopback() );
        ClientAddress const hub( m_pair.peer, m_pair.peer );
        m_endpoint = std::make_unique<StreamMessageEndpoint>(
            m_pair.server.get(), stop, m_net.clock, m_net.threadModel, hub, hub );
    }

    MessageEndpoint& Endpoint() { return *m_endpoint; }

    std::vector<Bytes> Received() {
        m_pair.server->ShutdownOutput();
        Bytes stream;
        std::vector<std::uint8_t> buffer( 65536 );
        for ( ;; ) {
            SplitRange<std::uint8_t*> const read =
                m_pair.client->Receive( SplitRange<std::uint8_t*>( AllAsArray( buffer ) ) );
            if ( read.Fore().empty() ) {
                break;
            }
            stream.insert( stream.end(), read.Fore().begin(), read.Fore().end() );
        }
        return FramedDatagrams( stream );
    }

private:
    NetworkTest::Fixture m_net;
    NetworkTest::Fixture::Pair m_pair;
    std::unique_ptr<StreamMessageEndpoint> m_endpoint;
};

// Passes every send on to the hub's connection, but first lets a writer on another thread try each
// lock, as a loader would while a reply goes out: a sender that sends while holding a lock keeps
// the writer waiting, and the wait is counted as blocked after ten seconds.
class LockProbingEndpoint : public MessageEndpoint {
public:
    LockProbingEndpoint( MessageEndpoint& target, std::vector<ReadWriteLock*> locks )
        : MessageEndpoint( target.GetSendAddress(), target.GetDestinationAddress() ),
          m_target( target ),
          m_locks( std::move( locks ) ) {}

    // Waits for the writers still blocked, which get their lock once the sender has let go.
    ~LockProbingEndpoint() override = default;

    void Send( Range<std::uint8_t const*> data ) override {
        for ( ReadWriteLock* lock : m_locks ) {
            std::future<void> writer = std::async( std::launch::async, [lock] {
                WriteLock const held = LockForWriting( *lock );
            } );
            if ( writer.wait_for( std::chrono::seconds( 10 ) ) != std::future_status::ready ) {
                ++blocked;
            }
            m_writers.push_back( std::move( writer ) );
        }
        m_target.Send( data );
    }

    void Shutdown() override { m_target.Shutdown(); }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }

    unsigned blocked = 0;

private:
    MessageEndpoint& m_target;
    std::vector<ReadWriteLock*> m_locks;
    std::vector<std::future<void>> m_writers;
};

SimpleMessageLabel InnerLabel( LabeledBlock const& block ) {
    SplitRange<std::uint8_t const*> in( block.Data() );
    in.Advance( block.LengthSize() );
    SimpleMessageLabel label;
    in = in >> label;
    return label;
}

// What the hub reads in one datagram, as a short text: "Question 3", "Action 2", "Stop 1",
// "ServerLowestActiveQuestionID 3", "Gap 5-9", "Sensor 5 0-9", "Group" or "Entry" (the block
// of a group message is named by the test), "?" for anything else.
struct HubDatagram {
    std::string text;
    AbsoluteTime stamp;
    unsigned ttl = 0;
    std::unique_ptr<AuthenticatedBlock> block;
};

HubDatagram Decode( Bytes const& datagram ) {
    HubDatagram decoded;
    auto [label, in] = SplitLabel( datagram );
    MessageIntent const& control = IntendedForClientControl();
    if ( label.label == LabelOf<std::pair<LabeledBlock, AuthenticatedBlock>>(
                            IntendedForVerificationFromServer() ) ) {
        LabeledBlock clear;
        FieldOperator<HypothesisProtocol_1, LabeledBlock>::Read( in, HypothesisProtocol_1(), clear );
        SimpleMessageLabel const clearLabel = InnerLabel( clear );
        decoded.text = clearLabel == LabelOf<ComputerGroupMessageClear>( control )        ? "Group"
                       : clearLabel == LabelOf<ComputerGroupMessageEntryClear>( control ) ? "Entry"
                                                                                          : "?";
        auto const pair = std::make_unique<std::pair<ComputerGroupMessageClear, AuthenticatedBlock>>(
            DecodeSignedPair<ComputerGroupMessageClear>( datagram ) );
        decoded.ttl = pair->first.ttl;
        decoded.block = std::make_unique<AuthenticatedBlock>( pair->second );
        return decoded;
    }
    if ( !( label.label == LabelOf<HubRegistrationDataMessage>( control ) ) ) {
        decoded.text = "?";
        return decoded;
    }
    auto const item = std::make_unique<HubRegistrationDataMessage>();
    FieldOperator<HypothesisProtocol_1, HubRegistrationDataMessage>::Read( in, HypothesisProtocol_1(),
                                                                           *item );
    EXPECT_FALSE( item->commitFlag || item->diffFlag || item->count != 0 );
    decoded.stamp = item->stamp;
    decoded.block = std::make_unique<AuthenticatedBlock>( item->authenticatedBlock );
    if ( item->questionFlag ) {
        decoded.text = "Question " + std::to_string( item->question.QuestionID() );
        decoded.block.reset();
    } else if ( item->actionFlag ) {
        decoded.text = "Action " + std::to_string( item->action.second.id );
        decoded.ttl = item->action.first.ttl;
    } else if ( item->actionStopFlag ) {
        decoded.text = "Stop " + std::to_string( item->actionStop.second.id );
        decoded.ttl = item->actionStop.first.ttl;
    } else if ( item->settingFlag ) {
        ClientSettingMessageSigned const& setting = item->setting.second;
        EXPECT_TRUE( setting.textValue.empty() && !setting.override && !setting.isText );
        decoded.text = setting.name + " " + std::to_string( setting.numericValue );
        decoded.ttl = item->setting.first.ttl;
    } else if ( item->sensorFlag ) {
        AddSensorMessageSigned const& sensor = item->sensor.second;
        std::string const range =
            std::to_string( sensor.previousHash ) + "-" + std::to_string( sensor.nextHash );
        decoded.text = sensor.nameHash == 0 ? "Gap " + range
                                            : "Sensor " + std::to_string( sensor.nameHash ) + " " + range;
        decoded.ttl = item->sensor.first.ttl;
    } else {
        decoded.text = "?";
    }
    return decoded;
}

}  // namespace

class HubContentSendersTest : public DatabaseFacadeTest {
protected:
    using Sender = unsigned ( SQLNetConfig::* )( AbsoluteTime,
                                                  bool,
                                                  HubGetRegistrationDataMessage const&,
                                                  MessageEndpoint&,
                                                  StopInterface* );

    HubContentSendersTest()
        : m_service( m_clock, m_threads, m_appConfig, m_network, m_networkConfig, "/nonexistent",
                     *m_signingKey, *m_contentKey, m_pool, m_stop, 1, 2, m_diagnostics,
                     m_sensorStats, m_factory ),
          m_serverKey( m_signingKey->NewPublicKey() ) {
        // Far from the clock's origin, as a real clock is.
        m_clock.SleepFor( TimeDifference( 1e8 ) );
    }

    struct Reply {
        unsigned count = 0;
        std::vector<std::string> items;
    };

    // Sends on the hub's connection and checks that no lock of the service is held meanwhile.
    template <typename Send>
    std::vector<Bytes> Exchange( Send const& send ) {
        HubConnection connection( m_stop );
        {
            LockProbingEndpoint endpoint( connection.Endpoint(),
                                          m_service.GetReplyLocksForTesting() );
            send( endpoint );
            EXPECT_EQ( endpoint.blocked, 0u );
        }
        return connection.Received();
    }

    // One sender's part of a reply to the hub. Every signed item must carry a block the server's
    // key verifies, the hop count 1 and the reply's stamp.
    Reply Call( Sender sender, bool diff, unsigned hub = kHub ) {
        AbsoluteTime const now = m_clock.Now();
        Reply reply;
        std::vector<Bytes> const datagrams = Exchange( [&]( MessageEndpoint& endpoint ) {
            reply.count = ( m_service.*sender )( now, diff, HubGetRegistrationDataMessage( diff, hub ),
                                                 endpoint, nullptr );
        } );
        for ( Bytes const& datagram : datagrams ) {
            HubDatagram const item = Decode( datagram );
            SCOPED_TRACE( item.text );
            EXPECT_EQ( item.stamp, now );
            if ( item.block != nullptr ) {
                EXPECT_TRUE( Verifies( *item.block ) );
                EXPECT_EQ( item.ttl, 1u );
            }
            reply.items.push_back( item.text );
        }
        return reply;
    }

    // The group and entry messages sent after the terminator, each named by its block.
    std::vector<std::string> CallGroups( bool diff, unsigned hub ) {
        std::vector<Bytes> const datagrams = Exchange( [&]( MessageEndpoint& endpoint ) {
            m_service.SendHubGroupDefinitions(
                m_clock.Now(), diff, HubGetRegistrationDataMessage( diff, hub ), endpoint, nullptr );
        } );
        std::vector<std::string> names;
        for ( Bytes const& datagram : datagrams ) {
            HubDatagram const item = Decode( datagram );
            EXPECT_EQ( item.ttl, 1u );
            std::string name = item.text + " ?";
            for ( auto const& [blockName, block] : m_groupBlocks ) {
                if ( item.block != nullptr && KeptSignedBlock( *item.block ) == block ) {
                    name = item.text + " " + blockName;
                }
            }
            names.push_back( name );
        }
        return names;
    }

    bool Verifies( AuthenticatedBlock const& block ) {
        Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
            m_serverKey->NewVerifier( GetProtocol314Hash() ) );
        try {
            Verify( block, *verifier );
            return true;
        } catch ( ... ) {
            return false;
        }
    }

    template <typename S>
    KeptSignedBlock Sign( S const& signedPart ) {
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer = m_service.MakeSigner();
        return KeptSignedBlock( MakeSignedBlock( *signer, signedPart ) );
    }

    HubService m_service;
    Owned<PublicKey*, DisposeByDeleting> m_serverKey;
    std::map<std::string, KeptSignedBlock> m_groupBlocks;
};

// ---- Questions, actions and action stops.

class HubLoadedContentTest : public HubContentSendersTest {
protected:
    HubLoadedContentTest() {
        SensorEvaluationData cpu;
        cpu.name = "CPU";
        cpu.what_hash = 101;
        m_service.SetSensorsForTesting( { { 101, cpu } }, { { 101, TimeDifference( 600 ) } } );
        Run( "insert into users ( id, effective_group_id ) values ( 1, 0 );"
             "insert into packages ( id, name, command_line, command_line_timeout, "
             "process_group_flag, verify_group_id, verify_expire_seconds, content_set_id ) values "
             "( 11, 'Bare', 'x', 0, 0, 0, 0, 0 )" );
    }

    void AddQuestions( std::vector<unsigned> const& ids ) {
        for ( unsigned const id : ids ) {
            std::string const n = std::to_string( id );
            Run( "insert into questions ( id, expiration, and_flag ) values ( " + n +
                 ", getutcdate() + interval '1 hour', 1 ); "
                 "insert into select_specs ( id, what_hash ) values ( " + n + "000, 101 ); "
                 "insert into questions_select_specs values ( " + n + ", " + n + "000 )" );
        }
        ManualStopInterface stop;
        m_service.DoLoadQuestions( stop );
    }

    // Actions of the bare package; stopped ones each get a stop of the same id.
    void AddActions( std::vector<unsigned> const& ids, bool stopped = false ) {
        for ( unsigned const id : ids ) {
            std::string const n = std::to_string( id );
            Run( "insert into actions ( id, content_id, user_id, start_time, expire_seconds ) "
                 "values ( " + n + ", 11, 1, getutcdate() - interval '1 hour', 7200 )" );
            if ( stopped ) {
                Run( "insert into action_stops ( id, action_id ) values ( " + n + ", " + n + " )" );
            }
        }
        m_service.DoLoadPackages( m_stop );
        m_service.DoLoadActions( m_stop );
    }

    std::set<unsigned> Record( std::map<unsigned, std::set<unsigned>> const& records ) {
        auto const found = records.find( kHub );
        return found == records.end() ? std::set<unsigned>() : found->second;
    }
};

TEST_F( HubLoadedContentTest, QuestionsGoWholeOnAFullRequestAndNewOnesWithTheirLowestIdSetting ) {
    AddQuestions( { 1, 2 } );
    using Items = std::vector<std::string>;
    Reply const full = Call( &SQLNetConfig::SendHubQuestions, false );
    // A full request sends no lowest-id settings: they go with the bad blocks of the settings.
    EXPECT_EQ( full.items, ( Items{ "Question 1", "Question 2" } ) );
    EXPECT_EQ( full.count, 2u );
    EXPECT_EQ( Record( m_service.m_hubQuestionIdsSent ), ( std::set<unsigned>{ 1, 2 } ) );

    AddQuestions( { 3 } );
    Reply const changes = Call( &SQLNetConfig::SendHubQuestions, true );
    EXPECT_EQ( changes.items, ( Items{ "Question 3", "ServerLowestActiveQuestionID 3" } ) );
    EXPECT_EQ( changes.count, 2u );
    EXPECT_EQ( Record( m_service.m_hubQuestionIdsSent ), ( std::set<unsigned>{ 1, 2, 3 } ) );
    EXPECT_EQ( Call( &SQLNetConfig::SendHubQuestions, true ).items, Items{} );

    // A hub never seen before asking for changes only has every question still to get.
    Reply const stranger = Call( &SQLNetConfig::SendHubQuestions, true, kHub + 1 );
    EXPECT_EQ( stranger.items,
               ( Items{ "Question 1", "ServerLowestActiveQuestionID 1", "Question 2",
                        "ServerLowestActiveQuestionID 2", "Question 3",
                        "ServerLowestActiveQuestionID 3" } ) );
    EXPECT_EQ( stranger.count, 6u );
}

TEST_F( HubLoadedContentTest, AnActiveActionWithoutItsMessageIsOfferedAgainOnceTheMessageIsThere ) {
    using Items = std::vector<std::string>;
    AddActions( { 1, 2 } );
    EXPECT_EQ( Call( &SQLNetConfig::SendHubActions, false ).items, ( Items{ "Action 1", "Action 2" } ) );

    AddActions( { 3 } );
    ActionMessageSigned const message = m_service.m_actionMessages.at( 3 );
    m_service.m_actionMessages.erase( 3 );
    Reply const missing = Call( &SQLNetConfig::SendHubActions, true );
    // Its lowest-id setting goes out all the same; the record stays, so 3 is considered again.
    EXPECT_EQ( missing.items, ( Items{ "ServerLowestActiveActionID 3" } ) );
    EXPECT_EQ( missing.count, 1u );
    EXPECT_EQ( Record( m_service.m_hubActionIdsSent ), ( std::set<unsigned>{ 1, 2 } ) );

    m_service.m_actionMessages[3] = message;
    Reply const found = Call( &SQLNetConfig::SendHubActions, true );
    EXPECT_EQ( found.items, ( Items{ "Action 3", "ServerLowestActiveActionID 3" } ) );
    EXPECT_EQ( found.count, 2u );
    EXPECT_EQ( Record( m_service.m_hubActionIdsSent ), ( std::set<unsigned>{ 1, 2, 3 } ) );
}

TEST_F( HubLoadedContentTest, AStopWithoutItsBlockIsLoggedLeftOutAndStillRecordedAsSent ) {
    using Items = std::vector<std::string>;
    AddActions( { 1, 2, 3 }, true );
    m_service.m_actionStopBlocks.erase( 2 );
    CapturedLog log;
    Reply const full = Call( &SQLNetConfig::SendHubActionStops, false );
    EXPECT_EQ( full.items, ( Items{ "Stop 1", "Stop 3" } ) );
    EXPECT_EQ( full.count, 2u );
    EXPECT_TRUE( log.Contains( "Failed to find signed message for actionstop id=2" ) ) << log.AllText();
    EXPECT_EQ( Record( m_service.m_hubActionStopIdsSent ), ( std::set<unsigned>{ 1, 2, 3 } ) );
    // A changes-only request does not try it again.
    EXPECT_EQ( Call( &SQLNetConfig::SendHubActionStops, true ).items, Items{} );
}

// ---- Sensors.

TEST_F( HubContentSendersTest, SensorsGoWithEveryGapOfBothChainsSignedOnceAndKept ) {
    struct Case {
        char const* name;
        std::vector<std::pair<unsigned, bool>> sensors;  // name hash, temporary
        std::vector<std::string> expected;
        // Sensor 9's definition changed after its block was signed, and a block of 11 has none.
        bool stale = false;
    };
    std::string const top = std::to_string( kTop );
    std::vector<Case> const cases = {
        { "regular 5 and 9: the regular chain equals the whole one and goes once",
          { { 5, false }, { 9, false } },
          { "Gap 0-5", "Gap 0-" + top, "Gap 5-9", "Gap 9-" + top, "Sensor 5 0-9",
            "Sensor 9 5-" + top } },
        // The regular chain skips the temporary 7: its own gap and blocks follow the whole chain's.
        { "temporary 7 between them",
          { { 5, false }, { 7, true }, { 9, false } },
          { "Gap 0-5", "Gap 0-" + top, "Gap 5-7", "Gap 5-9", "Gap 7-9", "Gap 9-" + top,
            "Sensor 5 0-7", "Sensor 7 5-9", "Sensor 9 7-" + top, "Sensor 5 0-9",
            "Sensor 9 5-" + top } },
        { "no sensors: the delete-all message alone", {}, { "Gap 0-" + top } },
        { "blocks that no longer match a definition are left out",
          { { 5, false }, { 9, false } },
          { "Gap 0-5", "Gap 0-" + top, "Gap 5-9", "Gap 9-" + top, "Sensor 5 0-9" },
          true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        SQLNetConfig::SensorPublicationForTesting p;
        for ( auto const& [hash, temp] : c.sensors ) {
            p.definitions.emplace( hash, TestSensorDefinition( hash, 100 + hash, temp ) );
        }
        ChainSensorBlocks( p, [this]( AddSensorMessageSigned const& message ) { return Sign( message ); } );
        if ( c.stale ) {
            ++p.definitions.at( 9 ).content_hash;
            p.blocks[11] = p.blocks.at( 5 );
        }
        p.superHash = 1000 + unsigned( c.sensors.size() );
        m_service.SetSensorPublicationForTesting( p );

        CapturedLog log;
        Reply const full = Call( &SQLNetConfig::SendHubSensors, false );
        EXPECT_EQ( full.items, c.expected );
        EXPECT_EQ( full.count, c.expected.size() );
        EXPECT_EQ( log.Contains( "ContentHash mismatch for sensor that corresponds to sensor block, "
                                 "hash = 9" ),
                   c.stale );
        EXPECT_EQ( log.Contains( "Failed to find sensor that corresponds to sensor block, hash = 11" ),
                   c.stale );
        // The gaps signed for the hub serve the agents' replies as well.
        std::size_t gaps = 0;
        for ( std::string const& item : c.expected ) {
            gaps += item.rfind( "Gap ", 0 ) == 0 ? 1 : 0;
        }
        EXPECT_EQ( m_service.m_sensorDeleteBlocks.size(), gaps );
        // Nothing changed: a changes-only request costs two lookups and sends nothing.
        Reply const changes = Call( &SQLNetConfig::SendHubSensors, true );
        EXPECT_EQ( changes.items, std::vector<std::string>{} );
        EXPECT_EQ( changes.count, 0u );
    }
}

// ---- Computer groups.

TEST_F( HubContentSendersTest, GroupsGoWhenTheirExpirationChangedOrInAFullSendingNoHubHadLately ) {
    // Group 7 with two entries, group 9 with none; the blocks are named for the test.
    AbsoluteTime const signedAt = m_clock.Now();
    auto const cache = [&]( unsigned id, double hours, std::vector<unsigned> const& entries ) {
        std::string const name = "G" + std::to_string( id ) + "@" + std::to_string( int( hours ) );
        auto const group = std::make_unique<ComputerGroupMessageSigned>(
            id, unsigned( entries.size() ), AuthenticatedBlock(), signedAt,
            signedAt + TimeDifference( hours * 3600 ), AuthenticatedBlock() );
        m_groupBlocks[name] = Sign( *group );
        std::map<unsigned, KeptSignedBlock> entryBlocks;
        for ( unsigned const index : entries ) {
            std::string const entryName = name + "." + std::to_string( index );
            m_groupBlocks[entryName] = Sign( ComputerGroupMessageEntrySigned(
                id, index, "computer" + std::to_string( index ), signedAt ) );
            entryBlocks[index] = m_groupBlocks[entryName];
        }
        m_service.CacheComputerGroupForTesting( SignedComputerGroup(
            id, signedAt + TimeDifference( hours * 3600 ), m_groupBlocks[name], entryBlocks ) );
    };
    cache( 9, 1, {} );
    cache( 7, 1, { 2, 1 } );

    unsigned const a = kHub;
    unsigned const b = kHub + 1;
    using Names = std::vector<std::string>;
    Names const everything = { "Group G7@1", "Entry G7@1.1", "Entry G7@1.2", "Group G9@1" };
    struct Step {
        char const* what;
        double wait;
        unsigned hub;
        bool diff;
        Names expected;
    };
    std::vector<Step> const steps = {
        { "hub b's first, changes-only request: every expiration differs from none", 0, b, true,
          everything },
        { "hub a's full request", 0, a, false, everything },
        { "hub a again, nothing changed", 0, a, true, {} },
        // Ten minutes after a's full sending, b's full request is served as changes only.
        { "hub b's full request ten minutes later", 600, b, false, {} },
        { "hub b's full request an hour after a's", 3000, b, false, everything },
    };
    for ( Step const& step : steps ) {
        SCOPED_TRACE( step.what );
        m_clock.SleepFor( TimeDifference( step.wait ) );
        EXPECT_EQ( CallGroups( step.diff, step.hub ), step.expected );
    }

    // Re-signed with a later expiration, group 7 goes again with all its entries, to each hub.
    cache( 7, 2, { 1, 2 } );
    Names const resigned = { "Group G7@2", "Entry G7@2.1", "Entry G7@2.2" };
    EXPECT_EQ( CallGroups( true, a ), resigned );
    EXPECT_EQ( CallGroups( true, b ), resigned );
    EXPECT_EQ( CallGroups( true, a ), Names{} );
}
