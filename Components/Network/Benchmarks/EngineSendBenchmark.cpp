// EngineSendBenchmark.cpp - sends of 1,000 bytes through the engine's pooled send operations
// (handed on at once, and through a throttle's thread), against a plain send on the same socket
// pair; each batch of 256 ends when the reading side has all of it.

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "Network/Tests/EngineNetworkTestSupport.h"

namespace {

constexpr std::size_t kMessage = 1000;
constexpr std::size_t kBatch = 256;

// Reads the other end of a socket pair until it closes, counting the bytes.
class Pair {
public:
    Pair() {
        if ( ::socketpair( AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_fds ) != 0 ) {
            throw std::runtime_error( "socketpair failed" );
        }
        m_reader = std::thread( [this] {
            std::vector<char> buffer( 65536 );
            for ( ;; ) {
                ssize_t const n = ::read( m_fds[1], buffer.data(), buffer.size() );
                if ( n <= 0 ) {
                    return;
                }
                received.fetch_add( std::size_t( n ), std::memory_order_release );
            }
        } );
    }

    ~Pair() {
        ::shutdown( m_fds[0], SHUT_RDWR );
        m_reader.join();
        ::close( m_fds[0] );
        ::close( m_fds[1] );
    }

    int Sender() const { return m_fds[0]; }

    void Await( std::size_t total ) const {
        while ( received.load( std::memory_order_acquire ) < total ) {
            std::this_thread::yield();
        }
    }

    std::atomic<std::size_t> received{ 0 };

private:
    int m_fds[2];
    std::thread m_reader;
};

void WriteAll( int fd, std::uint8_t const* data, std::size_t size ) {
    while ( size != 0 ) {
        ssize_t const n = ::send( fd, data, size, MSG_NOSIGNAL );
        if ( n <= 0 ) {
            throw std::runtime_error( "send failed" );
        }
        data += n;
        size -= std::size_t( n );
    }
}

// A send operation of the socket pair: sends on the calling thread and completes through the
// engine's queue, as the platform would, or at once on the same thread (the cost of the pool and
// the socket's bookkeeping without the engine's hand-over to a worker).
class PairSendOp : public SendOp {
public:
    PairSendOp( EngineStreamSocket* socket, unsigned size, int fd, IOCP& engine, bool inline_ )
        : SendOp( socket, size ),
          m_fd( fd ),
          m_engine( engine ),
          m_inline( inline_ ),
          m_buffer( size + 32 ) {}

    void CopyData( Range<std::uint8_t const*> data ) override {
        std::memcpy( m_buffer.data(), data.begin(), data.size() );
        m_used = data.size();
    }

    unsigned DoSend() override {
        unsigned const used = unsigned( m_used );
        WriteAll( m_fd, m_buffer.data(), used );
        if ( m_inline ) {
            static EngineNetTest::SharedData shared;
            Run( shared, used, 0 );
        } else {
            m_engine.GetSharedData()->PostOp( *this );
        }
        return used;
    }

private:
    int m_fd;
    IOCP& m_engine;
    bool m_inline;
    std::vector<std::uint8_t> m_buffer;
    std::size_t m_used = 0;
};

// The server's default of 14,000 bytes per send operation.
EngineNetTest::Network::Settings ServerSettings() {
    EngineNetTest::Network::Settings settings;
    settings.maxBytesPerSend = 14000;
    return settings;
}

class PairNetwork : public EngineNetTest::Network {
public:
    PairNetwork( Clock& clock, ThreadModel& threadModel, StopInterface& stop, int fd, bool inline_ )
        : EngineNetTest::Network( clock, threadModel, stop, ServerSettings() ),
          m_fd( fd ),
          m_inline( inline_ ) {}

    SendOp* NewSendOp( EngineStreamSocket* socket, unsigned size ) override {
        return new PairSendOp( socket, size, m_fd, *GetIOCP(), m_inline );
    }

private:
    int m_fd;
    bool m_inline;
};

void DirectSend( benchmark::State& state ) {
    Pair pair;
    std::vector<std::uint8_t> const message( kMessage, 0x5a );
    std::size_t total = 0;
    for ( auto _ : state ) {
        for ( std::size_t i = 0; i < kBatch; ++i ) {
            WriteAll( pair.Sender(), message.data(), message.size() );
        }
        total += kBatch * kMessage;
        pair.Await( total );
    }
    state.SetBytesProcessed( std::int64_t( total ) );
}

void EngineSend( benchmark::State& state, bool throttled, bool inline_ ) {
    Pair pair;
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    ManualStopInterface stop;
    PairNetwork network( clock, threadModel, stop, pair.Sender(), inline_ );
    network.SetThrottleDisabledFlag( !throttled );
    network.Start();
    EngineStreamSocket& socket = network.Accepted();
    std::vector<std::uint8_t> const message( kMessage, 0x5a );
    std::size_t total = 0;
    for ( auto _ : state ) {
        for ( std::size_t i = 0; i < kBatch; ++i ) {
            socket.Send( ConstOctetRange( message.data(), message.data() + message.size() ) );
        }
        total += kBatch * kMessage;
        pair.Await( total );
    }
    state.SetBytesProcessed( std::int64_t( total ) );
    // Completions still on their way give their operations back before the network goes.
    while ( network.GetPendingSendOpCount() != 0 ) {
        std::this_thread::yield();
    }
    network.Stop( false );
}

void PooledSend( benchmark::State& state ) {
    EngineSend( state, false, false );
}

void PooledSendCompletedInline( benchmark::State& state ) {
    EngineSend( state, false, true );
}

void ThrottledSend( benchmark::State& state ) {
    EngineSend( state, true, false );
}

}  // namespace

BENCHMARK( DirectSend )->UseRealTime();
BENCHMARK( PooledSend )->UseRealTime();
BENCHMARK( PooledSendCompletedInline )->UseRealTime();
BENCHMARK( ThrottledSend )->UseRealTime();
