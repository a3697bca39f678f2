// IOCPNetworkTest.cpp - the engine network: address texts, socket lists through stop, pause and
// start, the send-operation pool and its limits, and the throttle lists with their threads.

#include "Network/IOCPNetwork.h"

#include <cstdio>
#include <fstream>

#include <boost/lexical_cast.hpp>
#include <gtest/gtest.h>

#include "Foundation/ServerDiagnosticData.h"
#include "Logging/MemoryStatistics.h"
#include "Network/Posix/AddressConversions.h"
#include "Network/SubnetThrottles.h"
#include "Network/Tests/EngineNetworkTestSupport.h"
#include "Runtime/Clock.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

using EngineNetTest::Network;
using EngineNetTest::OctetsOf;
using EngineNetTest::RecordingSendOp;
using EngineNetTest::WhatOf;

SocketAddress FromText( IOCPNetwork& network, std::string const& text ) {
    auto const* units = reinterpret_cast<unsigned char const*>( text.data() );
    return network.TextToSocketAddress(
        Text<UTF8>( Range<unsigned char const*>( units, units + text.size() ) ) );
}

class IOCPNetworkTest : public ::testing::Test {
protected:
    Network& Make( Network::Settings const& settings = Network::Settings() ) {
        network.reset( new Network( clock, threadModel, stop, settings ) );
        return *network;
    }

    SocketAddress IP4( unsigned short port = 80 ) {
        return Posix::MakeIP4SocketAddress( 10, 1, 2, 3, port );
    }

    SocketAddress IP6( unsigned short port = 80 ) {
        return Posix::MakeIP6SocketAddress( 0, 0, 0, 0, 0, 0, 0, 1, port );
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ManualStopInterface stop;
    EngineNetTest::SharedData shared;
    std::unique_ptr<Network> network;
};

TEST_F( IOCPNetworkTest, AddressTextsTakeBothByteOrdersOfTheFamilyCodesAndRefuseOthers ) {
    Network& n = Make();
    std::string const ip4 = "80:10.1.2.3";
    std::string const ip6 = "80:0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.1";
    EXPECT_EQ( IP4(), FromText( n, "2:" + ip4 ) );
    EXPECT_EQ( IP4(), FromText( n, "512:" + ip4 ) );
    EXPECT_EQ( IP6(), FromText( n, "23:" + ip6 ) );
    EXPECT_EQ( IP6(), FromText( n, "5888:" + ip6 ) );
    // 10 is Linux's own IPv6 code, which the text form never used.
    EXPECT_THROW( FromText( n, "10:" + ip6 ), Posix::UnsupportedAddressFamily );
    EXPECT_THROW( FromText( n, ":" + ip4 ), boost::bad_lexical_cast );
    EXPECT_THROW( FromText( n, "2a:" + ip4 ), boost::bad_lexical_cast );
    EXPECT_ASSERTION_FAILURE( FromText( n, "2" ), "m != e" );

    IP6PortAddress const mapped( IP6Address( 0, 0, 0, 0, 0, 0xFFFF, 0x0A01, 0x0203 ), 8080 );
    EXPECT_EQ( Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 8080 ), n.IP6ToSocketAddress( mapped ) );
    EXPECT_EQ( IP6( 8080 ), n.IP6ToSocketAddress(
                                IP6PortAddress( IP6Address( 0, 0, 0, 0, 0, 0, 0, 1 ), 8080 ) ) );
}

