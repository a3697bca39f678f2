// LinuxIOCPTest.cpp - the epoll back end on real socket pairs: readiness queued once per burst,
// sockets run again on request, sockets kept alive while a queue holds them, and registration.

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "EngineTestSupport.h"
#include "Network/Linux/IOCP.h"
#include "Runtime/Posix/ThreadModel.h"
#include "TestSupport/CapturedLog.h"

using namespace EngineTest;

namespace {

// One end of a socket pair driven by the engine: reads what is there and posts the byte count.
class PairSocket : public Linux::SelectableSocket {
public:
    explicit PairSocket( int descriptor ) : m_descriptor( descriptor ) {}

    ~PairSocket() override { ::close( m_descriptor.Descriptor() ); }

    void SetReady( int events ) override {
        if ( ( events & EPOLLIN ) != 0 ) {
            inputEvents.fetch_add( 1 );
        }
    }

    bool RunNextOp( Linux::IOCPSharedData& shared ) override {
        if ( gate != nullptr && runs.load() == 0 ) {
            if ( gateLimit.count() > 0 ) {
                gate->WaitAtMost( gateLimit );
            } else {
                gate->Wait();
            }
        }
        char buffer[256];
        ssize_t got = 0;
        unsigned total = 0;
        while ( ( got = ::recv( m_descriptor.Descriptor(), buffer, sizeof buffer, 0 ) ) > 0 ) {
            total += unsigned( got );
        }
        if ( total > 0 ) {
            received.SetResult( total, 0 );
            shared.PostOp( received );
        }
        runs.fetch_add( 1 );
        return moreRuns.fetch_sub( 1 ) > 0;
    }

    Linux::SocketDescriptor& GetDescriptor() override { return m_descriptor; }

    void DisposeSelectableSocket() override { disposed.store( true ); }

    std::atomic<unsigned> inputEvents{ 0 };
    std::atomic<unsigned> runs{ 0 };
    std::atomic<int> moreRuns{ 0 };
    std::atomic<bool> disposed{ false };
    CountingOp received;
    Gate* gate = nullptr;
    // Nonzero: the first run passes the gate on its own after this long.
    std::chrono::milliseconds gateLimit{ 0 };

private:
    Linux::SocketDescriptor m_descriptor;
};

struct SocketPair {
    SocketPair() { EXPECT_EQ( ::socketpair( AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends ), 0 ); }

    ~SocketPair() { ::close( ends[1] ); }

    void Write( std::string const& text ) const {
        EXPECT_EQ( ::write( ends[1], text.data(), text.size() ), ssize_t( text.size() ) );
    }

    int ends[2] = { -1, -1 };
};

// An engine with one worker and the given back-end threads; epoll waits end after 20 ms so
// that retired registrations are let go soon.
struct BackEndFixture {
    explicit BackEndFixture( unsigned pendingSocketThreads ) {
        engine.SetConcurrency( 0, 1, 0, 1000, 0, 100, 20, 1, pendingSocketThreads );
        engine.Start();
        shared = engine.GetLinuxSharedData();
    }

    ~BackEndFixture() {
        engine.Stop();
        std::weak_ptr<Linux::IOCPSharedData> last = shared;
        shared.reset();
        EXPECT_TRUE( Eventually( [&] { return last.expired(); } ) );
    }

    CapturedLog log{ 100 };
    Posix::ThreadModel threadModel;
    Linux::IOCP engine{ threadModel, std::make_shared<SteppedClock>(), 99 };
    std::shared_ptr<Linux::IOCPSharedData> shared;
};

std::string TextOf( std::exception const& failure ) {
    return failure.what();
}

}  // namespace

