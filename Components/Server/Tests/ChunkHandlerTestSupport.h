// ChunkHandlerTestSupport.h - the server's file-chunk handler over a test database, a chunk
// collection in a temporary download folder and the socket engine's acceptor on 127.0.0.1, with a
// simulated clock that several threads may read and a recording agent connection.

#pragma once

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Client/Downloads/Tests/DownloadManagerTestSupport.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Config/MockAppConfig.h"
#include "Download/FileBufferCache.h"
#include "Foundation/TempFiles.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/MessageDemultiplexer.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Network/Linux/ListeningSocket.h"
#include "Network/Linux/Network.h"
#include "Network/MessageEndpoint.h"
#include "Network/Tests/LinuxEngineSupport.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Server/FileChunks/KDownloaderRunner.h"
#include "Server/FileChunks/RequestFileChunksHandler.h"
#include "Server/Strings/SQLStringHashes.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "Topology/DatagramOnStreamAcceptor.h"

namespace ChunkServiceTesting {

// Simulated time for any number of threads: a sleep returns at once and moves both times on by
// its length, and the sleeps are summed.
class SteppingClock : public Clock {
public:
    SteppingClock( AbsoluteTime start, MonotonicTime monotonicStart )
        : m_now( start ), m_monotonic( monotonicStart ) {}

    AbsoluteTime Now() const override {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return m_now;
    }

    MonotonicTime NowMonotonic() const override {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return m_monotonic;
    }

    void SleepFor( TimeDifference d ) const override {
        std::lock_guard<std::mutex> const hold( m_mutex );
        if ( d.Seconds() > 0 ) {
            m_now += d;
            m_monotonic = m_monotonic + d;
            m_slept += d.Seconds();
        }
    }

    // Time passing without a sleep.
    void Advance( double seconds ) {
        std::lock_guard<std::mutex> const hold( m_mutex );
        m_now += TimeDifference( seconds );
        m_monotonic = m_monotonic + TimeDifference( seconds );
    }

    double Slept() const {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return m_slept;
    }

private:
    mutable std::mutex m_mutex;
    mutable AbsoluteTime m_now;
    mutable MonotonicTime m_monotonic;
    mutable double m_slept = 0;
};

// The sending side of an agent's connection: keeps what is sent, fails on demand, counts
// shutdowns.
class AgentConnection : public MessageEndpoint, public std::enable_shared_from_this<AgentConnection> {
public:
    explicit AgentConnection( SocketAddress const& address )
        : MessageEndpoint( ClientAddress( address, address ), ClientAddress() ) {}

    void Send( Range<std::uint8_t const*> data ) override {
        std::lock_guard<std::mutex> const hold( m_mutex );
        if ( failing ) {
            throw std::runtime_error( "connection reset" );
        }
        bytes.insert( bytes.end(), data.begin(), data.end() );
    }

    void Shutdown() override { ++shutdowns; }

    std::shared_ptr<MessageEndpoint> GetSharedEndpoint() override { return shared_from_this(); }

    // The messages sent, decoded from their frames; a frame of another kind fails the test.
    std::vector<ProvideChunkMessage> Provisions() const {
        std::lock_guard<std::mutex> const hold( m_mutex );
        std::vector<ProvideChunkMessage> out;
        std::size_t at = 0;
        while ( at + 2 <= bytes.size() ) {
            std::size_t const n = ( std::size_t( bytes[at] ) << 8 ) | bytes[at + 1];
            SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>(
                bytes.data() + at + 2, bytes.data() + at + 2 + n ) );
            MessageLabel label;
            in = in >> label;
            if ( !( label.label == SimpleMessageLabel( 1, NameOf<ProvideChunkMessage>(),
                                                      IntendedForClientControl() ) ) ) {
                throw std::runtime_error( "not a provided chunk" );
            }
            ProvideChunkMessage message;
            FieldOperator<HypothesisProtocol_1, ProvideChunkMessage>::Read(
                in, HypothesisProtocol_1(), message );
            out.push_back( message );
            at += 2 + n;
        }
        return out;
    }

    mutable std::mutex m_mutex;
    Bytes bytes;
    bool failing = false;
    std::atomic<unsigned> shutdowns{ 0 };
};

inline std::shared_ptr<AgentConnection> NewAgent( unsigned char lastOctet ) {
    return std::make_shared<AgentConnection>(
        Posix::MakeIP4SocketAddress( 10, 1, 2, lastOctet, 40000 ) );
}

using DownloadTesting::Pattern;
using DownloadTesting::WriteFile;

