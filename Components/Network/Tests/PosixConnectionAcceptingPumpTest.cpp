// PosixConnectionAcceptingPumpTest.cpp - the POSIX accepting pump over loopback: accepting, the
// limiter, callback failures, stopping and restarting.

#include "Network/Posix/PosixConnectionAcceptingPump.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Logging/ActivityCounters.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"
#include "TestSupport/CapturedLog.h"

namespace {

using NetworkTest::Bytes;
using NetworkTest::IP4Loopback;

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

// Keeps what the pump accepted; the first bytes of each connection name it.
struct Accepted {
    std::mutex mutex;
    std::vector<std::unique_ptr<StreamSocket>> sockets;

    ConnectionAcceptingPump::AcceptFunction Callback() {
        return [this]( SocketAddress const&, OwnedStreamSocket socket ) {
            std::lock_guard<std::mutex> const lock( mutex );
            sockets.emplace_back( socket.Release() );
            return false;
        };
    }

    std::size_t Count() {
        std::lock_guard<std::mutex> const lock( mutex );
        return sockets.size();
    }
};

class PosixConnectionAcceptingPumpTest : public ::testing::Test {
protected:
    void SetUp() override { Posix::InstallEmptySignalAction( SIGUSR1 ); }

    // The port the pump listens on: a listener made and closed just before.
    SocketAddress FreeLoopbackAddress() {
        std::unique_ptr<ListeningSocket> probe(
            fixture.network.NewListeningSocket( IP4Loopback(), 1 ) );
        return probe->Address();
    }

    std::unique_ptr<StreamSocket> Connect( SocketAddress const& address ) {
        return std::unique_ptr<StreamSocket>( fixture.network.NewStreamSocket( address, 5.0 ) );
    }

    NetworkTest::Fixture fixture;
};

TEST_F( PosixConnectionAcceptingPumpTest, AcceptsEachConnectionAndCountsIt ) {
    Posix::ConnectionAcceptingPump pump( fixture.network, fixture.threadModel, fixture.clock, {} );
    EXPECT_TRUE( pump.IsStoppedFlag() );
    Accepted accepted;
    SocketAddress const address = FreeLoopbackAddress();
    std::uint32_t const before = TheActivityCounters().Get( 21 );
    pump.Start( address, accepted.Callback(), 16 );
    EXPECT_FALSE( pump.IsStoppedFlag() );

    std::unique_ptr<StreamSocket> a = Connect( address );
    std::unique_ptr<StreamSocket> b = Connect( address );
    ASSERT_TRUE( Eventually( [&] { return accepted.Count() == 2; } ) );
    EXPECT_EQ( before + 2, TheActivityCounters().Get( 21 ) );
    a->Send( Bytes( "to server" ) );
    EXPECT_EQ( "to server", NetworkTest::Fixture::ReceiveText( *accepted.sockets[0], 9 ) );

    pump.Stop();
    EXPECT_TRUE( pump.IsStoppedFlag() );
    EXPECT_FALSE( pump.GetErrorFlag() );
}

TEST_F( PosixConnectionAcceptingPumpTest,
        ALimitedPumpLeavesConnectionsQueuedThenAcceptsThemInOrder ) {
    CapturedLog log( 100 );
    std::atomic<bool> limited{ true };
    Posix::ConnectionAcceptingPump pump( fixture.network, fixture.threadModel, fixture.clock,
                                         [&] { return limited.load(); } );
    Accepted accepted;
    SocketAddress const address = FreeLoopbackAddress();
    pump.Start( address, accepted.Callback(), 16 );
    std::vector<std::unique_ptr<StreamSocket>> clients;
    for ( char const* name : { "first", "secnd", "third" } ) {
        clients.push_back( Connect( address ) );
        clients.back()->Send( Bytes( name ) );
    }
    ASSERT_TRUE( Eventually( [&] {
        return log.Contains(
            "Connections Limited, not accepting connection, sleeping a little to "
            "avoid busy wait loop." );
    } ) );
    std::this_thread::sleep_for( std::chrono::milliseconds( 300 ) );
    EXPECT_EQ( 0u, accepted.Count() );

    limited = false;
    ASSERT_TRUE( Eventually( [&] { return accepted.Count() == 3; } ) );
    std::vector<std::string> names;
    for ( auto& socket : accepted.sockets ) {
        names.push_back( NetworkTest::Fixture::ReceiveText( *socket, 5 ) );
    }
    EXPECT_EQ( ( std::vector<std::string>{ "first", "secnd", "third" } ), names );
    pump.Stop();
}

TEST_F( PosixConnectionAcceptingPumpTest, ARefusedConnectionIsNoErrorButAFailingCallbackIs ) {
    CapturedLog log( 100 );

    struct Case {
        char const* name;
        std::function<void()> fail;
        bool error;
    };

    Case const cases[] = {
        { "refused", [] { throw StopException(); }, false },
        { "failed", [] { throw std::runtime_error( "handler broke" ); }, true },
        { "empty", nullptr, true },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        Posix::ConnectionAcceptingPump pump( fixture.network, fixture.threadModel, fixture.clock,
                                             {} );
        Accepted accepted;
        std::atomic<int> calls{ 0 };
        ConnectionAcceptingPump::AcceptFunction callback;
        if ( c.fail ) {
            callback = [&]( SocketAddress const& peer, OwnedStreamSocket socket ) {
                if ( ++calls == 1 ) {
                    c.fail();
                }
                return accepted.Callback()( peer, std::move( socket ) );
            };
        }
        SocketAddress const address = FreeLoopbackAddress();
        std::uint32_t const errorsBefore = TheActivityCounters().Get( 22 );
        pump.Start( address, callback, 16 );
        std::unique_ptr<StreamSocket> first = Connect( address );
        if ( c.fail ) {
            // The first connection was closed by the pump; the next one is accepted.
            EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *first, 1 ) );
            std::unique_ptr<StreamSocket> second = Connect( address );
            ASSERT_TRUE( Eventually( [&] { return accepted.Count() == 1; } ) );
        } else {
            ASSERT_TRUE( Eventually( [&] { return pump.GetErrorFlag(); } ) );
        }
        EXPECT_EQ( c.error, pump.GetErrorFlag() );
        EXPECT_EQ( errorsBefore + ( c.error ? 1 : 0 ), TheActivityCounters().Get( 22 ) );
        pump.ClearErrorFlag();
        EXPECT_FALSE( pump.GetErrorFlag() );
        pump.Stop();
    }
    EXPECT_TRUE(
        log.Contains( "Error listening for, accepting, or handling accepted connection: " ) );
}

