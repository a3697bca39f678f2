// IOCPStreamPumpTest.cpp - the engine's stream pump: start checks, completions with chosen bytes
// and errors, the end of the stream, inactivity on the simulated clock, stopping, recycling of
// read operations, and a stop that races late completions.

#include "Network/IOCPStreamPump.h"

#include <thread>

#include <gtest/gtest.h>

#include "Network/Tests/EngineNetworkTestSupport.h"
#include "Runtime/Clock.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

namespace {

using EngineNetTest::Network;
using EngineNetTest::WhatOf;

// Records what it receives, "<end>" for the end; answers as told.
class RecordingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data, MessageEndpoint&, StopInterface* ) override {
        std::lock_guard<std::mutex> const lock( mutex );
        received.push_back( data.empty() ? "<end>" : std::string( data.begin(), data.end() ) );
        if ( throwOnData && !data.empty() ) {
            throw std::runtime_error( "stream failed" );
        }
        return data.empty() ? 0 : answer;
    }

    std::vector<std::string> Received() {
        std::lock_guard<std::mutex> const lock( mutex );
        return received;
    }

    std::mutex mutex;
    std::vector<std::string> received;
    int answer = 0;
    bool throwOnData = false;
};

// A socket of another back end.
class ForeignSocket : public StreamSocket {
public:
    SocketAddress Address() const override { return SocketAddress(); }

    void Send( Range<std::uint8_t const*> ) override {}

    SplitRange<std::uint8_t*> Receive( SplitRange<std::uint8_t*> buffer ) override {
        return buffer;
    }

    void ShutdownInput() override {}

    void ShutdownOutput() override {}

    void Shutdown() override {}

    bool IsReceivePending( unsigned ) override { return false; }
};

class IOCPStreamPumpTest : public ::testing::Test {
protected:
    IOCPStreamPumpTest() {
        network.reset( new Network( clock, threadModel, stop, Network::Settings() ) );
        network->SetThrottleDisabledFlag( true );
        pump.reset( new EngineNetTest::Pump( threadModel, clock ) );
    }

    ~IOCPStreamPumpTest() override {
        // A read still out ends with a reset connection, so that no operation stays parked.
        while ( queue.Take() != nullptr ) {
        }
        if ( EngineReadUntilClosedOp* op = pump->ResetReadUntilClosedPointer( nullptr ) ) {
            if ( op->GetPendingCount() != 0 ) {
                op->Run( shared, 0, 104 );
            }
            pump->ResetReadUntilClosedPointer( op );
        }
        pump.reset();
        SetRecycleReadUntilClosedOpsFlag( false );
    }

    // Starts the pump on a fresh accepted connection; answers its read operation.
    EngineNetTest::ReadOp& Start( std::shared_ptr<RecordingStream> const& s ) {
        socket = &network->Accepted();
        pump->SetStartPendingFlag( true );
        pump->Start( OwnedStreamSocket( socket ), client, TimeDifference( 60 ), s );
        auto* const op = dynamic_cast<EngineNetTest::ReadOp*>( queue.Take() );
        EXPECT_NE( nullptr, op );
        return *op;
    }

    // Runs the completion of the outstanding read; answers whether another read was posted.
    bool Complete( EngineNetTest::ReadOp& op, unsigned errorCode = 0 ) {
        op.Run( shared, 0, errorCode );
        return queue.Take() != nullptr;
    }

    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 0 ), MonotonicTime( 1000 ) };
    ManualStopInterface stop;
    EngineNetTest::SharedData shared;
    EngineNetTest::ReadQueue& queue = EngineNetTest::Reads();
    std::unique_ptr<Network> network;
    std::unique_ptr<EngineNetTest::Pump> pump;
    EngineNetTest::Socket* socket = nullptr;
    SocketAddress client = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 5000 );
    std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
};

// Start takes the socket by value, so a refused socket is shut down rather than handed back.
TEST_F( IOCPStreamPumpTest, StartRefusesForeignSocketsAndABusyOperation ) {
    pump->SetStartPendingFlag( true );
    EXPECT_EQ( "IOCPException: IOCPStreamPump Start has null Socket ptr ErrorCode=0", WhatOf( [&] {
                   pump->Start( OwnedStreamSocket(), client, TimeDifference( 60 ), stream );
               } ) );
    EXPECT_FALSE( pump->GetStartPendingFlag() );
    EXPECT_THROW(
        pump->Start( OwnedStreamSocket( new ForeignSocket ), client, TimeDifference( 60 ), stream ),
        IOCPException );

    EngineNetTest::ReadOp& op = Start( stream );
    EXPECT_FALSE( pump->IsStoppedFlag() );
    EngineNetTest::Socket& running = *socket;
    EngineNetTest::Socket& second = network->Accepted();
    EXPECT_EQ( "IOCPException: PendingCount is not zero ErrorCode=0", WhatOf( [&] {
                   pump->Start( OwnedStreamSocket( &second ), client, TimeDifference( 60 ),
                                stream );
               } ) );
    // The running connection goes on; only the refused one is shut down.
    EXPECT_EQ( 1, second.disconnects.load() );
    EXPECT_EQ( 0, running.disconnects.load() );
    EXPECT_EQ( &running, op.GetSocketPtr() );
}