// The handler's settings as the server's defaults give them, but for those a test changes.
struct HandlerSettings {
    double downloadTimeLimit = 1200;
    unsigned bufferedTimeLimit = 30;
    unsigned sleepThreshold = 20;
    unsigned connectionLimit = 1000;
    unsigned bytesPerSecond = 5242880;
    unsigned chunkMessageInitialTTL = 300;
    std::string throttles;
};

class ChunkHandlerTest : public ServerFacadeTest {
protected:
    ChunkHandlerTest() : ChunkHandlerTest( "/nonexistent/KorvelKDownloader" ) {}

    // With the downloader program at the path.
    explicit ChunkHandlerTest( std::string const& downloaderProgram )
        : m_diagnostics( m_handlerClock, m_threads, m_appConfig, 0 ),
          m_packageFiles( m_handlerClock ),
          m_chunkFiles( m_handlerClock ),
          m_runner( downloaderProgram, m_children, m_threads, m_stopEvent ),
          m_stringHashes( m_threads ),
          m_pumps( m_engine.network, m_engine.threadModel, m_engine.clock, 0, 16 ),
          m_acceptor( m_engine.clock, 7, m_engine.threadModel, m_engine.network, m_networkConfig,
                      m_pumps, OptionalRef<ConnectionFactories>(), m_demultiplexer, m_stop,
                      false ) {}

    ~ChunkHandlerTest() override {
        m_pumps.SetStopWait( TimeDifference( 5.0 ) );
        m_pumps.Stop();
    }

    std::string DownloadFolder() const { return m_folder.GetPath().string() + "/Downloads"; }

    RequestFileChunksHandler& MakeHandler( HandlerSettings const& s = HandlerSettings() ) {
        std::string const throttleFile = m_folder.GetPath().string() + "/Throttles.txt";
        if ( !s.throttles.empty() ) {
            WriteFile( throttleFile, s.throttles );
        }
        m_handler.reset();
        m_handler = std::make_unique<RequestFileChunksHandler>(
            m_handlerClock, m_threads, m_network, m_networkConfig, m_appConfig,
            m_packageFileCache != nullptr ? *m_packageFileCache : m_packageFiles,
            m_chunkFiles, DownloadFolder(), m_runner, TimeDifference( s.downloadTimeLimit ),
            s.bufferedTimeLimit, s.sleepThreshold, s.connectionLimit, s.bytesPerSecond, 64, 99,
            s.chunkMessageInitialTTL, m_stringHashes, m_pool, m_acceptor, throttleFile, m_stop,
            m_diagnostics, *m_signingKey );
        return *m_handler;
    }

    // A file of the given text made available in the handler's collection, as the package loader
    // does; its identifier.
    DownloadIdentifier AddPackage( std::string const& name, std::string const& text ) {
        std::string const file = m_folder.GetPath().string() + "/" + name;
        WriteFile( file, text );
        AbsoluteTime const far( 4e9 );
        return m_handler->CollectionForTesting().MakeFileAvailable(
            file, Interval<AbsoluteTime>{ far, far } );
    }

    // The chunk IDs of a download, in the order of its hash tree's leaves, read back from the
    // collection's table.
    std::vector<DownloadChunkID> ChunksOf( DownloadIdentifier const& id ) {
        std::vector<DownloadChunkID> chunks;
        for ( auto const& entry : m_handler->CollectionForTesting().ChunkTableForTesting() ) {
            if ( m_handler->CollectionForTesting().GetDownloadIdentifiersWithChunk( entry.first )
                     .count( id ) != 0 ) {
                chunks.push_back( entry.first );
            }
        }
        return chunks;
    }

    SteppingClock m_handlerClock{ AbsoluteTime( 1.7e9 ), MonotonicTime( 1000 ) };
    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ScopedTempDir m_folder;
    StreamFileBufferCache m_packageFiles;
    // When set, the handler reads package files through it instead.
    FileBufferCache* m_packageFileCache = nullptr;
    StreamFileBufferCache m_chunkFiles;
    StopEvent m_stopEvent;
    // The process's one child-process model while the test runs: the server's own tests make
    // theirs after this one has gone.
    CStandardClock m_realClock;
    Unix::ChildProcessModel m_children{ m_realClock, m_threads };
    KDownloaderRunner m_runner;
    SQLStringHashes m_stringHashes;
    LinuxEngineTest::Engine m_engine;
    Linux::StreamPumpFactory m_pumps;
    std::shared_ptr<MessageDemultiplexer> m_demultiplexer = std::make_shared<MessageDemultiplexer>();
    DatagramOnStreamAcceptor m_acceptor;
    std::unique_ptr<RequestFileChunksHandler> m_handler;
};

}  // namespace ChunkServiceTesting
