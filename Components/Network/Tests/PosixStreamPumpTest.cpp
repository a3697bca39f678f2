// PosixStreamPumpTest.cpp - the POSIX stream pump and its factory over loopback connections.

#include "Network/Posix/PosixStreamPump.h"

#include <errno.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

using NetworkTest::Bytes;
using NetworkTest::IP4Loopback;

// Records what the pump delivers; answers "echo:" ranges through the endpoint and ends the
// connection on "quit".
class RecordingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        std::lock_guard<std::mutex> const lock( m_mutex );
        if ( data.empty() ) {
            ++m_ends;
            m_endSendAddress = endpoint.GetSendAddress().Address();
            endpoint.Send( Bytes( "discarded" ) );
        } else {
            std::string const text( data.begin(), data.end() );
            m_largest = std::max( m_largest, text.size() );
            m_text += text;
            ++m_calls;
            if ( text.rfind( "echo:", 0 ) == 0 ) {
                endpoint.Send( Bytes( text.substr( 5 ) ) );
            }
            if ( text == "quit" ) {
                m_changed.notify_all();
                return 1;
            }
        }
        m_changed.notify_all();
        return 0;
    }

    // Waits (at most ten seconds, as a safety net) until the condition holds.
    template <typename Condition>
    bool WaitUntil( Condition condition ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        return m_changed.wait_for( lock, std::chrono::seconds( 10 ),
                                   [&] { return condition( *this ); } );
    }

    std::string Text() {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_text;
    }

    int Ends() {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_ends;
    }

    int Calls() {
        std::lock_guard<std::mutex> const lock( m_mutex );
        return m_calls;
    }

    std::size_t m_largest = 0;
    std::string m_text;
    int m_ends = 0;
    int m_calls = 0;
    SocketAddress m_endSendAddress;

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
};

template <typename Condition>
bool Eventually( Condition condition ) {
    for ( int i = 0; i < 1000; ++i ) {
        if ( condition() ) {
            return true;
        }
        std::this_thread::sleep_for( std::chrono::milliseconds( 10 ) );
    }
    return false;
}

class PosixStreamPumpTest : public ::testing::Test {
protected:
    void SetUp() override { Posix::InstallEmptySignalAction( SIGUSR1 ); }

    // A pump started on the accepted side of a fresh loopback connection.
    struct Running {
        NetworkTest::Fixture::Pair pair;
        std::shared_ptr<RecordingStream> stream = std::make_shared<RecordingStream>();
    };

    Running StartOn( ::StreamPump& pump, TimeDifference inactivity = 60.0 ) {
        Running running;
        running.pair = fixture.Connect( IP4Loopback() );
        pump.Start( OwnedStreamSocket( running.pair.server.release() ), running.pair.peer,
                    inactivity, running.stream );
        return running;
    }

    NetworkTest::Fixture fixture;
};

TEST_F( PosixStreamPumpTest, DeliversDataInBoundedPiecesThenOneEmptyRangeWhenThePeerCloses ) {
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    Running running = StartOn( pump );
    EXPECT_FALSE( pump.IsStoppedFlag() );

    std::string const big( 12000, 'x' );
    running.pair.client->Send( Bytes( big ) );
    ASSERT_TRUE( running.stream->WaitUntil(
        []( RecordingStream& s ) { return s.m_text.size() == 12000; } ) );
    EXPECT_LE( running.stream->m_largest, Posix::StreamPump::kReceiveBufferSize );

    running.pair.client->Send( Bytes( "echo:pong" ) );
    EXPECT_EQ( "pong", NetworkTest::Fixture::ReceiveText( *running.pair.client, 4 ) );
    std::shared_ptr<MessageEndpoint> shared = pump.GetSharedEndpoint();
    shared->Send( Bytes( "late" ) );
    EXPECT_EQ( "late", NetworkTest::Fixture::ReceiveText( *running.pair.client, 4 ) );

    running.pair.client.reset();
    ASSERT_TRUE( running.stream->WaitUntil( []( RecordingStream& s ) { return s.m_ends > 0; } ) );
    ASSERT_TRUE( Eventually( [&] { return pump.IsStoppedFlag(); } ) );
    EXPECT_EQ( 1, running.stream->Ends() );
    EXPECT_TRUE( running.stream->m_endSendAddress == running.pair.peer );
    EXPECT_TRUE( pump.HasBeenClosed() );
    EXPECT_THROW( shared->Send( Bytes( "gone" ) ),
                  SharedStreamMessageEndpoint::EndpointAlreadyDetached );

    pump.Stop();
    EXPECT_EQ( 1, running.stream->Ends() );
    EXPECT_THROW( pump.GetSharedEndpoint(), PosixStreamPumpHasBeenClosed );
}

