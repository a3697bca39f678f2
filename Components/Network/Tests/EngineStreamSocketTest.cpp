// EngineStreamSocketTest.cpp - sending through send operations: cutting at the operation size,
// the pending limit and the bounded buffer, failed and emulated failed completions, disconnects
// behind the admitted sends, connects.

#include "Network/EngineStreamSocket.h"

#include <gtest/gtest.h>

#include "Network/Tests/EngineNetworkTestSupport.h"
#include "Runtime/Clock.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

using EngineNetTest::Network;
using EngineNetTest::OctetsOf;
using EngineNetTest::RecordingSendOp;
using EngineNetTest::WhatOf;

class EngineStreamSocketTest : public ::testing::Test {
protected:
    EngineStreamSocketTest() { Make( Network::Settings() ); }

    ~EngineStreamSocketTest() override { SetEmulateNetworkFailure( 0 ); }

    void Make( Network::Settings const& settings ) {
        network.reset();
        network.reset( new Network( clock, threadModel, stop, settings ) );
        network->SetThrottleDisabledFlag( true );
        // The engine's workers stay idle: the test runs the completions itself.
        network->GetIOCP()->Start();
        socket = &network->Accepted();
    }

    void Send( std::string const& text ) { socket->Send( OctetsOf( text ) ); }

    // Completes what reached the platform, oldest first.
    void Complete( unsigned errorCode = 0 ) {
        for ( RecordingSendOp* op : network->handedOn.Take() ) {
            op->Run( shared, unsigned( op->bytes.size() ), errorCode );
        }
    }

    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 0 ), MonotonicTime( 1000 ) };
    ManualStopInterface stop;
    EngineNetTest::SharedData shared;
    std::unique_ptr<Network> network;
    EngineNetTest::Socket* socket = nullptr;
};

TEST_F( EngineStreamSocketTest, DataIsCutAtTheOperationSizeUnlessItFitsTheSpareBytes ) {
    struct Case {
        std::size_t size;
        std::vector<std::size_t> pieces;
    } const cases[] = {
        { 1, { 1 } },
        { 100 + 31, { 131 } },  // the operation's buffer has 32 spare bytes
        { 100 + 32, { 100, 32 } },
        { 250, { 100, 100, 50 } },
        { 0, {} },  // takes no operation
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.size );
        std::string data( c.size, 'd' );
        for ( std::size_t i = 0; i < data.size(); ++i ) {
            data[i] = char( 'a' + i % 26 );
        }
        Send( data );
        std::vector<std::size_t> pieces;
        std::string joined;
        for ( RecordingSendOp* op : network->handedOn.Take() ) {
            pieces.push_back( op->bytes.size() );
            joined += op->Text();
            op->Run( shared, 0, 0 );
        }
        EXPECT_EQ( c.pieces, pieces );
        EXPECT_EQ( data, joined );
        EXPECT_EQ( 0u, socket->GetSendOpPendingCount() );
    }
}

TEST_F( EngineStreamSocketTest, ThePendingLimitHoldsLaterSendsInOrderUntilCompletionsReleaseThem ) {
    Network::Settings settings;
    settings.pendingLimit = 2;
    Make( settings );
    for ( char const* text : { "1", "2", "3", "4", "5" } ) {
        Send( text );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "1", "2" } ), network->handedOn.Texts() );
    EXPECT_EQ( 3u, socket->GetSendOpBufferSize() );
    std::vector<RecordingSendOp*> first = network->handedOn.Take();
    first[0]->Run( shared, 1, 0 );
    EXPECT_EQ( ( std::vector<std::string>{ "3" } ), network->handedOn.Texts() );
    first[1]->Run( shared, 1, 0 );
    Complete();
    Complete();
    EXPECT_EQ( 0u, socket->GetSendOpBufferSize() );
    EXPECT_EQ( 0u, socket->GetSendOpPendingCount() );
    EXPECT_EQ( 0, network->GetPendingSendOpCount() );
}

TEST_F( EngineStreamSocketTest, APeerThatDoesNotReadIsClosedWhenItsBufferIsFull ) {
    Network::Settings settings;
    settings.pendingLimit = 2;
    Make( settings );
    network->SetSocketSendOpBufferLimit( 3 );
    for ( int i = 0; i < 5; ++i ) {
        Send( "s" );
    }
    EXPECT_THROW( Send( "s" ), SendBufferFull );
    EXPECT_TRUE( socket->GetFailureFlag() );
    EXPECT_EQ( 1, socket->disconnects.load() );
    EXPECT_EQ( 0u, socket->GetSendOpBufferSize() );
    // Only the two on their way are still out of the pool.
    EXPECT_EQ( 2u, socket->GetSendOpPendingCount() );
    EXPECT_EQ( 2, network->GetPendingSendOpCount() );
    EXPECT_EQ( "Previous IOCP Op Failed, fail Send immediately ErrorCode=0",
               WhatOf( [&] { Send( "late" ); } ) );
    Complete();
    EXPECT_EQ( 0, network->GetPendingSendOpCount() );
}