TEST( LinuxIOCPTest, ABurstOfReadinessQueuesTheSocketOnce ) {
    SocketPair pair;
    PairSocket socket( pair.ends[0] );
    Gate gate;
    socket.gate = &gate;
    {
        BackEndFixture f( 1 );
        f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
        // The first run holds the pending-socket thread while the peer writes three times.
        ASSERT_TRUE( Eventually( [&] { return gate.Waiting() == 1; } ) );
        for ( unsigned burst = 1; burst <= 3; ++burst ) {
            pair.Write( "x" );
            ASSERT_TRUE( Eventually( [&] { return socket.inputEvents.load() >= burst; } ) );
        }
        // The owner's hold, the registration's, the running thread's and one queue entry.
        EXPECT_TRUE( Eventually( [&] { return socket.HoldCountForTesting() == 4; } ) );
        EXPECT_EQ( socket.HoldCountForTesting(), 4u );
        gate.Open();
        EXPECT_TRUE( Eventually( [&] { return socket.runs.load() == 2; } ) );
        EXPECT_TRUE( Eventually( [&] { return socket.received.runs.load() == 1; } ) );
        EXPECT_EQ( socket.received.lastBytes.load(), 3u );
        EXPECT_TRUE( Eventually( [&] { return socket.HoldCountForTesting() == 2; } ) );
        EXPECT_TRUE(
            f.log.Contains( "Associate Stream Socket, desc=" + std::to_string( pair.ends[0] ) ) );
        EXPECT_TRUE( f.log.Contains( "DoPendingSockets: Popped socket, call RunNextOp, desc=" +
                                     std::to_string( pair.ends[0] ) ) );
        f.engine.DisAssociateSocket( socket );
    }
    EXPECT_EQ( socket.HoldCountForTesting(), 1u );
    EXPECT_FALSE( socket.disposed.load() );
}

TEST( LinuxIOCPTest, ASocketThatAsksToRunAgainIsQueuedAgain ) {
    SocketPair pair;
    PairSocket socket( pair.ends[0] );
    socket.moreRuns.store( 2 );
    BackEndFixture f( 2 );
    f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Listening );
    EXPECT_TRUE( Eventually( [&] { return socket.runs.load() >= 3; } ) );
    EXPECT_TRUE( Eventually( [&] { return socket.HoldCountForTesting() == 2; } ) );
    EXPECT_TRUE( f.log.Contains( "DoPendingSockets: Push pending socket, desc=" ) );
    f.engine.DisAssociateSocket( socket );
}

// A socket whose owner lets go while it waits on the pending-socket queue is disposed of only
// when the queue lets go of it too.
TEST( LinuxIOCPTest, AQueuedSocketOutlivesItsOwnersRelease ) {
    SocketPair pair;
    PairSocket socket( pair.ends[0] );
    std::weak_ptr<Linux::IOCPSharedData> last;
    {
        BackEndFixture f( 0 );
        f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
        f.engine.DisAssociateSocket( socket );
        socket.ReleaseSelectableSocket();
        // The registration goes once the epoll-wait thread's pass is over; the queue entry stays.
        EXPECT_TRUE( Eventually( [&] { return socket.HoldCountForTesting() == 1; } ) );
        EXPECT_FALSE( socket.disposed.load() );

        // Across a pause the queue keeps it, and the resumed engine runs it.
        f.engine.Pause();
        EXPECT_FALSE( socket.disposed.load() );
        f.engine.Resume();
        EXPECT_FALSE( socket.disposed.load() );
    }
    EXPECT_TRUE( socket.disposed.load() );
    EXPECT_EQ( socket.runs.load(), 0u );
}

// The network frees its sockets once the engine has stopped: by then no back-end thread may
// still hold one, even one that was in the middle of running it. Here the run lets go only when
// its gate opens, after the socket is gone, or when the gate's time is over.
TEST( LinuxIOCPTest, AStoppedEngineNoLongerHoldsASocketItWasRunning ) {
    SocketPair pair;
    auto socket = std::make_unique<PairSocket>( pair.ends[0] );
    Gate gate;
    socket->gate = &gate;
    socket->gateLimit = std::chrono::milliseconds( 500 );
    BackEndFixture f( 1 );
    f.engine.AssociateSocket( *socket, Linux::SelectableSocketKind::Stream );
    ASSERT_TRUE( Eventually( [&] { return gate.Waiting() == 1; } ) );

    f.engine.Stop();
    EXPECT_EQ( socket->HoldCountForTesting(), 1u );
    socket->ReleaseSelectableSocket();
    EXPECT_TRUE( socket->disposed.load() );
    socket.reset();
    gate.Open();
}