TEST_F( PosixStreamPumpTest, AStreamThatEndsTheConnectionGetsNoFurtherCall ) {
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    Running running = StartOn( pump );
    running.pair.client->Send( Bytes( "quit" ) );
    ASSERT_TRUE( Eventually( [&] { return pump.IsStoppedFlag(); } ) );
    // The pump closed the connection: the peer reads the end of the stream.
    EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *running.pair.client, 1 ) );
    pump.Stop();
    EXPECT_EQ( 1, running.stream->Calls() );
    EXPECT_EQ( 0, running.stream->Ends() );
}

TEST_F( PosixStreamPumpTest, StopInterruptsTheWaitWithTheSignalAndEndsTheStreamOnce ) {
    CapturedLog log( 100 );
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    Running running = StartOn( pump );
    running.pair.client->Send( Bytes( "hello" ) );
    ASSERT_TRUE( running.stream->WaitUntil( []( RecordingStream& s ) { return s.m_calls == 1; } ) );
    std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );  // back in the wait

    pump.Stop();
    EXPECT_TRUE( pump.IsStoppedFlag() );
    EXPECT_EQ( 1, running.stream->Ends() );
    // The wait ended with EINTR rather than running out, and a stop is no error.
    EXPECT_TRUE( log.Contains( "IsReceivePending: wait interrupted by a signal" ) )
        << log.AllText();
    EXPECT_FALSE( log.Contains( "select returned error" ) ) << log.AllText();
    EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *running.pair.client, 1 ) );
}

TEST_F( PosixStreamPumpTest, AnIdleConnectionTimesOutAndTheTimeoutCanBeChanged ) {
    CapturedLog log( 100 );
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    EXPECT_EQ( 0.0, pump.GetInactivityTimeout().Seconds() );
    Running running = StartOn( pump, 0.3 );
    std::shared_ptr<StreamPumpConfig> config = pump.GetSharedConfig();
    config->SetInactivityTimeout( 100.0 );  // not seen by the running loop
    EXPECT_EQ( 100.0, pump.GetInactivityTimeout().Seconds() );
    EXPECT_FALSE( pump.IsInactive() );

    ASSERT_TRUE( running.stream->WaitUntil( []( RecordingStream& s ) { return s.m_ends == 1; } ) );
    EXPECT_TRUE( log.Contains( "Timed Out due to Inactivity" ) );
    pump.Stop();
}

TEST_F( PosixStreamPumpTest, TheSharedConfigOutlivesThePump ) {
    std::shared_ptr<StreamPumpConfig> config;
    {
        Posix::StreamPump pump( fixture.threadModel, fixture.clock );
        config = pump.GetSharedConfig();
    }
    EXPECT_THROW( config->SetInactivityTimeout( 1.0 ), SharedStreamPumpConfig::AlreadyDetached );
}

// Fails the first thread creations with EAGAIN.
class FailingThreadModel : public Posix::ThreadModel {
public:
    explicit FailingThreadModel( int failures ) : m_failures( failures ) {}

    Owned<::Thread*, DisposeByDeleting> NewThread( std::function<void()> function ) const override {
        if ( m_failures > 0 ) {
            --m_failures;
            throw ErrnoException( "pthread_create", EAGAIN );
        }
        return Posix::ThreadModel::NewThread( std::move( function ) );
    }

private:
    mutable int m_failures;
};