TEST_F( PosixConnectionAcceptingPumpTest, StartingAgainMovesTheListenerAndStopEndsAWaitingLoop ) {
    Posix::ConnectionAcceptingPump pump( fixture.network, fixture.threadModel, fixture.clock, {} );
    Accepted accepted;
    SocketAddress const first = FreeLoopbackAddress();
    pump.Start( first, accepted.Callback(), 16 );
    SocketAddress const second = FreeLoopbackAddress();
    pump.Start( second, accepted.Callback(), 16 );
    EXPECT_THROW( Connect( first ), ErrnoException );
    std::unique_ptr<StreamSocket> client = Connect( second );
    ASSERT_TRUE( Eventually( [&] { return accepted.Count() == 1; } ) );

    std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );  // back in the wait
    pump.Stop();
    EXPECT_TRUE( pump.IsStoppedFlag() );
    EXPECT_THROW( Connect( second ), ErrnoException );
    pump.Stop();  // a stopped pump ignores a second stop
}

TEST_F( PosixConnectionAcceptingPumpTest, AnAddressInUseLeavesThePumpStopped ) {
    std::unique_ptr<ListeningSocket> taken(
        fixture.network.NewListeningSocket( IP4Loopback(), 1 ) );
    // Without SO_REUSEPORT a second listener on a listening port fails to bind.
    Posix::ConnectionAcceptingPump pump( fixture.network, fixture.threadModel, fixture.clock, {} );
    Accepted accepted;
    EXPECT_THROW( pump.Start( taken->Address(), accepted.Callback(), 16 ), ErrnoException );
    EXPECT_TRUE( pump.IsStoppedFlag() );
}

TEST_F( PosixConnectionAcceptingPumpTest, ACallbackReturningTrueEndsTheLoop ) {
    Posix::ConnectionAcceptingPump pump( fixture.network, fixture.threadModel, fixture.clock, {} );
    std::atomic<int> calls{ 0 };
    SocketAddress const address = FreeLoopbackAddress();
    pump.Start(
        address, [&]( SocketAddress const&, OwnedStreamSocket ) { return ++calls > 0; }, 16 );
    std::unique_ptr<StreamSocket> a = Connect( address );
    ASSERT_TRUE( Eventually( [&] { return calls == 1; } ) );
    std::unique_ptr<StreamSocket> b = Connect( address );  // queued, never accepted
    std::this_thread::sleep_for( std::chrono::milliseconds( 100 ) );
    EXPECT_EQ( 1, calls.load() );
    EXPECT_FALSE( pump.IsStoppedFlag() );
    pump.Stop();
    EXPECT_TRUE( pump.IsStoppedFlag() );
}

}  // namespace
