// MessageReflectorTest.cpp - the reflector's passes over in-memory connections: pacing and
// rotation, keep-alive fields, when the server hash message goes out, replaced and failed
// connections, the division between ordinary and isolated agents, stop and reset, and the
// bounds on what agents feed it.

#include "Server/Core/MessageReflector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Config/GetterFunc.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/RingMessages.h"
#include "Messages/SensorHashSet.h"
#include "Messages/SignedPair.h"
#include "Runtime/StopException.h"
#include "Server/Tests/ReflectorTestSupport.h"
#include "TestSupport/CapturedLog.h"

namespace {

SocketAddress Agent( unsigned char a, unsigned char b, unsigned short port ) {
    return Posix::MakeIP4SocketAddress( 10, 0, a, b, port );
}

// What an agent makes of one datagram.
struct Heard {
    MessageLabel label;
    bool keepAlive = false;
    KeepAliveMessage keepAliveMessage;
    ServerHashMessageClear clear;
};

Heard Decode( std::vector<std::uint8_t> const& datagram ) {
    Heard heard;
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>(
        datagram.data(), datagram.data() + datagram.size() ) );
    in = in >> heard.label;
    if ( heard.label.label ==
         SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(), IntendedForClientControl() ) ) {
        heard.keepAlive = true;
        FieldOperator<HypothesisProtocol_1, KeepAliveMessage>::Read( in, HypothesisProtocol_1(),
                                                                     heard.keepAliveMessage );
        return heard;
    }
    EXPECT_TRUE( heard.label.label ==
                 SimpleMessageLabel( 1, NameOf<std::pair<LabeledBlock, AuthenticatedBlock>>(),
                                     IntendedForVerificationFromServer() ) );
    std::pair<LabeledBlock, AuthenticatedBlock> pair;
    FieldOperator<HypothesisProtocol_1, std::pair<LabeledBlock, AuthenticatedBlock>>::Read(
        in, HypothesisProtocol_1(), pair );
    ParseLabeledBlock( pair.first, heard.clear );
    return heard;
}

// A source whose message the test changes; the token is not a signature (the engine test checks
// real ones). Both passes may ask it at once.
class ChangingServerHash : public GetServerHashMessageInterface {
public:
    bool Get( std::pair<ServerHashMessageClear, ServerHashMessageSigned>& message,
              AuthenticatedBlock& block ) override {
        ++calls;
        unsigned const current = version.load();
        if ( current == 0 ) {
            return false;
        }
        message.first = ServerHashMessageClear( current );
        message.second = ServerHashMessageSigned( current, 2, 3, 4, 5, 6, 7 );
        SplitRange<std::uint8_t*> const written = WriteLabeledMessageWithLength(
            SplitRange<std::uint8_t*>( block.Block().Scratch() ), HypothesisProtocol_1(),
            IntendedForClientControl(), message.second );
        block.Block().SetOctetsWithLength( written.Fore() );
        std::uint8_t const token[] = { 1, 2, 3 };
        block.SetToken( Range<std::uint8_t const*>( token, token + 3 ) );
        return delivered.exchange( current ) != current;
    }

    std::atomic<unsigned> version{ 0 };
    std::atomic<unsigned> delivered{ 0 };
    std::atomic<unsigned> calls{ 0 };
};

struct TimeGetter : GetterFunc<TimeDifference> {
    explicit TimeGetter( TimeDifference value ) : GetterFunc<TimeDifference>( [value] { return value; } ) {}
};

struct CountGetter : GetterFunc<unsigned> {
    explicit CountGetter( unsigned value ) : GetterFunc<unsigned>( [value] { return value; } ) {}
};

struct ReflectorTest : ::testing::Test, ReflectorParts<ChangingServerHash> {
    std::shared_ptr<ReflectedAgentEndpoint> Connect( SocketAddress const& address ) {
        auto endpoint = std::make_shared<ReflectedAgentEndpoint>( address );
        reflector.AcceptReflectionEndpoint( endpoint, nullptr, ClientAddress() );
        return endpoint;
    }

    void Advance( double seconds ) { clock.SleepFor( TimeDifference( seconds ) ); }

    void KeepAlivePass( double interval = 30, unsigned serverHashesPerPass = 0 ) {
        ReflectorParts<ChangingServerHash>::KeepAlivePass( interval, 5, serverHashesPerPass );
    }

    static std::size_t Reached( std::vector<std::shared_ptr<ReflectedAgentEndpoint>> const& agents ) {
        std::size_t count = 0;
        for ( auto const& agent : agents ) {
            count += agent->Datagrams().empty() ? 0 : 1;
        }
        return count;
    }

