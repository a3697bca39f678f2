// ChunkServiceTest.cpp - agents' download managers fetch package files from the file-chunk
// handler through the socket engine's acceptor on 127.0.0.1, under a subnet throttle's byte rate
// and connection limit; a frame-level client checks the exact bytes of an answer.

#include <chrono>
#include <thread>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "Messages/MessageDemultiplexer.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

using namespace ChunkServiceTesting;
namespace fs = boost::filesystem;

namespace {

// Loopback agents fall in throttle 1.
std::string LoopbackThrottle( std::string const& limits ) {
    return "BeginThrottle\n" + limits + "127.0.0.0/8\nEndThrottle\n";
}

Bytes Word( std::uint32_t v ) {
    return { std::uint8_t( v >> 24 ), std::uint8_t( v >> 16 ), std::uint8_t( v >> 8 ),
             std::uint8_t( v ) };
}

Bytes Framed( Bytes const& datagram ) {
    Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() ) };
    framed.insert( framed.end(), datagram.begin(), datagram.end() );
    return framed;
}

// One agent in a chain of its own, over the test's child-process model, on a clock of its own
// whose sleeps wait until its server exchange has ended.
struct FetchingAgent {
    FetchingAgent( SocketAddress const& server, ChildProcessModel& children )
        : chain( 1, clock, server, children ) {
        DownloadManager& manager = *chain[0].manager;
        manager.Flags().SetLeader( true );
        clock.SetGate( [&manager] { return manager.ServerStoppedForTesting(); } );
    }

    std::string Folder() const { return chain[0].Folder(); }

    DownloadManager& Manager() { return *chain[0].manager; }

    void Want( DownloadIdentifier const& id, std::string const& path ) {
        DownloadTesting::Agent& agent = chain[0];
        agent.evaluation.SetFileWanted( id, path );
        agent.manager->SetFilesWanted( agent.evaluation.GetFilesWanted(), agent.clock.Now(),
                                       agent.clock.NowMonotonic() );
    }

    // Polls until the path exists; false after many rounds.
    bool Fetch( std::string const& path ) {
        for ( int round = 0; round < 200; ++round ) {
            chain.Poll( 0 );
            chain.Drain();
            if ( fs::exists( path ) ) {
                return true;
            }
            clock.Advance( TimeDifference( 2 ) );
        }
        return false;
    }

    DownloadTesting::GatedClock clock;
    mutable DownloadTesting::Chain chain;
};

class ChunkServiceTest : public ChunkHandlerTest {
protected:
    ~ChunkServiceTest() override { StopServing(); }

    // The handler installed for chunk requests behind a listener on 127.0.0.1; the jobs of its
    // throttles run when started.
    void Serve( HandlerSettings const& settings ) {
        RequestFileChunksHandler& handler = MakeHandler( settings );
        m_demultiplexer->InstallHandler<HypothesisProtocol_1, RequestChunksMessage>(
            HypothesisProtocol_1(), IntendedForClientControl(),
            [&handler]( RequestChunksMessage const& message, MessageEndpoint& endpoint,
                        StopInterface* stop ) {
                handler.RequestChunksMessageHandler( message, endpoint, stop );
            } );
        m_listener.Start( Posix::MakeIP4SocketAddress( 127, 0, 0, 1, 0 ),
                          [this]( SocketAddress const& from, OwnedStreamSocket socket ) {
                              return m_acceptor.Accept( from, std::move( socket ) );
                          },
                          64 );
        m_listening = true;
        m_server = m_listener.GetListeningAddress();
    }

    // One thread per throttle runs its job every 2 ms, as the server's fixed jobs do; the
    // handler's time moves on by as much between the ticks of throttle 0.
    void StartJobs() {
        for ( unsigned i = 0; i < m_handler->GetThrottleCount(); ++i ) {
            m_jobs.emplace_back( [this, i] {
                while ( !m_jobsStop ) {
                    if ( i == 0 ) {
                        m_handlerClock.Advance( 0.002 );
                    }
                    m_handler->ProcessChunkRequests( i, m_stop );
                    std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
                }
            } );
        }
    }

    void StopServing() {
        m_jobsStop = true;
        for ( std::thread& job : m_jobs ) {
            job.join();
        }
        m_jobs.clear();
        if ( m_listening ) {
            m_listener.Stop();
            m_listening = false;
        }
    }

    Linux::ConnectionAcceptingPump m_listener{ m_engine.network };
    bool m_listening = false;
    SocketAddress m_server;
    std::atomic<bool> m_jobsStop{ false };
    std::vector<std::thread> m_jobs;
};

}  // namespace