TEST_F( IOCPNetworkTest, StopClosesEverySocketOnceAndRefusesSocketsWhileClosing ) {
    Network& n = Make();
    EngineNetTest::Socket& accepted = n.Accepted();
    auto& connected = static_cast<EngineNetTest::Socket&>(
        *n.GetConnectReadyStreamSocket( IP4( 443 ), IP4( 0 ), false, TimeDifference( 1 ) ) );
    connected.ReturnToConnectReady();
    // A returned socket serves the next outgoing connection, reopened with its flags reset.
    connected.SetFailureFlag( true );
    connected.SetThrottleIndex( 3 );
    EXPECT_EQ( &connected,
               n.GetConnectReadyStreamSocket( IP4( 443 ), IP4( 0 ), false, TimeDifference( 1 ) ) );
    EXPECT_EQ( 1, n.reopened );
    EXPECT_FALSE( connected.GetFailureFlag() );
    EXPECT_EQ( 0u, connected.GetThrottleIndex() );
    EXPECT_FALSE( connected.GetDisconnectedFlag() );
    connected.ReturnToConnectReady();
    ASSERT_EQ( 2u, n.GetAllSockets().Count() );
    ASSERT_EQ( 1u, n.GetConnectReadySockets().Count() );

    std::vector<std::string> refusals;
    std::size_t connectReadyDuringStop = 99;
    accepted.onClose = [&] {
        refusals.push_back( WhatOf( [&] { n.GetAcceptReadyStreamSocket( 2 ); } ) );
        refusals.push_back( WhatOf( [&] {
            n.GetConnectReadyStreamSocket( IP4( 1 ), IP4( 0 ), false, TimeDifference( 1 ) );
        } ) );
        n.AddConnectReadyStreamSocket( &accepted );
        connectReadyDuringStop = n.GetConnectReadySockets().Count();
    };
    unsigned const sequence = accepted.GetSequenceNumber();
    CapturedLog log;
    n.Stop( true );

    EXPECT_EQ( ( std::vector<std::string>{
                   "IOCPNetworkException: Can't get accept socket because we are currently "
                   "closing all sockets ErrorCode=0",
                   "IOCPNetworkException: Can't get connect socket because we are currently "
                   "closing all sockets ErrorCode=0" } ),
               refusals );
    EXPECT_EQ( 0u, connectReadyDuringStop );
    EXPECT_EQ( 0u, n.GetAllSockets().Count() );
    EXPECT_EQ( 2u, n.GetClosedSockets().Count() );
    EXPECT_EQ( 1, accepted.closes );
    EXPECT_EQ( 1, connected.closes );
    EXPECT_EQ( sequence + 1, accepted.GetSequenceNumber() );
    EXPECT_TRUE( accepted.GetDisconnectedFlag() );
    EXPECT_FALSE( n.GetClosingAllSocketsFlag() );
    std::vector<std::string> lines;
    for ( CapturedStatement const& s : log.Statements() ) {
        if ( s.level == 0 && s.text.find( "Throwing" ) == std::string::npos ) {
            lines.push_back( s.text );
        }
    }
    EXPECT_EQ(
        ( std::vector<std::string>{ "Try closing all sockets.", "Closed all sockets.",
                                    "Try Stopping All Throttle Threads.",
                                    "Try pausing the IOCP port.", "Paused the IOCP port." } ),
        lines );

    // The connect path takes a closed socket back onto the all-sockets list.
    EngineStreamSocket* const reused =
        n.GetConnectReadyStreamSocket( IP4( 443 ), IP4( 0 ), false, TimeDifference( 1 ) );
    EXPECT_TRUE( reused == &accepted || reused == &connected );
    EXPECT_EQ( 1u, n.GetAllSockets().Count() );
    EXPECT_EQ( 1u, n.GetClosedSockets().Count() );
}

TEST_F( IOCPNetworkTest, PausingKeepsTheThrottleThreadsStoppingDeletesThem ) {
    Network& n = Make();
    n.Start();
    ASSERT_EQ( 1u, n.GetThrottleThreadCount() );
    EXPECT_TRUE( n.GetThrottleThread( 0 )->IsRunning() );
    n.Stop( true );
    ASSERT_EQ( 1u, n.GetThrottleThreadCount() );
    EXPECT_FALSE( n.GetThrottleThread( 0 )->IsRunning() );
    n.Resume();
    EXPECT_TRUE( n.GetThrottleThread( 0 )->IsRunning() );
    n.Stop( false );
    EXPECT_EQ( 0u, n.GetThrottleThreadCount() );
    n.Start();
    ASSERT_EQ( 1u, n.GetThrottleThreadCount() );
    EXPECT_TRUE( n.GetThrottleThread( 0 )->IsRunning() );
    n.Stop( false );
}