    CapturedLog log;
};

TEST_F( ReflectorTest, APassServesAnIntervalsShareOfTheSlotsAndTheNextResumesAfterIt ) {
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> agents;
    for ( unsigned i = 0; i < 62; ++i ) {
        agents.push_back( Connect( Agent( 1, static_cast<unsigned char>( i ), 4000 ) ) );
    }
    // The first pass enters them; none is due yet.
    KeepAlivePass();
    EXPECT_EQ( reflector.GetSlotCount(), 62u );
    EXPECT_EQ( Reached( agents ), 0u );
    EXPECT_TRUE( log.Contains( "Start SendKeepAlive loop, rcIndex=0 reflectorCount=62 "
                               "keepAlivesPerSec=3" ) );

    // 62 / (30 + 1) + 1 = 3 keep-alives a pass, and the pass ends on serving the fourth.
    Advance( 30 );
    KeepAlivePass();
    EXPECT_EQ( Reached( agents ), 4u );
    EXPECT_TRUE( log.Contains( "End SendKeepAlive loop, rcIndex=4 forceRegCount=0 shutdownCount=0 "
                               "keepAliveCount=4" ) );
    for ( unsigned i = 0; i < 4; ++i ) {
        EXPECT_EQ( agents[i]->Datagrams().size(), 1u );
    }
    KeepAlivePass();
    EXPECT_EQ( Reached( agents ), 8u );
    EXPECT_EQ( agents[7]->Datagrams().size(), 1u );
    EXPECT_EQ( agents[3]->Datagrams().size(), 1u );
}

TEST_F( ReflectorTest, AFailedSendEmptiesTheSlotBeyondTheBudgetAndEmptySlotsDoNotCount ) {
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> agents;
    for ( unsigned i = 0; i < 5; ++i ) {
        agents.push_back( Connect( Agent( 1, static_cast<unsigned char>( i ), 4000 ) ) );
    }
    KeepAlivePass();
    agents[0]->failing = true;
    agents[1]->failing = true;
    // Two keep-alives a pass; a shutdown budget of one, which failures do not respect.
    Advance( 30 );
    KeepAlivePass();
    EXPECT_TRUE( log.Contains( "Failed to send keepalive message to 512:4000:10.0.1.0_512:0:"
                               "10.0.1.0 - connection reset" ) );
    EXPECT_TRUE( log.Contains( "shutdownCount=2 keepAliveCount=2" ) );
    EXPECT_EQ( agents[0]->shutdowns.load(), 1u );
    EXPECT_EQ( agents[1]->shutdowns.load(), 1u );
    EXPECT_EQ( reflector.GetConnectionCount(), 3u );
    EXPECT_EQ( reflector.GetSlotCount(), 5u );
    KeepAlivePass();
    EXPECT_EQ( Reached( agents ), 2u );

    // Slot 4 and, past the two empty slots, slot 2 again.
    Advance( 30 );
    KeepAlivePass();
    EXPECT_EQ( agents[4]->Datagrams().size(), 1u );
    EXPECT_EQ( agents[2]->Datagrams().size(), 2u );
    EXPECT_EQ( agents[3]->Datagrams().size(), 1u );
}

TEST_F( ReflectorTest, KeepAlivesCarryTheSlotsAddressAndTheTtlLessOne ) {
    struct {
        unsigned ttl;
        unsigned field;
    } const cases[] = { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 100, 99 } };
    std::shared_ptr<ReflectedAgentEndpoint> const agent = Connect( Agent( 1, 1, 4000 ) );
    reflector.SendKeepAlives( 100, 5, TimeDifference( 0 ), TimeDifference( 1 ), TimeDifference( 1 ),
                              TimeDifference( 10 ), 0, stop );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.ttl );
        agent->bytes.clear();
        reflector.SendKeepAlives( c.ttl, 5, TimeDifference( 0 ), TimeDifference( 1 ),
                                  TimeDifference( 1 ), TimeDifference( 10 ), 0, stop );
        ASSERT_EQ( agent->Datagrams().size(), 1u );
        Heard const heard = Decode( agent->Datagrams()[0] );
        ASSERT_TRUE( heard.keepAlive );
        EXPECT_EQ( heard.keepAliveMessage.ttl, c.field );
        EXPECT_EQ( heard.keepAliveMessage.initialTTL, c.ttl );
        EXPECT_EQ( heard.keepAliveMessage.hopsPerReport, 5u );
        EXPECT_EQ( heard.keepAliveMessage.hopsFromLeader, 0u );
        EXPECT_FALSE( heard.keepAliveMessage.reverseFlag );
        EXPECT_EQ( heard.keepAliveMessage.address, agent->GetSendAddress() );
        EXPECT_EQ( heard.label.from, agent->GetSendAddress() );
        EXPECT_EQ( heard.label.to, agent->GetSendAddress() );
    }
}