TEST_F( IOCPStreamPumpTest, DataGoesToTheStreamAndTheEndIsAnnouncedOnce ) {
    EngineNetTest::ReadOp& op = Start( stream );
    EXPECT_EQ( client, pump->GetClientAddress() );
    op.Script( "hello" );
    EXPECT_TRUE( Complete( op ) );
    op.Script( "", 0, true );  // readiness without data
    EXPECT_TRUE( Complete( op ) );
    op.Script( "" );  // the peer closed: the stream learns it and the pump reads once more
    EXPECT_TRUE( Complete( op ) );
    EXPECT_EQ( ( std::vector<std::string>{ "hello", "<end>" } ), stream->Received() );
    op.Script( "late" );  // no stream any more: closed without another end
    EXPECT_FALSE( Complete( op ) );
    EXPECT_EQ( ( std::vector<std::string>{ "hello", "<end>" } ), stream->Received() );
    EXPECT_EQ( 1, socket->disconnects.load() );
    EXPECT_TRUE( pump->IsStoppedFlag() );
    EXPECT_TRUE( pump->HasBeenClosed() );
}

TEST_F( IOCPStreamPumpTest, AStreamThatIsDoneOrFailsAndAFailedReadCloseTheConnection ) {
    struct Case {
        char const* name;
        int answer;
        bool throwOnData;
        unsigned readError;
        unsigned completionError;
        std::vector<std::string> received;
    } const cases[] = {
        { "done", 1, false, 0, 0, { "data" } },  // no end announced to a stream that asked
        { "throws", 0, true, 0, 0, { "data", "<end>" } },
        { "read fails", 0, false, 104, 0, { "<end>" } },
        { "completion fails", 0, false, 0, 104, { "<end>" } },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        auto s = std::make_shared<RecordingStream>();
        s->answer = c.answer;
        s->throwOnData = c.throwOnData;
        EngineNetTest::ReadOp& op = Start( s );
        op.Script( "data", c.readError );
        EXPECT_FALSE( Complete( op, c.completionError ) );
        EXPECT_EQ( c.received, s->Received() );
        EXPECT_EQ( 1, socket->disconnects.load() );
        EXPECT_TRUE( pump->IsStoppedFlag() );
    }
}

TEST_F( IOCPStreamPumpTest, InactivityCountsFromTheLastActivityAtTwiceTheTimeOut ) {
    EngineNetTest::ReadOp& op = Start( stream );
    op.SetLastActiveSecond( 0 );
    MonotonicTime const t( 5000 );
    EXPECT_FALSE( pump->IsInactive( t ) );  // starts the count
    EXPECT_EQ( 5000u, op.GetLastActiveSecond() );
    EXPECT_FALSE( pump->IsInactive( t + TimeDifference( 120 ) ) );
    EXPECT_TRUE( pump->IsInactive( t + TimeDifference( 121 ) ) );
    pump->SetInactivityTimeout( TimeDifference( 90.9 ) );
    EXPECT_EQ( 90.0, pump->GetInactivityTimeout().Seconds() );
    EXPECT_FALSE( pump->IsInactive( t + TimeDifference( 180 ) ) );
    // Receiving is activity, on the pump's clock.
    op.Script( "x" );
    Complete( op );
    EXPECT_EQ( clock.NowMonotonic().ToSeconds(), op.GetLastActiveSecond() );
}

TEST_F( IOCPStreamPumpTest, StoppingAnIdleOrClosedPumpChangesNothing ) {
    EngineReadUntilClosedOp* const idle = pump->ResetReadUntilClosedPointer( nullptr );
    pump->ResetReadUntilClosedPointer( idle );
    pump->InitiateStop();
    EXPECT_FALSE( idle->GetStopFlag() );
    EXPECT_TRUE( pump->IsStoppedFlag() );

    EngineNetTest::ReadOp& op = Start( stream );
    op.Script( "" );
    Complete( op );
    op.Script( "x" );
    Complete( op );  // closed by the connection
    pump->Stop();
    EXPECT_EQ( 1, pump->made.load() );
    EXPECT_EQ( ( std::vector<std::string>{ "<end>" } ), stream->Received() );
}