TEST_F( PosixStreamPumpTest, ThreadCreationIsRetriedFiveTimesOnEAGAIN ) {
    struct Case {
        int failures;
        bool starts;
    };

    for ( Case const c : { Case{ 5, true }, Case{ 6, false } } ) {
        SCOPED_TRACE( c.failures );
        CapturedLog log( 100 );
        FailingThreadModel threadModel( c.failures );
        SimulatedClock clock;
        Posix::StreamPump pump( threadModel, clock );
        NetworkTest::Fixture::Pair pair = fixture.Connect( IP4Loopback() );
        auto stream = std::make_shared<RecordingStream>();
        auto start = [&] {
            pump.Start( OwnedStreamSocket( pair.server.release() ), pair.peer, 60.0, stream );
        };
        if ( c.starts ) {
            start();
            pair.client->Send( Bytes( "hi" ) );
            EXPECT_TRUE( stream->WaitUntil( []( RecordingStream& s ) { return s.m_calls == 1; } ) );
            pump.Stop();
        } else {
            EXPECT_THROW( start(), ErrnoException );
            EXPECT_TRUE( pump.IsStoppedFlag() );
            EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *pair.client, 1 ) );
            EXPECT_TRUE( log.Contains( "CreateThread threw EAGAIN more than 5 times in a row." ) );
        }
        EXPECT_EQ( 5.0, clock.NowMonotonic().Seconds() );
    }
}

class PosixStreamPumpFactoryTest : public PosixStreamPumpTest {};

TEST_F( PosixStreamPumpFactoryTest, ReusesAFinishedPumpAndCountsRunningOnes ) {
    Posix::StreamPumpFactory factory( fixture.network, fixture.threadModel );
    std::vector<Running> connections;
    std::vector<::StreamPump*> pumps;
    for ( int i = 0; i < 3; ++i ) {
        pumps.push_back( factory.GetStreamPump() );
        connections.push_back( StartOn( *pumps.back() ) );
    }
    EXPECT_EQ( 3u, factory.GetConnectionCount() );
    ::StreamPump* const fourth = factory.GetStreamPump();
    EXPECT_EQ( 0, std::count( pumps.begin(), pumps.end(), fourth ) );

    connections[1].pair.client.reset();
    ASSERT_TRUE( Eventually( [&] { return factory.GetConnectionCount() == 2; } ) );
    // The unstarted fourth pump is idle too, but the first stopped one in the pool comes first.
    EXPECT_EQ( pumps[1], factory.GetStreamPump() );

    SocketAddress address = connections[2].pair.peer;
    EXPECT_EQ( pumps[2], factory.GetStreamPumpByAddress( address, false ) );
    EXPECT_EQ( nullptr, factory.GetStreamPumpByAddress( address, true ) );

    factory.Stop();
    EXPECT_EQ( 0u, factory.GetConnectionCount() );
    EXPECT_EQ( 1, connections[0].stream->Ends() );
}

TEST_F( PosixStreamPumpFactoryTest, HubCountsTakeRunningPumpsWithPortZero ) {
    Posix::StreamPumpFactory factory( fixture.network, fixture.threadModel );
    std::vector<Running> connections;
    SocketAddress const hub = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 0 );
    std::vector<SocketAddress> const addresses = { hub, hub,
                                                   Posix::MakeIP4SocketAddress( 10, 1, 2, 4, 80 ) };
    for ( SocketAddress const& address : addresses ) {
        ::StreamPump* pump = factory.GetStreamPump();
        connections.push_back( StartOn( *pump ) );
        pump->SetClientAddress( address );
    }
    std::map<SocketAddress, unsigned> const counts = factory.GetHubConnectionCounts();
    ASSERT_EQ( 1u, counts.size() );
    EXPECT_TRUE( counts.begin()->first == hub );
    EXPECT_EQ( 2u, counts.begin()->second );
}

TEST_F( PosixStreamPumpFactoryTest, TheCleanerStopsPumpsIdleForTwiceTheirTimeout ) {
    CapturedLog log( 100 );
    Posix::StreamPumpFactory factory( fixture.network, fixture.threadModel );
    ::StreamPump* idle = factory.GetStreamPump();
    Running quiet = StartOn( *idle, 1000.0 );
    ::StreamPump* busy = factory.GetStreamPump();
    Running active = StartOn( *busy, 1000.0 );
    idle->SetInactivityTimeout( 0.05 );  // the loop keeps its own, the cleaner sees this one

    // The pump's thread marks activity when it starts, which a loaded machine may delay.
    ASSERT_TRUE( Eventually( [&] {
        factory.CleanInactiveConnections();
        return idle->IsStoppedFlag();
    } ) );
    EXPECT_FALSE( busy->IsStoppedFlag() );
    EXPECT_EQ( 1, quiet.stream->Ends() );
    EXPECT_TRUE( log.Contains( "Found inactive pump that is not stopped... stop the pump" ) );
}

}  // namespace