TEST_F( ReflectorTest, TheServerHashGoesOutOncePerChangeWithinItsIntervalAndBudget ) {
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> agents;
    for ( unsigned i = 0; i < 4; ++i ) {
        agents.push_back( Connect( Agent( 2, static_cast<unsigned char>( i ), 4000 ) ) );
    }
    KeepAlivePass( 1000 );
    // Nothing to send while the source has no message, however long.
    Advance( 100 );
    KeepAlivePass( 1000 );
    EXPECT_EQ( Reached( agents ), 0u );

    // Two per pass raise the minimum interval to 4 / 2 + 1 = 3 s, below the 10 s given.
    serverHash.version = 7;
    KeepAlivePass( 1000, 2 );
    EXPECT_TRUE( log.Contains( "Sending ServerHashMessage instead of Keepalive." ) );
    EXPECT_EQ( Reached( agents ), 2u );
    KeepAlivePass( 1000, 2 );
    EXPECT_EQ( Reached( agents ), 4u );
    for ( auto const& agent : agents ) {
        ASSERT_EQ( agent->Datagrams().size(), 1u );
        EXPECT_EQ( Decode( agent->Datagrams()[0] ).clear.value, 7u );
    }
    // Unchanged content is not sent again.
    Advance( 100 );
    KeepAlivePass( 1000, 0 );
    EXPECT_EQ( agents[0]->Datagrams().size(), 1u );

    // A change within the minimum interval of the last message on a slot waits for it.
    serverHash.version = 8;
    KeepAlivePass( 1000, 0 );
    EXPECT_EQ( agents[0]->Datagrams().size(), 2u );
    serverHash.version = 9;
    Advance( 5 );
    KeepAlivePass( 1000, 0 );
    EXPECT_EQ( agents[0]->Datagrams().size(), 2u );
    Advance( 6 );
    KeepAlivePass( 1000, 0 );
    ASSERT_EQ( agents[0]->Datagrams().size(), 3u );
    EXPECT_EQ( Decode( agents[0]->Datagrams()[2] ).clear.value, 9u );
}

TEST_F( ReflectorTest, AnAgentsNewConnectionTakesItsSlotAndTheOldOneIsShutDown ) {
    std::shared_ptr<ReflectedAgentEndpoint> const first = Connect( Agent( 3, 1, 4000 ) );
    KeepAlivePass();
    std::shared_ptr<ReflectedAgentEndpoint> const second = Connect( Agent( 3, 1, 4001 ) );
    KeepAlivePass();
    EXPECT_EQ( first->shutdowns.load(), 1u );
    EXPECT_EQ( second->shutdowns.load(), 0u );
    EXPECT_EQ( reflector.GetSlotCount(), 1u );

    // Two waiting in one batch: the newer, which the agent opened after closing the older,
    // stays.
    std::shared_ptr<ReflectedAgentEndpoint> const third = Connect( Agent( 3, 1, 4002 ) );
    std::shared_ptr<ReflectedAgentEndpoint> const fourth = Connect( Agent( 3, 1, 4003 ) );
    KeepAlivePass();
    EXPECT_EQ( second->shutdowns.load(), 1u );
    EXPECT_EQ( third->shutdowns.load(), 1u );
    EXPECT_EQ( fourth->shutdowns.load(), 0u );

    // The slot keeps the address of the connection that made it, port included.
    Advance( 30 );
    KeepAlivePass();
    ASSERT_EQ( fourth->Datagrams().size(), 1u );
    EXPECT_EQ( Decode( fourth->Datagrams()[0] ).keepAliveMessage.address, first->GetSendAddress() );
    EXPECT_TRUE( first->Datagrams().empty() );
}