TEST_F( IOCPStreamPumpTest, StopWithTheReadOutstandingParksTheOperationAndEndsTheStream ) {
    SetRecycleReadUntilClosedOpsFlag( true );
    // Operations other tests left free go to pumps of their own.
    std::vector<std::unique_ptr<EngineNetTest::Pump>> holders;
    while ( GetFreeReadUntilClosedOpCount() != 0 ) {
        holders.push_back( std::make_unique<EngineNetTest::Pump>( threadModel, clock ) );
    }
    EngineNetTest::ReadOp& op = Start( stream );
    unsigned const freeBefore = GetFreeReadUntilClosedOpCount();
    unsigned const garbageBefore = GetStreamPumpGarbageCount();
    pump->StopBy( clock.NowMonotonic() + TimeDifference( 0.2 ) );
    EXPECT_EQ( 1, socket->disconnects.load() );
    EXPECT_EQ( ( std::vector<std::string>{ "<end>" } ), stream->Received() );
    EXPECT_TRUE( pump->IsStoppedFlag() );
    EXPECT_EQ( nullptr, op.GetPumpPtr() );
    ASSERT_EQ( garbageBefore + 1, GetStreamPumpGarbageCount() );

    // The late completion leaves the pump alone; the collector then frees the operation.
    op.Script( "late" );
    op.Run( shared, 0, 0 );
    EXPECT_EQ( ( std::vector<std::string>{ "<end>" } ), stream->Received() );
    CapturedLog log;
    CollectStreamPumpGarbage( clock.NowMonotonic(), TimeDifference( 0 ) );
    EXPECT_TRUE( log.Contains( "CollectGarbage: noPending=" ) );
    EXPECT_EQ( 0u, GetStreamPumpGarbageCount() );
    EXPECT_EQ( freeBefore + 1, GetFreeReadUntilClosedOpCount() );

    // The next pump that needs an operation takes it, reset.
    EngineNetTest::Pump second( threadModel, clock );
    EXPECT_EQ( 0, second.made.load() );
    EXPECT_EQ( &second, op.GetPumpPtr() );
    EXPECT_EQ( nullptr, op.GetSocketPtr() );
}

TEST_F( IOCPStreamPumpTest, WithoutRecyclingEveryOperationIsNewAndNothingIsLogged ) {
    CapturedLog log;
    EngineNetTest::Pump a( threadModel, clock );
    EXPECT_EQ( 1, a.made.load() );
    EXPECT_FALSE( log.Contains( "Allocate ReadUntilClosedOp" ) );
    SetRecycleReadUntilClosedOpsFlag( true );
    std::vector<std::unique_ptr<EngineNetTest::Pump>> holders;
    while ( GetFreeReadUntilClosedOpCount() != 0 ) {
        holders.push_back( std::make_unique<EngineNetTest::Pump>( threadModel, clock ) );
    }
    log.Clear();
    EngineNetTest::Pump b( threadModel, clock );
    EXPECT_TRUE( log.Contains( "Allocate ReadUntilClosedOp freeSize=0 garbageSize=" ) );
}

// Completions of a stopped pump keep arriving on another thread while the pump is stopped, put
// back and destroyed: nothing may touch the pump after it let go of its operation (run under
// ThreadSanitizer and AddressSanitizer).
TEST( IOCPStreamPumpRaceTest, AStopRacingLateCompletionsLeavesThePumpAlone ) {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ManualStopInterface stop;
    EngineNetTest::SharedData shared;
    EngineNetTest::ReadQueue& queue = EngineNetTest::Reads();
    Network network( clock, threadModel, stop, Network::Settings() );
    network.SetThrottleDisabledFlag( true );
    SetRecycleReadUntilClosedOpsFlag( true );
    std::atomic<bool> done{ false };
    std::thread worker( [&] {
        while ( !done.load() || queue.Size() != 0 ) {
            if ( IOCPOperation* op = queue.Take() ) {
                op->Run( shared, 0, 0 );
            } else {
                std::this_thread::yield();
            }
        }
    } );
    for ( int round = 0; round < 200; ++round ) {
        auto pump = std::make_unique<EngineNetTest::Pump>( threadModel, clock );
        auto s = std::make_shared<RecordingStream>();
        EngineStreamSocket* const socket = network.GetAcceptReadyStreamSocket( 2 );
        socket->SetDisconnectedFlag( false );
        pump->SetStartPendingFlag( true );
        pump->Start( OwnedStreamSocket( socket ), SocketAddress(), TimeDifference( 60 ), s );
        // A deadline already passed: the operation is parked if its read is still out.
        pump->StopBy( clock.NowMonotonic() );
        pump.reset();
        socket->SetDisconnectPendingFlag( false );
        socket->ReturnToAcceptReady();
    }
    done.store( true );
    worker.join();
    CollectStreamPumpGarbage( clock.NowMonotonic(), TimeDifference( 0 ) );
    EXPECT_EQ( 0u, GetStreamPumpGarbageCount() );
    SetRecycleReadUntilClosedOpsFlag( false );
}

}  // namespace