TEST_F( IOCPNetworkTest, ConnectingFromAnotherFamilyFailsBeforeAnyListChanges ) {
    Network& n = Make();
    EXPECT_ASSERTION_FAILURE(
        n.GetConnectReadyStreamSocket( IP4(), IP6(), false, TimeDifference( 1 ) ),
        "destination.Family().FamilyCode() == local.Family().FamilyCode()" );
    EXPECT_EQ( 0u, n.GetAllSockets().Count() );
    EXPECT_EQ( 0u, n.GetAllocatedSendOpCount() );
}

TEST_F( IOCPNetworkTest, ResetThrottleThreadsMakesThatManyUnstartedThreads ) {
    Network& n = Make();
    n.ResetThrottleThreads( 5 );
    n.ResetThrottleThreads( 3 );
    ASSERT_EQ( 3u, n.GetThrottleThreadCount() );
    for ( unsigned i = 0; i < 3; ++i ) {
        EXPECT_EQ( "ThrottleThread" + std::to_string( i ), n.GetThrottleThread( i )->Name() );
        EXPECT_FALSE( n.GetThrottleThread( i )->IsRunning() );
    }
    n.ResetThrottleThreads( 0 );
    EXPECT_EQ( 0u, n.GetThrottleThreadCount() );
}

TEST_F( IOCPNetworkTest, TheAllocationLimitLetsOneMoreThanItselfBeMadeAndZeroMeansTheMemorys ) {
    Network::Settings settings;
    settings.allocLimit = 2;
    Network& n = Make( settings );
    EngineNetTest::Socket& s = n.Accepted();
    std::vector<SendOp*> ops;
    for ( int i = 0; i < 3; ++i ) {
        ops.push_back( n.GetReadySendOp( &s ) );
    }
    EXPECT_EQ( "IOCPNetworkException: Exceeded SendOpAllocLimit ErrorCode=0",
               WhatOf( [&] { n.GetReadySendOp( &s ); } ) );
    EXPECT_EQ( 3u, n.GetAllocatedSendOpCount() );
    EXPECT_EQ( 3, n.GetPendingSendOpCount() );
    // A returned operation is lent again without making one.
    n.AddReadySendOp( ops.back() );
    ops.back() = n.GetReadySendOp( &s );
    EXPECT_EQ( &s, ops.back()->GetSocketPtr() );
    for ( SendOp* op : ops ) {
        n.AddReadySendOp( op );
    }

    Network& unlimited = Make();
    EngineNetTest::Socket& t = unlimited.Accepted();
    ops.clear();
    for ( int i = 0; i < 100; ++i ) {
        ops.push_back( unlimited.GetReadySendOp( &t ) );
    }
    EXPECT_EQ( 100u, unlimited.GetAllocatedSendOpCount() );
    for ( SendOp* op : ops ) {
        unlimited.AddReadySendOp( op );
    }
}

TEST_F( IOCPNetworkTest, TheSoftLimitFreesReturnedOperationsAboveIt ) {
    Network& n = Make();
    EngineNetTest::Socket& s = n.Accepted();
    SendOp* a = n.GetReadySendOp( &s );
    SendOp* b = n.GetReadySendOp( &s );
    SendOp* c = n.GetReadySendOp( &s );
    n.SetSendOpSoftLimit( 1 );
    n.AddReadySendOp( a );
    EXPECT_EQ( 2u, n.GetAllocatedSendOpCount() );
    n.AddReadySendOp( b );
    EXPECT_EQ( 1u, n.GetAllocatedSendOpCount() );
    EXPECT_EQ( 0u, n.GetReadySendOpCount() );
    n.AddReadySendOp( c );
    EXPECT_EQ( 1u, n.GetAllocatedSendOpCount() );
    EXPECT_EQ( 1u, n.GetReadySendOpCount() );
    EXPECT_EQ( 0, n.GetPendingSendOpCount() );
    EXPECT_EQ( nullptr, c->GetSocketPtr() );
}

