// LoopbackServer.h - a listener on 127.0.0.1 that runs every accepted connection on a real pump,
// optionally behind a stream filter, and streams that record or echo what they receive.

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Network/MessageEndpoint.h"
#include "Network/Posix/PosixStreamPump.h"
#include "Network/StreamPumpFactory.h"
#include "Network/Tests/NetworkTestSupport.h"

namespace NetworkTest {

// Records the bytes and the end calls it gets; answers "echo:" lines through the endpoint it
// was handed, and ends the connection on "bye".
class RecordingStream : public StreamPump::Stream {
public:
    int Receive( Range<std::uint8_t const*> data,
                 MessageEndpoint& endpoint,
                 StopInterface* ) override {
        std::string const text( data.begin(), data.end() );
        {
            std::lock_guard<std::mutex> lock( m_mutex );
            if ( data.empty() ) {
                ++m_ends;
            } else {
                m_received += text;
                m_chunks.push_back( text );
                m_usingTLS = endpoint.IsUsingTLS();
            }
        }
        m_changed.notify_all();
        if ( text.rfind( "echo:", 0 ) == 0 ) {
            endpoint.Send( Bytes( text.substr( 5 ) ) );
        }
        return data.empty() || text.find( "bye" ) != std::string::npos ? 1 : 0;
    }

    // Waits up to 20 s for the condition on (received, ends).
    bool WaitFor( std::function<bool( std::string const&, int )> const& condition ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        return m_changed.wait_for( lock, std::chrono::seconds( 20 ),
                                   [&] { return condition( m_received, m_ends ); } );
    }

    bool WaitForText( std::string const& text ) {
        return WaitFor( [&]( std::string const& received, int ) {
            return received.find( text ) != std::string::npos;
        } );
    }

    bool WaitForEnd() {
        return WaitFor( []( std::string const&, int ends ) { return ends > 0; } );
    }

    std::string Received() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_received;
    }

    std::vector<std::string> Chunks() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_chunks;
    }

    int Ends() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_ends;
    }

    bool UsingTLS() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_usingTLS;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::string m_received;
    std::vector<std::string> m_chunks;
    int m_ends = 0;
    bool m_usingTLS = false;
};

// Accepts on 127.0.0.1 with a port of the system's choice. Every connection gets a new
// RecordingStream (kept in Streams()), behind the filter when one is given.
class LoopbackServer {
public:
    LoopbackServer( Fixture& fixture, std::shared_ptr<StreamFilterFactory> filter = nullptr )
        : m_fixture( fixture ),
          m_filter( std::move( filter ) ),
          m_listener( fixture.network.NewListeningSocket( IP4Loopback(), 16 ) ),
          m_address( m_listener->Address() ),
          m_thread( [this] { Run(); } ) {}

    ~LoopbackServer() {
        m_stopped = true;
        m_thread.join();
        m_listener->Stop();
        std::lock_guard<std::mutex> lock( m_mutex );
        m_pumps.clear();
    }

    SocketAddress const& Address() const { return m_address; }

    unsigned short Port() const { return GetIP6PortAddress( m_address ).Port(); }

    // The stream of the n-th accepted connection, once it has been accepted.
    std::shared_ptr<RecordingStream> Stream( std::size_t n ) {
        std::unique_lock<std::mutex> lock( m_mutex );
        m_accepted.wait_for( lock, std::chrono::seconds( 20 ),
                             [&] { return m_streams.size() > n; } );
        return m_streams.size() > n ? m_streams[n] : nullptr;
    }

    std::size_t Accepted() {
        std::lock_guard<std::mutex> lock( m_mutex );
        return m_streams.size();
    }

private:
    void Run() {
        while ( !m_stopped ) {
            if ( !m_listener->IsReceivePending( 50 ) ) {
                continue;
            }
            SocketAddress peer;
            OwnedStreamSocket socket( m_listener->NewAcceptedConnection( peer ) );
            auto recorder = std::make_shared<RecordingStream>();
            std::shared_ptr<StreamPump::Stream> stream =
                m_filter ? m_filter->NewStreamFilter( recorder ) : recorder;
            auto pump =
                std::make_unique<Posix::StreamPump>( m_fixture.threadModel, m_fixture.clock );
            // Counted before the pump starts: a client that has its answer sees its connection
            // among the accepted ones.
            std::lock_guard<std::mutex> lock( m_mutex );
            pump->Start( std::move( socket ), peer, 60.0, stream );
            m_streams.push_back( recorder );
            m_pumps.push_back( std::move( pump ) );
            m_accepted.notify_all();
        }
    }

    Fixture& m_fixture;
    std::shared_ptr<StreamFilterFactory> m_filter;
    std::unique_ptr<ListeningSocket> m_listener;
    SocketAddress m_address;
    std::mutex m_mutex;
    std::condition_variable m_accepted;
    std::vector<std::shared_ptr<RecordingStream>> m_streams;
    std::vector<std::unique_ptr<Posix::StreamPump>> m_pumps;
    std::atomic<bool> m_stopped{ false };
    std::thread m_thread;
};

}  // namespace NetworkTest
