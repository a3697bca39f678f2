// StreamAdaptersTest.cpp - detachable, functor and hang-up streams, alone and under a real pump.

#include "Network/StreamAdapters.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "Network/Posix/PosixStreamPump.h"
#include "Network/Tests/NetworkTestSupport.h"
#include "Runtime/Posix/SignalAction.h"

namespace {

using NetworkTest::Bytes;
using NetworkTest::IP4Loopback;

class NullEndpoint : public MessageEndpoint {
public:
    void Send( Range<std::uint8_t const*> ) override {}

    void Shutdown() override {}

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return nullptr; }
};

// Counts its calls and keeps the connection.
class CountingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*>, MessageEndpoint&, StopInterface* ) override {
        ++calls;
        return 0;
    }

    std::atomic<int> calls{ 0 };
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

TEST( DetachableStreams, ForwardUntilDetachedThenEndEveryCallWithoutTheInnerStream ) {
    Posix::ThreadModel threadModel;
    CountingStream inner;
    NullEndpoint endpoint;
    std::shared_ptr<DetachableStream> const streams[] = {
        std::make_shared<SafeDetachableStream>( inner, threadModel ),
        std::make_shared<UnsafeDetachableStream>( inner ),
    };
    for ( auto const& stream : streams ) {
        inner.calls = 0;
        EXPECT_EQ( 0, stream->Receive( Bytes( "x" ), endpoint, nullptr ) );
        stream->Detach();
        EXPECT_EQ( 1, stream->Receive( Bytes( "x" ), endpoint, nullptr ) );
        EXPECT_EQ( 1, stream->Receive( Range<std::uint8_t const*>(), endpoint, nullptr ) );
        EXPECT_EQ( 1, inner.calls );
    }
}

TEST( FunctorStream, ForwardsTheCallableUntilDetachedAndEndsWithoutOne ) {
    Posix::ThreadModel threadModel;
    NullEndpoint endpoint;
    std::string seen;
    AutoDetachFunctorStream owner(
        [&]( Range<unsigned char const*> data, MessageEndpoint&, StopInterface* ) {
            seen.append( data.begin(), data.end() );
            return seen == "quit";
        },
        threadModel );
    std::shared_ptr<FunctorStream> const stream = owner.GetStream();
    EXPECT_EQ( 0, stream->Receive( Bytes( "qu" ), endpoint, nullptr ) );
    EXPECT_EQ( 1, stream->Receive( Bytes( "it" ), endpoint, nullptr ) );
    stream->Detach();
    EXPECT_EQ( 1, stream->Receive( Bytes( "more" ), endpoint, nullptr ) );
    EXPECT_EQ( "quit", seen );

    FunctorStream empty( FunctorStream::Function(), threadModel );
    EXPECT_EQ( 1, empty.Receive( Bytes( "x" ), endpoint, nullptr ) );
}

// The inner stream may cut itself off from inside its own call.
class SelfDetaching : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*>, MessageEndpoint&, StopInterface* ) override {
        ++calls;
        adapter->Detach();
        return 0;
    }

    std::shared_ptr<SafeDetachableStream> adapter;
    int calls = 0;
};

TEST( SafeDetachableStream, DetachFromInsideReceiveTakesEffectForTheNextCall ) {
    Posix::ThreadModel threadModel;
    NullEndpoint endpoint;
    SelfDetaching inner;
    inner.adapter = std::make_shared<SafeDetachableStream>( inner, threadModel );
    EXPECT_EQ( 0, inner.adapter->Receive( Bytes( "x" ), endpoint, nullptr ) );
    EXPECT_EQ( 1, inner.adapter->Receive( Bytes( "x" ), endpoint, nullptr ) );
    EXPECT_EQ( 1, inner.calls );
}

// Blocks inside Receive until released, to show that Detach waits for it.
class BlockingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*>, MessageEndpoint&, StopInterface* ) override {
        entered = true;
        while ( !released ) {
            std::this_thread::sleep_for( std::chrono::milliseconds( 1 ) );
        }
        finished = true;
        return 0;
    }

    std::atomic<bool> entered{ false }, released{ false }, finished{ false };
};

TEST( SafeDetachableStream, DetachWaitsForACallInProgressOnAnotherThread ) {
    Posix::ThreadModel threadModel;
    BlockingStream inner;
    auto adapter = std::make_shared<SafeDetachableStream>( inner, threadModel );
    std::thread caller( [&] {
        NullEndpoint endpoint;
        adapter->Receive( Bytes( "x" ), endpoint, nullptr );
    } );
    ASSERT_TRUE( Eventually( [&] { return inner.entered.load(); } ) );
    std::thread releaser( [&] {
        std::this_thread::sleep_for( std::chrono::milliseconds( 50 ) );
        inner.released = true;
    } );
    adapter->Detach();
    EXPECT_TRUE( inner.finished );
    caller.join();
    releaser.join();
}

class StreamAdaptersUnderAPump : public ::testing::Test {
protected:
    void SetUp() override { Posix::InstallEmptySignalAction( SIGUSR1 ); }

    NetworkTest::Fixture fixture;
};

TEST_F( StreamAdaptersUnderAPump, ThePumpEndsTheConnectionAtTheFirstDataAfterTheOwnerIsGone ) {
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    CountingStream inner;
    auto owner = std::make_unique<AutoSafeDetachableStream>( inner, fixture.threadModel );
    NetworkTest::Fixture::Pair pair = fixture.Connect( IP4Loopback() );
    pump.Start( OwnedStreamSocket( pair.server.release() ), pair.peer, 60.0, owner->GetStream() );
    pair.client->Send( Bytes( "one" ) );
    ASSERT_TRUE( Eventually( [&] { return inner.calls.load() == 1; } ) );
    owner.reset();
    pair.client->Send( Bytes( "two" ) );
    ASSERT_TRUE( Eventually( [&] { return pump.IsStoppedFlag(); } ) );
    EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *pair.client, 1 ) );
    pump.Stop();
    EXPECT_EQ( 1, inner.calls );
}

TEST_F( StreamAdaptersUnderAPump, TheHangupStreamClosesAtTheFirstBytes ) {
    Posix::StreamPump pump( fixture.threadModel, fixture.clock );
    NetworkTest::Fixture::Pair pair = fixture.Connect( IP4Loopback() );
    pump.Start( OwnedStreamSocket( pair.server.release() ), pair.peer, 60.0,
                HangupStream::GetStream() );
    pair.client->Send( Bytes( "hello" ) );
    ASSERT_TRUE( Eventually( [&] { return pump.IsStoppedFlag(); } ) );
    EXPECT_EQ( "", NetworkTest::Fixture::ReceiveText( *pair.client, 1 ) );
    pump.Stop();
}

}  // namespace