TEST_F( IOCPNetworkTest, MachineMemoryBoundsTheSendOperations ) {
    // 16 GiB at 14000 bytes per send: an eighth of the memory in operations.
    unsigned const limit = SendOpAllocLimitForMemory( 16ull << 30, 14000 );
    EXPECT_EQ( ( 16ull << 30 ) / 8 / ( 14000 + 256 ), limit );
    EXPECT_LT( limit, 6000000u );
    EXPECT_EQ( 1024u, SendOpAllocLimitForMemory( 1 << 20, 14000 ) );

    // The server's old default of six million operations, and no limit, both meet the bound.
    unsigned const bound = SendOpAllocLimitForMemory( GetSystemMemorySize(), 14000 );
    for ( unsigned configured : { 6000000u, 0u } ) {
        Network::Settings settings;
        settings.maxBytesPerSend = 14000;
        settings.allocLimit = configured;
        ServerDiagnosticData data;
        Make( settings ).GetDiagnostics( data );
        EXPECT_EQ( std::to_string( bound ), data.GetValues().at( "Allocated SendOp Limit" ).first );
    }
}

TEST_F( IOCPNetworkTest, DiagnosticsOfAFreshNetwork ) {
    Network& n = Make();
    n.SetSendOpSoftLimit( 3000000 );
    ServerDiagnosticData data;
    n.GetDiagnostics( data );
    auto const& values = data.GetValues();
    EXPECT_EQ( "3000000", values.at( "SendOp Soft Limit" ).first );
    for ( char const* key :
          { "Allocated SendOp Count", "Pending SendOp Count", "SendOp Ready Head Count",
            "Socket Head Count", "AcceptReadySockets Head", "AcceptReadySocketsIPv6 Free",
            "AcceptFailedSockets Head", "ConnectReadySockets Head", "ClosedSockets Head",
            "ClosedSockets Free" } ) {
        SCOPED_TRACE( key );
        ASSERT_EQ( 1u, values.count( key ) );
        EXPECT_EQ( "0", values.at( key ).first );
    }
}

// The throttle lists, driven by the test on a simulated clock.
class ThrottledSendTest : public IOCPNetworkTest {
protected:
    void SetUp() override {
        Network::Settings settings;
        settings.bufferedTimeLimit = 10;
        network.reset( new Network( simulated, threadModel, stop, settings ) );
        socket = &network->Accepted();
    }

    // What reached the platform completes, back to the pool.
    void TearDown() override {
        for ( RecordingSendOp* op : network->handedOn.Take() ) {
            op->Run( shared, 0, 0 );
        }
    }

    SendOp* Queue( std::string const& text ) {
        SendOp* const op = socket->GetReadySendOp();
        op->CopyData( OctetsOf( text ) );
        network->PushSendOp( op, socket->GetThrottleIndex() );
        return op;
    }

    SimulatedClock simulated{ AbsoluteTime( 0 ), MonotonicTime( 1000 ) };
    EngineNetTest::Socket* socket = nullptr;
};

TEST_F( ThrottledSendTest, AnOperationWaitingLongerThanTheBufferedTimeIsGivenBackUnsent ) {
    struct Case {
        double waited;
        bool sent;
    } const cases[] = {
        { 0, true },
        { 10, true },  // exactly the limit
        { 10.5, false },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.waited );
        Queue( "data" );
        simulated.SleepFor( TimeDifference( c.waited ) );
        CapturedLog log;
        network->PostThrottledSendOps( 0, stop );
        std::vector<RecordingSendOp*> const sent = network->handedOn.Take();
        EXPECT_EQ( c.sent ? 1u : 0u, sent.size() );
        EXPECT_EQ( !c.sent, log.Contains( "PostThrottledSendOp: SendOp not sent because it was "
                                          "buffered for too long.  BufferedTime: " ) );
        EXPECT_EQ( c.sent ? 1u : 0u, socket->GetSendOpPendingCount() );
        for ( RecordingSendOp* op : sent ) {
            op->Run( shared, 4, 0 );
        }
        EXPECT_EQ( 0u, socket->GetSendOpPendingCount() );
    }
}