TEST_F( EngineStreamSocketTest, AFailedCompletionFailsEveryLaterSendWithoutTakingAnOperation ) {
    Network::Settings settings;
    settings.pendingLimit = 1;
    Make( settings );
    Send( "a" );
    Send( "b" );
    ASSERT_EQ( 1u, socket->GetSendOpBufferSize() );
    CapturedLog log;
    Complete( 104 );
    EXPECT_TRUE( log.Contains( "SendOp failed: 104" ) );
    EXPECT_TRUE( socket->GetFailureFlag() );
    EXPECT_EQ( 0u, socket->GetSendOpBufferSize() );
    EXPECT_EQ( 0u, socket->GetSendOpPendingCount() );
    unsigned const allocated = network->GetAllocatedSendOpCount();
    EXPECT_EQ( "Previous IOCP Op Failed, fail Send immediately ErrorCode=0",
               WhatOf( [&] { Send( "c" ); } ) );
    EXPECT_EQ( allocated, network->GetAllocatedSendOpCount() );
    EXPECT_EQ( 0, network->GetPendingSendOpCount() );
}

TEST_F( EngineStreamSocketTest, EveryNthCompletedSendFailsWhenFailuresAreEmulated ) {
    Network::Settings settings;
    Make( settings );
    EngineNetTest::Socket& other = network->Accepted();
    other.SetDisconnectedFlag( false );
    SetEmulateNetworkFailure( 3 );
    std::vector<bool> failed;
    for ( int i = 0; i < 6; ++i ) {
        EngineNetTest::Socket& s = i % 2 == 0 ? *socket : other;
        s.SetFailureFlag( false );
        s.Send( OctetsOf( "x" ) );
        Complete();
        failed.push_back( s.GetFailureFlag() );
    }
    EXPECT_EQ( ( std::vector<bool>{ false, false, true, false, false, true } ), failed );
}

TEST_F( EngineStreamSocketTest, TheDisconnectFollowsTheBufferedSendsAndHappensOnce ) {
    Network::Settings settings;
    settings.pendingLimit = 1;
    Make( settings );
    Send( "a" );
    Send( "b" );
    socket->Shutdown();
    socket->Shutdown();
    EXPECT_EQ( 0, socket->disconnects.load() );
    Complete();
    EXPECT_EQ( ( std::vector<std::string>{ "b" } ), network->handedOn.Texts() );
    EXPECT_EQ( 0, socket->disconnects.load() );
    Complete();
    EXPECT_EQ( 1, socket->disconnects.load() );
    EXPECT_TRUE( socket->GetDisconnectPendingFlag() );
    socket->PostDisconnectEx();
    EXPECT_EQ( 1, socket->disconnects.load() );
    // The marker never enters the pool.
    EXPECT_EQ( 2u, network->GetReadySendOpCount() );
    EXPECT_EQ( 2u, network->GetAllocatedSendOpCount() );
}

// The platform's disconnect completion: success when the platform says so.
class Disconnect : public DisconnectOp {
public:
    using DisconnectOp::DisconnectOp;

    bool IsDisconnectSuccess( unsigned errorCode ) const override {
        return errorCode == 0 || errorCode == 107;
    }
};

TEST_F( EngineStreamSocketTest, ACompletedDisconnectReturnsTheSocketToItsPool ) {
    struct Case {
        unsigned errorCode;
        bool failure;
    } const cases[] = {
        { 0, false },
        { 107, false },  // not connected counts as success
        { 104, true },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.errorCode );
        EngineNetTest::Socket& s = network->Accepted();
        s.PostDisconnectEx();
        Disconnect op( &s );
        if ( c.failure ) {
            EXPECT_EQ( "DisconnnectOp Failed ErrorCode=104",
                       WhatOf( [&] { op.Run( shared, 0, c.errorCode ); } ) );
        } else {
            op.Run( shared, 0, c.errorCode );
        }
        EXPECT_EQ( c.failure, s.GetFailureFlag() );
        EXPECT_FALSE( s.GetDisconnectPendingFlag() );
        EXPECT_EQ( 1u, network->GetAcceptReadySockets( 2 ).Count() );
        EXPECT_EQ( &s, network->GetAcceptReadyStreamSocket( 2 ) );
    }
}

TEST_F( EngineStreamSocketTest, ConnectRefusesBusySocketsAndTimesOutOnTheClock ) {
    EngineNetTest::Socket& s = *socket;
    EXPECT_EQ( "Cannot connect using socket that is already connected ErrorCode=0",
               WhatOf( [&] { s.ConnectEx( SocketAddress(), TimeDifference( 1 ) ); } ) );
    s.SetDisconnectedFlag( true );
    s.connectAtOnce = false;
    MonotonicTime const before = clock.NowMonotonic();
    EXPECT_THROW( s.ConnectEx( SocketAddress(), TimeDifference( 2 ) ), ConnectTimedOut );
    EXPECT_TRUE( s.GetConnectTimedOutFlag() );
    EXPECT_NEAR( 2.0, ( clock.NowMonotonic() - before ).Seconds(), 0.002 );
    EXPECT_EQ( "Cannot connect using socket that is pending connection ErrorCode=0",
               WhatOf( [&] { s.ConnectEx( SocketAddress(), TimeDifference( 1 ) ); } ) );

    // The late completion still connects the socket.
    ConnectOp connect( &s );
    connect.Run( shared, 0, 0 );
    EXPECT_FALSE( s.GetDisconnectedFlag() );
    EXPECT_FALSE( s.GetConnectPendingFlag() );
}

TEST( IgnoreStreamTest, AsksForTheEndOnlyAtTheEnd ) {
    IgnoreStream stream;
    EmptyMessageEndpoint endpoint;
    std::uint8_t const byte = 1;
    EXPECT_EQ( 0, stream.Receive( ConstOctetRange( &byte, &byte + 1 ), endpoint, nullptr ) );
    EXPECT_NE( 0, stream.Receive( ConstOctetRange(), endpoint, nullptr ) );
}

}  // namespace