TEST_F( ReflectorTest, OldConnectionsCloseAFewPerPassAfterASuccessfulSend ) {
    config.SetReflectionShutdownPeriod( TimeDifference( 9 ) );
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> agents;
    for ( unsigned i = 0; i < 20; ++i ) {
        agents.push_back( Connect( Agent( 4, static_cast<unsigned char>( i ), 4000 ) ) );
    }
    KeepAlivePass( 0 );
    EXPECT_EQ( Reached( agents ), 20u );
    // 20 / (9 + 1) + 1 = 3 a pass, each after its keep-alive.
    Advance( 10 );
    KeepAlivePass( 0 );
    EXPECT_TRUE( log.Contains( "Keepalive Periodic reflector shutdown." ) );
    EXPECT_EQ( reflector.GetConnectionCount(), 17u );
    for ( unsigned i = 0; i < 3; ++i ) {
        EXPECT_EQ( agents[i]->shutdowns.load(), 1u );
        EXPECT_EQ( agents[i]->Datagrams().size(), 2u );
    }
    EXPECT_EQ( agents[3]->shutdowns.load(), 0u );
    KeepAlivePass( 0 );
    EXPECT_EQ( reflector.GetConnectionCount(), 14u );

    // The agent comes back at once with a connection that is young again.
    std::shared_ptr<ReflectedAgentEndpoint> const again = Connect( Agent( 4, 0, 4100 ) );
    KeepAlivePass( 0 );
    EXPECT_EQ( again->shutdowns.load(), 0u );
    EXPECT_EQ( reflector.GetSlotCount(), 20u );
}

TEST_F( ReflectorTest, IsolatedAgentsAreServedByTheirOwnPassOnly ) {
    std::shared_ptr<ReflectedAgentEndpoint> const isolated =
        Connect( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 5000 ) );
    std::shared_ptr<ReflectedAgentEndpoint> const ordinary = Connect( Agent( 5, 1, 5000 ) );
    KeepAlivePass( 0 );
    EXPECT_EQ( ordinary->Datagrams().size(), 1u );
    EXPECT_TRUE( isolated->Datagrams().empty() );
    TimeGetter const minimum( TimeDifference( 10 ) );
    CountGetter const perPass( 0 );
    reflector.SendIsolatedCallback( config, minimum, perPass, stop );
    EXPECT_TRUE( log.Contains( "Start SendKeepAlive(iso) loop, rcIndex=0 reflectorCount=2" ) );
    EXPECT_EQ( ordinary->Datagrams().size(), 1u );
    EXPECT_TRUE( isolated->Datagrams().empty() );
    Advance( 30 );
    reflector.SendIsolatedCallback( config, minimum, perPass, stop );
    EXPECT_EQ( isolated->Datagrams().size(), 1u );
    EXPECT_TRUE( log.Contains( "Sent keepalive(iso) message to 512:5000:127.0.0.1" ) );
}

TEST_F( ReflectorTest, StopRefusesAndClosesResetDiscardsTheSlotsAndQueuedConnectionsWait ) {
    std::shared_ptr<ReflectedAgentEndpoint> const entered = Connect( Agent( 6, 1, 4000 ) );
    KeepAlivePass();
    std::shared_ptr<ReflectedAgentEndpoint> const waiting = Connect( Agent( 6, 2, 4000 ) );
    reflector.StopReflection();
    EXPECT_EQ( entered->shutdowns.load(), 1u );
    EXPECT_THROW( Connect( Agent( 6, 3, 4000 ) ), StopException );
    log.Clear();
    KeepAlivePass();
    EXPECT_EQ( log.AllText(), "" );
    EXPECT_EQ( reflector.GetQueuedCount(), 1u );

    reflector.ResetReflection();
    EXPECT_EQ( reflector.GetSlotCount(), 0u );
    KeepAlivePass();
    EXPECT_EQ( reflector.GetSlotCount(), 1u );
    EXPECT_EQ( reflector.GetConnectionCount(), 1u );
    EXPECT_EQ( waiting->shutdowns.load(), 0u );

    // A stop request ends a batch; what it did not enter is shut down.
    std::shared_ptr<ReflectedAgentEndpoint> const late = Connect( Agent( 6, 4, 4000 ) );
    std::vector<ReflectionConnection*> batch{ new ReflectionConnection( late ) };
    ManualStopInterface stopping;
    stopping.RequestStop();
    reflector.DoAccept( batch, stopping );
    EXPECT_EQ( late->shutdowns.load(), 1u );
}