TEST_F( ThrottledSendTest, OperationsGoOutOldestFirstAndAStopGivesBackTheRest ) {
    for ( char const* text : { "a", "b", "c" } ) {
        Queue( text );
    }
    network->onDoSend = [this]( RecordingSendOp& ) { stop.RequestStop(); };
    CapturedLog log;
    network->PostThrottledSendOps( 0, stop );
    EXPECT_EQ( std::vector<std::string>{ "a" }, network->handedOn.Texts() );
    EXPECT_TRUE( log.Contains( "PostThrottledSendOp(OuterLoop) Caught exception: " ) );
    EXPECT_EQ( 1u, socket->GetSendOpPendingCount() );
    EXPECT_EQ( 2u, network->GetReadySendOpCount() );
    EXPECT_TRUE( network->FlushSendOpBuffer( 0 ).empty() );
}

TEST_F( ThrottledSendTest, AnIndexBeyondTheListsQueuesOnTheFirstAndTheMarkerDisconnects ) {
    SendOp* const op = socket->GetReadySendOp();
    op->CopyData( OctetsOf( "far" ) );
    network->PushSendOp( op, 7 );
    network->PushSendOp( &socket->GetTheDisconnectSendOp(), 7 );
    network->PostThrottledSendOps( 0, stop );
    EXPECT_EQ( std::vector<std::string>{ "far" }, network->handedOn.Texts() );
    EXPECT_EQ( 1, socket->disconnects.load() );
    EXPECT_TRUE( socket->GetDisconnectPendingFlag() );
}

TEST_F( ThrottledSendTest, AReloadRebuildsTheListsAndGivesBackWhatWaited ) {
    std::string const path = ::testing::TempDir() + "/EngineThrottleSubnets.txt";
    {
        std::ofstream file( path );
        file
            << "BeginThrottle\n10.1.0.0/16\nEndThrottle\nBeginThrottle\n10.2.0.0/16\nEndThrottle\n";
    }
    network->LoadThrottleSubnets( path, stop );
    EXPECT_EQ( 3u, network->GetSendOpBufferCountForTesting() );
    EXPECT_EQ( 2u,
               socket->SetThrottleIndexByAddress( Posix::MakeIP4SocketAddress( 10, 2, 0, 9, 1 ) ) );
    Queue( "waiting" );
    network->PushSendOp( &socket->GetTheDisconnectSendOp(), 2 );
    { std::ofstream file( path, std::ios::trunc ); }
    CapturedLog log;
    network->LoadThrottleSubnets( path, stop );
    EXPECT_EQ( 1u, network->GetSendOpBufferCountForTesting() );
    EXPECT_TRUE( log.Contains( "Clearing SendOp: SendOp not sent" ) );
    EXPECT_EQ( 0u, socket->GetSendOpPendingCount() );
    EXPECT_EQ( 1, socket->disconnects.load() );
    EXPECT_TRUE( network->handedOn.Texts().empty() );
    std::remove( path.c_str() );
}

// Throttle threads on the real clock: they sleep until a send arrives.
TEST_F( IOCPNetworkTest, ThrottleThreadsSendWhatArrivesWithoutPolling ) {
    Network& n = Make();
    n.Start();
    EngineNetTest::Socket& s = n.Accepted();
    ThrottleThread* const thread = n.GetThrottleThread( 0 );
    ASSERT_TRUE( Eventually( [&] { return thread->RunCount() == 1; } ) );
    s.Send( OctetsOf( "one" ) );
    ASSERT_TRUE( Eventually( [&] { return n.handedOn.Texts().size() == 1; } ) );
    // One run at start and one for the send; an idle thread does not run again.
    unsigned const runs = thread->RunCount();
    EXPECT_LE( runs, 3u );
    s.Send( OctetsOf( "two" ) );
    ASSERT_TRUE( Eventually( [&] { return n.handedOn.Texts().size() == 2; } ) );
    EXPECT_LE( thread->RunCount(), runs + 2 );
    for ( RecordingSendOp* op : n.handedOn.Take() ) {
        op->Run( shared, 3, 0 );
    }
    n.Stop( false );
}

}  // namespace