TEST_F( ChunkServiceTest, AgentsFetchAPackageThroughTheEngineAtTheThrottlesRate ) {
    HandlerSettings settings;
    settings.sleepThreshold = 0;
    settings.throttles = LoopbackThrottle( "BytesPerSecond 128K\n" );
    Serve( settings );
    std::string const text = Pattern( 600000, 41 );
    DownloadIdentifier const id = AddPackage( "package", text );
    StartJobs();

    FetchingAgent first( m_server, m_children );
    FetchingAgent second( m_server, m_children );
    std::string const firstTarget = first.Folder() + "/fetched";
    std::string const secondTarget = second.Folder() + "/fetched";
    first.Want( id, firstTarget );
    second.Want( id, secondTarget );
    std::thread other( [&] { EXPECT_TRUE( second.Fetch( secondTarget ) ); } );
    EXPECT_TRUE( first.Fetch( firstTarget ) );
    other.join();
    EXPECT_EQ( DownloadTesting::ReadFile( firstTarget ), text );
    EXPECT_EQ( DownloadTesting::ReadFile( secondTarget ), text );

    // Both came through the loopback throttle, which slept to keep to 128 KiB a second.
    ServerDiagnosticData data( "Download Request Handler", 0 );
    m_handler->GetDiagnostics( data );
    std::map<std::string, std::string> values;
    for ( auto const& entry : data.Entries() ) {
        values[entry.first] = entry.second;
    }
    std::uint64_t const sent = std::stoull( values.at( "Throttle 1 Bytes Sent Since Last Time" ) );
    EXPECT_GE( sent, 2 * text.size() );
    EXPECT_EQ( values.at( "Throttle 0 Bytes Sent Since Last Time" ), "0" );
    double const elapsed = ( m_handlerClock.NowMonotonic() - MonotonicTime( 1000 ) ).Seconds();
    EXPECT_GT( m_handlerClock.Slept(), 0.0 );
    EXPECT_LE( double( sent ), 131072.0 * ( elapsed + 1 ) );
    // Every answered request ended with the back-off reply and was counted off.
    EXPECT_TRUE( Eventually( [&] { return m_handler->GetThrottles().GetConnectionCount( 1 ) == 0; } ) );
}

TEST_F( ChunkServiceTest, AnAgentOverTheConnectionLimitIsToldToBackOff ) {
    HandlerSettings settings;
    settings.throttles = LoopbackThrottle( "ConnectionLimit 1\n" );
    Serve( settings );
    m_handler->SetSettings( TimeDifference( 1200 ), 30, 20, 1000, 5242880, 64, 300, 13, 100 );
    DownloadIdentifier const id = AddPackage( "package", Pattern( 3000, 42 ) );

    // The first agent's request waits for the job, which has not started yet.
    FetchingAgent waiting( m_server, m_children );
    std::thread asking( [&] { waiting.Manager().SendRequestChunksToServer( { id.RootChunkID() } ); } );
    ASSERT_TRUE( Eventually( [&] { return m_handler->GetThrottles().GetConnectionCount( 1 ) == 1; } ) );

    CapturedLog log;
    FetchingAgent refused( m_server, m_children );
    refused.Manager().SendRequestChunksToServer( { id.RootChunkID() } );
    EXPECT_EQ( refused.Manager().GetBackoffSeconds(), 13u );
    EXPECT_TRUE( log.Contains(
        "RFCH: Closing connection... throttle 1 connection limit exceeded, connectionCount=1" ) );

    StartJobs();
    asking.join();
    EXPECT_EQ( waiting.Manager().GetBackoffSeconds(), 13u );
    EXPECT_TRUE( log.Contains( "Send provide chunk Provide chunk msg, chunkid=" ) );
    EXPECT_TRUE( Eventually( [&] { return m_handler->GetThrottles().GetConnectionCount( 1 ) == 0; } ) );
}

// The bytes on the wire, as a client that knows only the frames reads them.
TEST_F( ChunkServiceTest, AFrameLevelClientReadsTheExactAnswer ) {
    HandlerSettings settings;
    settings.chunkMessageInitialTTL = 77;
    Serve( settings );
    DownloadIdentifier const id = AddPackage( "package", Pattern( 2 * 65024 + 100, 43 ) );
    std::vector<DownloadChunkID> const chunks = ChunksOf( id );
    ASSERT_GE( chunks.size(), 3u );
    StartJobs();

    // From an announced address; one chunk the server does not hold in the middle.
    ClientAddress const announced( Posix::MakeIP4SocketAddress( 10, 9, 8, 7, 17472 ),
                                   Posix::MakeIP4SocketAddress( 10, 9, 8, 7, 0 ) );
    DownloadChunkID const unknown( AllAsArray( Bytes( 64, 0xEE ) ) );
    std::vector<DownloadChunkID> asked{ chunks[0], unknown, chunks[1], chunks[2] };
    Bytes const request = MakeDatagram(
        MessageLabel( SimpleMessageLabel( 1, NameOf<RequestChunksMessage>(), IntendedForClientControl() ),
                      announced, ClientAddress::LoopBack() ),
        RequestChunksMessage( asked, 1, 1, false ) );
    int const fd = LinuxEngineTest::ConnectClient( LinuxEngineTest::PortOf( m_server ) );
    ASSERT_GE( fd, 0 );
    Bytes const framedRequest = Framed( request );
    ASSERT_TRUE( LinuxEngineTest::SendAll( fd, std::string( framedRequest.begin(), framedRequest.end() ) ) );
    std::string const received = LinuxEngineTest::ReceiveUpTo( fd, 1 << 20 );
    ::close( fd );

    MessageLabel const label( SimpleMessageLabel( 1, NameOf<ProvideChunkMessage>(),
                                                  IntendedForClientControl() ),
                              m_networkConfig.GetSourceAddress(), announced );
    Bytes expected;
    for ( DownloadChunkID const& chunk : { chunks[0], chunks[1], chunks[2] } ) {
        Bytes const datagram = MakeDatagram( label, m_handler->ProvideChunk( chunk, m_handlerClock.Now() ) );
        Bytes const framed = Framed( datagram );
        expected.insert( expected.end(), framed.begin(), framed.end() );
    }
    // The back-off reply: ttl 0, initttl 1 (the seconds per request), not reverse, no chunk ID,
    // no data.
    Bytes const backoffBody = Concat( { Word( 0 ), Word( 1 ), Bytes{ 0, 0 }, Word( 0 ) } );
    Bytes const backoff = Framed( MakeDatagram( label, backoffBody ) );
    expected.insert( expected.end(), backoff.begin(), backoff.end() );
    EXPECT_EQ( Bytes( received.begin(), received.end() ), expected );
}