TEST_F( ReflectorTest, WhatAgentsFeedIsBoundedAndTheDropsAreCounted ) {
    reflector.SetQueueLimit( 3 );
    reflector.SetSlotLimit( 2 );
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> agents;
    for ( unsigned i = 0; i < 5; ++i ) {
        agents.push_back( Connect( Agent( 7, static_cast<unsigned char>( i ), 4000 ) ) );
    }
    EXPECT_EQ( reflector.GetQueuedCount(), 3u );
    EXPECT_EQ( reflector.GetQueueDropCount(), 2u );
    EXPECT_EQ( agents[3]->shutdowns.load(), 1u );
    EXPECT_EQ( agents[4]->shutdowns.load(), 1u );

    KeepAlivePass();
    EXPECT_EQ( reflector.GetSlotCount(), 2u );
    EXPECT_EQ( reflector.GetSlotDropCount(), 1u );
    EXPECT_EQ( agents[2]->shutdowns.load(), 1u );
    // An agent with a slot still gets in.
    std::shared_ptr<ReflectedAgentEndpoint> const back = Connect( Agent( 7, 0, 4001 ) );
    KeepAlivePass();
    EXPECT_EQ( back->shutdowns.load(), 0u );

    ServerDiagnosticData data;
    reflector.GetDiagnostics( data );
    EXPECT_EQ( data.GetValues().at( "Reflection Slots" ).first, "2" );
    EXPECT_EQ( data.GetValues().at( "Reflection Connections" ).first, "2" );
    EXPECT_EQ( data.GetValues().at( "Reflection Queue Drops" ).first, "2" );
    EXPECT_EQ( data.GetValues().at( "Reflection Slot Drops" ).first, "1" );
}

TEST_F( ReflectorTest, ForwardAnswersTrueOnlyForAClientControlKeepAlive ) {
    ReflectedAgentEndpoint endpoint( Agent( 8, 1, 4000 ) );
    std::uint8_t const bytes[] = { 0xAB };
    Range<std::uint8_t const*> const range( bytes, bytes + 1 );
    EXPECT_TRUE( reflector.Forward(
        MessageLabel( SimpleMessageLabel( 1, NameOf<KeepAliveMessage>(), IntendedForClientControl() ) ),
        range, endpoint ) );
    EXPECT_TRUE( log.Contains( "KeepAlive=ab" ) );
    log.Clear();
    EXPECT_FALSE( reflector.Forward( MessageLabel( SimpleMessageLabel(
                                         1, NameOf<KeepAliveMessage>(), IntendedForHypothesisReporting() ) ),
                                     range, endpoint ) );
    EXPECT_EQ( log.AllText(), "" );
}

// Connection threads, both passes and the run loop's stop and reset at once: every connection
// the reflector took is shut down exactly once, and nothing waits on another for ever.
TEST_F( ReflectorTest, AcceptingPassesStopAndResetRunTogether ) {
    log.Clear();
    CapturedLog quiet( 0 );
    auto concurrent = std::make_unique<MessageReflector>( clock, threads, network, config,
                                                          serverHash, stop );
    serverHash.version = 1;
    std::vector<std::shared_ptr<ReflectedAgentEndpoint>> taken;
    std::atomic<bool> accepting{ true };
    std::thread connections( [&] {
        for ( unsigned i = 0; i < 4000; ++i ) {
            // 40 agents, two of them isolated, each coming back many times.
            SocketAddress const address =
                i % 20 == 0 ? Posix::MakeIP4SocketAddress( 127, 0, 0, 1, static_cast<unsigned short>( 1000 + i ) )
                            : Agent( 9, static_cast<unsigned char>( i % 40 ), static_cast<unsigned short>( 1000 + i ) );
            auto endpoint = std::make_shared<ReflectedAgentEndpoint>( address, false );
            endpoint->failing = i % 7 == 0;
            try {
                concurrent->AcceptReflectionEndpoint( endpoint, nullptr, ClientAddress() );
                taken.push_back( endpoint );
            } catch ( StopException const& ) {
            }
        }
        accepting.store( false );
    } );
    auto passes = [&]( bool isolated ) {
        while ( accepting.load() ) {
            ManualStopInterface running;
            if ( isolated ) {
                concurrent->SendIsolated( 100, 5, TimeDifference( 0 ), TimeDifference( 1 ),
                                          TimeDifference( 1 ), TimeDifference( 0 ), 3, running );
            } else {
                concurrent->SendKeepAlives( 100, 5, TimeDifference( 0 ), TimeDifference( 1 ),
                                            TimeDifference( 1 ), TimeDifference( 0 ), 3, running );
            }
        }
    };
    std::thread keepAlives( passes, false );
    std::thread isolatedPasses( passes, true );
    while ( accepting.load() ) {
        concurrent->StopReflection();
        concurrent->ResetReflection();
    }
    connections.join();
    keepAlives.join();
    isolatedPasses.join();
    concurrent.reset();

    ASSERT_FALSE( taken.empty() );
    for ( auto const& endpoint : taken ) {
        EXPECT_EQ( endpoint->shutdowns.load(), 1u ) << endpoint->GetSendAddress().ToString();
    }
}

}  // namespace