TEST( LinuxIOCPTest, ARunningEngineRunsWhatWasQueuedBeforeAPause ) {
    SocketPair pair;
    PairSocket socket( pair.ends[0] );
    BackEndFixture f( 0 );
    f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
    pair.Write( "abcd" );
    f.engine.Pause();
    f.engine.SetConcurrency( 0, 1, 0, 1000, 0, 100, 20, 1, 1 );
    f.engine.Resume();
    EXPECT_TRUE( Eventually( [&] { return socket.received.runs.load() == 1; } ) );
    EXPECT_EQ( socket.received.lastBytes.load(), 4u );
}

TEST( LinuxIOCPTest, RegistrationFailuresAndTolerances ) {
    CapturedLog log;
    SocketPair pair;
    PairSocket socket( pair.ends[0] );
    Posix::ThreadModel threadModel;
    Linux::IOCP stopped( threadModel, 1 );
    try {
        stopped.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
        FAIL() << "associated with a stopped engine";
    } catch ( IOCPException const& failure ) {
        EXPECT_EQ(
            TextOf( failure ),
            "LinuxIOCPException: Failed to associate socket, null sharedDataPtr ErrorCode=0" );
    }

    BackEndFixture f( 1 );
    // Twice is as good as once; removing what is not registered is no failure.
    f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
    f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
    f.engine.DisAssociateSocket( socket );
    f.engine.DisAssociateSocket( socket );

    struct OtherDescriptor : IOCPSocketDescriptor {
        int Descriptor() const override { return 0; }
    } other;

    epoll_event event{};
    int const devNull = ::open( "/dev/null", O_RDONLY | O_CLOEXEC );

    struct Case {
        char const* name;
        std::function<void()> call;
        std::string text;
    } const cases[] = {
        { "other descriptor", [&] { f.engine.AssociateSocket( other, &event ); },
          "LinuxIOCPException: Called Linux::IOCP::AssociateSocket with a non-Linux socket "
          "descriptor ErrorCode=0" },
        // epoll refuses a file that cannot wait.
        { "file", [&] { f.engine.AssociateSocket( Linux::SocketDescriptor( devNull ), &event ); },
          "LinuxIOCPException: Linux::IOCP::AssociateSocket epoll_ctl failed ErrorCode=1" },
        { "closed descriptor",
          [&] { f.engine.AssociateSocket( Linux::SocketDescriptor( 1000000 ), &event ); },
          "Failed to set socket non-blocking flag: EBADF: Bad file descriptor" },
    };

    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        try {
            c.call();
            ADD_FAILURE() << "no failure";
        } catch ( std::exception const& failure ) {
            EXPECT_EQ( TextOf( failure ), c.text );
        }
    }
    ::close( devNull );

    f.engine.Pause();
    for ( bool associate : { true, false } ) {
        try {
            if ( associate ) {
                f.engine.AssociateSocket( socket, Linux::SelectableSocketKind::Stream );
            } else {
                f.engine.DisAssociateSocket( socket );
            }
            ADD_FAILURE() << "no failure while paused";
        } catch ( IOCPException const& failure ) {
            EXPECT_EQ( TextOf( failure ),
                       std::string( "LinuxIOCPException: Called Linux::IOCP::" ) +
                           ( associate ? "AssociateSocket" : "DisAssociateSocket" ) +
                           ", but IOCP epoll fd is not set ErrorCode=0" );
        }
    }
}
