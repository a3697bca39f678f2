// DownloadManagerTestSupport.h - managers in one process for tests and benchmarks: a clock for
// several threads, a chain of managers whose node output queues each send on the neighbour's
// node schedule, and a chunk server on a loopback port.

#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "Client/ActionEvaluationInterface.h"
#include "Client/Downloads/DownloadManager.h"
#include "Client/Tests/SharedChildProcessModel.h"
#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Protobuf/Crypto.pb.h"
#include "Download/DownloadChunkCollection.h"
#include "Download/FileBufferCache.h"
#include "Foundation/TempFiles.h"
#include "Messages/MessageIntents.h"
#include "Messages/MessageLabel.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/Tests/MessageTestSupport.h"
#include "Network/ConnectionFactory.h"
#include "Network/Posix/PosixNetwork.h"
#include "Network/SocketAddress.h"
#include "Runtime/Clock.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"
#include "Topology/NetworkConfig.h"

namespace DownloadTesting {

using Bytes = std::vector<std::uint8_t>;

// Simulated time that several threads may read. A sleep first waits (for real, at most 20 s)
// until the gate opens, then moves the time on by its length: a server exchange then waits for
// what the test awaits and times out in simulated time only.
class GatedClock : public Clock {
public:
    explicit GatedClock( AbsoluteTime start = AbsoluteTime( 1.7e9 ) ) : m_now( start ) {}

    AbsoluteTime Now() const override {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return m_now;
    }

    MonotonicTime NowMonotonic() const override {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return MonotonicTime( m_now.Seconds() );
    }

    void SleepFor( TimeDifference d ) const override {
        std::function<bool()> gate;
        {
            std::lock_guard<std::mutex> const hold( m_mutex );
            gate = m_gate;
        }
        if ( gate ) {
            auto const limit = std::chrono::steady_clock::now() + std::chrono::seconds( 20 );
            while ( !gate() && std::chrono::steady_clock::now() < limit ) {
                std::this_thread::sleep_for( std::chrono::milliseconds( 2 ) );
            }
        }
        Advance( d );
    }

    void Advance( TimeDifference d ) const {
        std::lock_guard<std::mutex> const hold( m_mutex );
        if ( d.Seconds() > 0 ) {
            m_now += d;
        }
    }

    // Null for no gate.
    void SetGate( std::function<bool()> gate ) {
        std::lock_guard<std::mutex> const hold( m_mutex );
        m_gate = std::move( gate );
    }

private:
    mutable std::mutex m_mutex;
    mutable AbsoluteTime m_now;
    std::function<bool()> m_gate;
};

inline void InitializeOnce() {
    static bool const done = [] {
        InitializeCryptosystemNoFIPS();
        // The pumps wake their blocked threads with this signal, which would end the process.
        Posix::InstallEmptySignalAction( SIGUSR1 );
        return true;
    }();
    (void)done;
}

inline std::shared_ptr<PublicKey> MakeServerKey() {
    Owned<KeyBuilder*, DisposeByDeleting> builder(
        KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::SECP521R1 );
    OwnedPrivateKey const key = builder->Generate();
    return std::shared_ptr<PublicKey>( key->NewPublicKey() );
}

inline std::string ReadFile( std::string const& path ) {
    std::ifstream in( path, std::ios::binary );
    return std::string( std::istreambuf_iterator<char>( in ), std::istreambuf_iterator<char>() );
}

inline void WriteFile( std::string const& path, std::string const& text ) {
    std::ofstream out( path, std::ios::binary | std::ios::trunc );
    out << text;
}

// Bytes that do not repeat within a chunk, so every chunk has its own ID.
inline std::string Pattern( std::size_t size, unsigned seed ) {
    std::string text( size, '\0' );
    std::uint64_t state = 0x9E3779B97F4A7C15ull ^ seed;
    for ( std::size_t i = 0; i < size; ++i ) {
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        text[i] = static_cast<char>( state >> 56 );
    }
    return text;
}

// An event as the download thread hands it to the poll.
inline WorkEvent PollEvent( Clock const& clock, bool flushing = false ) {
    return WorkEvent{ ScheduledItem( {}, clock.NowMonotonic(), 0 ), clock, clock.Now(),
                      clock.NowMonotonic(), 0, flushing };
}

// Runs the ready items of a schedule on this thread; the number run.
inline std::size_t RunReady( MainWorkSchedule& schedule ) {
    std::size_t count = 0;
    std::vector<ScheduledItem> pending;
    while ( schedule.IsReady() ) {
        WorkEvent const event = schedule.WaitForWork( pending );
        WorkReply const reply = event.item.GetWork()( event );
        pending = reply.items;
        ++count;
    }
    for ( ScheduledItem const& item : pending ) {
        schedule.Push( item );
    }
    return count;
}

class Chain;

// The process has one child process model; the agents of every chain share it.
inline ChildProcessModel& SharedChildren() {
    return SharedChildProcessModel();
}

// A node without peers: every send to a peer fails; string reports are dropped.
class PeerlessOutput : public DownloadNodeOutput {
public:
    bool HasCurrentPeer( bool ) override { return false; }

    void SendControlToPeerOnly( RequestChunksMessage const&, bool& failed, bool ) override {
        failed = true;
    }

    void SendControlToPeerOnly( ProvideChunkMessage const&, bool& failed, bool ) override {
        failed = true;
    }

    unsigned StringReportTTL() override { return 7; }

    void ProcessStringReport( StringHashMessage const& ) override {}
};

// One agent: its folder, configuration, files-wanted registry, node schedule and manager.
struct Agent {
    Agent( Chain& chain,
           std::size_t index,
           Clock& clock,
           SocketAddress const& server,
           ChildProcessModel& children );

    std::string Folder() const { return temp.GetPath().string(); }

    std::string DownloadFolder() const { return Folder() + "/Downloads"; }

    ScopedTempDir temp;
    Posix::ThreadModel threadModel;
    Clock& clock;
    Posix::Network network{ threadModel, clock };
    StopEvent stop;
    NetworkConfig config;
    ConnectionFactory connections{ network, clock, threadModel, stop };
    StreamFileBufferCache cache{ clock };
    ActionEvaluationInterface evaluation;
    MainWorkSchedule nodeSchedule{ clock, threadModel };
    std::unique_ptr<DownloadNodeOutput> output;
    std::unique_ptr<DownloadManager> manager;
};

// What one agent sent to a neighbour.
struct Sent {
    std::size_t from;
    std::size_t to;
    bool provision;
    unsigned ttl;
    unsigned initttl;
    bool reverse;
    std::vector<DownloadChunkID> chunks;
};

// Agents in a row: the forward peer of agent i is i + 1, its backward peer i - 1. A send queues
// the receiving work item on the neighbour's node schedule, as the topology and the message
// wiring do between processes.
class Chain {
public:
    // A binary whose own tests make child-process models of their own passes its current one.
    explicit Chain( std::size_t count,
                    Clock& clock,
                    SocketAddress const& server = SocketAddress(),
                    ChildProcessModel& children = SharedChildren() ) {
        InitializeOnce();
        for ( std::size_t i = 0; i < count; ++i ) {
            m_agents.push_back( std::make_unique<Agent>( *this, i, clock, server, children ) );
        }
    }

    Agent& operator[]( std::size_t i ) { return *m_agents.at( i ); }

    std::size_t size() const { return m_agents.size(); }

    // Runs every node schedule until none has ready work; the number of items run.
    std::size_t Drain() {
        std::size_t total = 0;
        for ( ;; ) {
            std::size_t round = 0;
            for ( auto& agent : m_agents ) {
                round += RunReady( agent->nodeSchedule );
            }
            total += round;
            if ( round == 0 ) {
                return total;
            }
        }
    }

    void Poll( std::size_t i ) {
        Agent& agent = *m_agents.at( i );
        agent.manager->DownloadPoll( PollEvent( agent.clock ) );
    }

    // A link that is cut makes both sides see no peer there.
    void Cut( std::size_t i, bool backward ) { m_cut.insert( { i, backward } ); }

    std::vector<Sent> SentMessages() {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return m_sent;
    }

    void ClearSent() {
        std::lock_guard<std::mutex> const hold( m_mutex );
        m_sent.clear();
    }

    // The neighbour of i in a direction, or nothing.
    std::optional<std::size_t> Peer( std::size_t i, bool backward ) const {
        if ( m_cut.count( { i, backward } ) != 0 ) {
            return std::nullopt;
        }
        if ( backward ) {
            return i == 0 ? std::nullopt : std::optional<std::size_t>( i - 1 );
        }
        return i + 1 >= m_agents.size() ? std::nullopt : std::optional<std::size_t>( i + 1 );
    }

    template <typename M>
    void Deliver( std::size_t from, M const& message, bool& failed, bool backward ) {
        std::optional<std::size_t> const to = Peer( from, backward );
        failed = !to;
        if ( !to ) {
            return;
        }
        Agent& target = *m_agents.at( *to );
        Sent sent{ from, *to, false, message.ttl, 0, message.reverse, {} };
        if constexpr ( std::is_same_v<M, RequestChunksMessage> ) {
            sent.initttl = message.initttl;
            sent.chunks = message.chunks;
            target.nodeSchedule.Push(
                [&target, message]( WorkEvent const& event ) {
                    ProcessRequestChunksMessage( *target.output, event.flushing, message,
                                                 *target.manager, target.nodeSchedule );
                    return WorkReply();
                },
                -1 );
        } else {
            sent.provision = true;
            sent.initttl = message.initialTTL;
            sent.chunks = { message.chunkID };
            target.nodeSchedule.Push(
                [&target, message]( WorkEvent const& event ) {
                    ProcessProvideChunkMessage( *target.output, event.flushing, message,
                                                *target.manager );
                    return WorkReply();
                },
                -1 );
        }
        std::lock_guard<std::mutex> const hold( m_mutex );
        m_sent.push_back( sent );
    }

private:
    std::vector<std::unique_ptr<Agent>> m_agents;
    std::set<std::pair<std::size_t, bool>> m_cut;
    std::mutex m_mutex;
    std::vector<Sent> m_sent;
};

class ChainOutput : public DownloadNodeOutput {
public:
    ChainOutput( Chain& chain, std::size_t index ) : m_chain( chain ), m_index( index ) {}

    bool HasCurrentPeer( bool backward ) override {
        return m_chain.Peer( m_index, backward ).has_value();
    }

    void SendControlToPeerOnly( RequestChunksMessage const& message,
                                bool& failed,
                                bool backward ) override {
        m_chain.Deliver( m_index, message, failed, backward );
    }

    void SendControlToPeerOnly( ProvideChunkMessage const& message,
                                bool& failed,
                                bool backward ) override {
        m_chain.Deliver( m_index, message, failed, backward );
    }

private:
    Chain& m_chain;
    std::size_t m_index;
};

inline Agent::Agent( Chain& chain,
                     std::size_t index,
                     Clock& clock,
                     SocketAddress const& server,
                     ChildProcessModel& children )
    : clock( clock ),
      config( clock, network, threadModel, Folder() + "/Downloads", server ),
      evaluation( children, threadModel, cache, Folder() + "/Downloads", false, nullptr ),
      output( std::make_unique<ChainOutput>( chain, index ) ) {
    static std::shared_ptr<PublicKey> const key = MakeServerKey();
    config.SetServerAddress( 0, ClientAddress( server, server ) );
    manager = std::make_unique<DownloadManager>(
        threadModel, clock, cache, DownloadFolder(), nodeSchedule, *output, stop, config,
        unsigned( 7 + index ), evaluation, connections, key.get() );
    manager->SetSpaceQueryForTesting( []( std::string const& ) { return 1ull << 40; } );
}

// A file made available in a collection of its own, as the server holds its packages.
class ChunkSource {
public:
    ChunkSource( Clock& clock, std::string const& folder )
        : m_clock( clock ),
          m_folder( folder ),
          m_cache( clock ),
          m_collection( GetChunkCollectionHashName(),
                        Owned<AuthenticationCreator*>( KorvelCryptosystem()->NewHashCreator(
                            GetChunkCollectionHashAlgorithm() ) ),
                        m_clock, m_random, m_cache, folder, {} ) {}

    DownloadIdentifier Add( std::string const& file ) {
        boost::filesystem::create_directories( m_folder );
        AbsoluteTime const far( 4e9 );
        return m_collection.MakeFileAvailable( file, Interval<AbsoluteTime>{ far, far } );
    }

    // Bytes answered for an ID that no download holds, as the server answers a URL's mapping
    // chunk from its URL map.
    void AddLooseChunk( DownloadChunkID const& id, Bytes const& bytes ) { m_loose[id] = bytes; }

    // The chunk's bytes, empty when not held.
    Bytes Chunk( DownloadChunkID const& id ) {
        Bytes buffer;
        ChunkInto( id, buffer );
        return buffer;
    }

    // The same into data, whose room is kept from call to call: a server answering chunk after
    // chunk then allocates nothing per chunk.
    void ChunkInto( DownloadChunkID const& id, Bytes& data ) {
        auto const loose = m_loose.find( id );
        if ( loose != m_loose.end() ) {
            data.assign( loose->second.begin(), loose->second.end() );
            return;
        }
        if ( m_buffer.empty() ) {
            m_buffer.resize( DownloadManager::CHUNK_BUFFER_SIZE );
        }
        std::size_t const n =
            m_collection
                .ProvideChunk(
                    Range<std::uint8_t*>( m_buffer.data(), m_buffer.data() + m_buffer.size() ), id,
                    DownloadChunkRequestHistory() )
                .Fore()
                .size();
        data.assign( m_buffer.begin(), m_buffer.begin() + std::ptrdiff_t( n ) );
    }

private:
    Clock& m_clock;
    std::string m_folder;
    Pseudorandomizer m_random;
    StreamFileBufferCache m_cache;
    DownloadChunkCollection m_collection;
    std::map<DownloadChunkID, Bytes> m_loose;
    Bytes m_buffer;
};

// A server on 127.0.0.1 that reads one chunk request per connection and answers it as its mode
// says: the chunks it holds then the back-off reply, the back-off reply alone, or nothing.
class ChunkServer {
public:
    enum class Mode { Answer, BackOffOnly, Silent };

    ChunkServer( ChunkSource& source, Mode mode, unsigned backoffSeconds = 17 )
        : m_source( source ), m_mode( mode ), m_backoff( backoffSeconds ) {
        m_listener = ::socket( AF_INET, SOCK_STREAM, 0 );
        sockaddr_in address{};
        address.sin_family = AF_INET;
        ::inet_pton( AF_INET, "127.0.0.1", &address.sin_addr );
        if ( ::bind( m_listener, reinterpret_cast<sockaddr*>( &address ), sizeof address ) != 0 ||
             ::listen( m_listener, 8 ) != 0 ) {
            throw std::runtime_error( "chunk server double cannot listen" );
        }
        socklen_t size = sizeof address;
        ::getsockname( m_listener, reinterpret_cast<sockaddr*>( &address ), &size );
        m_address = Posix::MakeSocketAddress( address );
        m_thread = std::thread( [this] { Serve(); } );
    }

    ~ChunkServer() {
        m_serving = false;
        m_thread.join();
        ::close( m_listener );
    }

    ChunkServer( ChunkServer const& ) = delete;
    ChunkServer& operator=( ChunkServer const& ) = delete;

    SocketAddress const& Address() const { return m_address; }

    std::vector<RequestChunksMessage> Requests() {
        std::lock_guard<std::mutex> const hold( m_mutex );
        return m_requests;
    }

    std::size_t Connections() const { return m_connections; }

    static Bytes Datagram( ProvideChunkMessage const& message ) {
        return MakeDatagram( MessageLabel( SimpleMessageLabel( 1, NameOf<ProvideChunkMessage>(),
                                                               IntendedForClientControl() ) ),
                             message );
    }

private:
    void Serve() {
        while ( m_serving ) {
            pollfd descriptor{ m_listener, POLLIN, 0 };
            if ( ::poll( &descriptor, 1, 20 ) <= 0 ) {
                continue;
            }
            int const connection = ::accept( m_listener, nullptr, nullptr );
            if ( connection < 0 ) {
                continue;
            }
            ++m_connections;
            Answer( connection );
            ::close( connection );
        }
    }

    void Answer( int connection ) {
        std::optional<Bytes> const datagram = ReadDatagram( connection );
        if ( !datagram ) {
            return;
        }
        SplitRange<std::uint8_t const*> in( AllAsArray( *datagram ) );
        MessageLabel label;
        in = in >> label;
        RequestChunksMessage request;
        FieldOperator<HypothesisProtocol_1, RequestChunksMessage>::Read( in, HypothesisProtocol_1(),
                                                                         request );
        {
            std::lock_guard<std::mutex> const hold( m_mutex );
            m_requests.push_back( request );
        }
        if ( m_mode == Mode::Answer ) {
            // One message and one frame reused for every chunk, as a server's send loop would.
            ProvideChunkMessage provision( DownloadChunkID(), {}, 5, 5, false );
            for ( DownloadChunkID const& id : request.chunks ) {
                m_source.ChunkInto( id, provision.data );
                if ( !provision.data.empty() ) {
                    provision.chunkID = id;
                    SendFramed( connection, provision );
                }
            }
        }
        if ( m_mode != Mode::Silent ) {
            Send( connection,
                  Datagram( ProvideChunkMessage( DownloadChunkID(), {}, m_backoff, 0, false ) ) );
        }
        // Until the agent hangs up, or the double goes.
        std::uint8_t buffer[4096];
        while ( m_serving ) {
            pollfd descriptor{ connection, POLLIN, 0 };
            if ( ::poll( &descriptor, 1, 20 ) > 0 &&
                 ::recv( connection, buffer, sizeof buffer, 0 ) <= 0 ) {
                return;
            }
        }
    }

    // The datagram written straight behind its two length octets in the reused frame.
    void SendFramed( int connection, ProvideChunkMessage const& message ) {
        m_frame.resize( 2 + MAX_DATAGRAM_ON_STREAM_SIZE );
        SplitRange<std::uint8_t*> out( Range<std::uint8_t*>( m_frame.data() + 2,
                                                              m_frame.data() + m_frame.size() ) );
        out = out << MessageLabel( SimpleMessageLabel( 1, NameOf<ProvideChunkMessage>(),
                                                       IntendedForClientControl() ) );
        out = FieldOperator<HypothesisProtocol_1, ProvideChunkMessage>::Write(
            out, HypothesisProtocol_1(), message );
        std::size_t const size = out.Fore().size();
        m_frame[0] = std::uint8_t( size >> 8 );
        m_frame[1] = std::uint8_t( size );
        SendAll( connection, m_frame.data(), 2 + size );
    }

    static void SendAll( int connection, std::uint8_t const* data, std::size_t size ) {
        std::size_t sent = 0;
        while ( sent < size ) {
            ssize_t const n = ::send( connection, data + sent, size - sent, MSG_NOSIGNAL );
            if ( n <= 0 ) {
                return;
            }
            sent += static_cast<std::size_t>( n );
        }
    }

    static void Send( int connection, Bytes const& datagram ) {
        Bytes framed{ std::uint8_t( datagram.size() >> 8 ), std::uint8_t( datagram.size() ) };
        framed.insert( framed.end(), datagram.begin(), datagram.end() );
        SendAll( connection, framed.data(), framed.size() );
    }

    static bool ReadExactly( int connection, std::uint8_t* to, std::size_t count ) {
        std::size_t done = 0;
        while ( done < count ) {
            ssize_t const n = ::recv( connection, to + done, count - done, 0 );
            if ( n <= 0 ) {
                return false;
            }
            done += static_cast<std::size_t>( n );
        }
        return true;
    }

    static std::optional<Bytes> ReadDatagram( int connection ) {
        std::uint8_t length[2];
        if ( !ReadExactly( connection, length, 2 ) ) {
            return std::nullopt;
        }
        Bytes datagram( ( length[0] << 8 ) | length[1] );
        if ( !ReadExactly( connection, datagram.data(), datagram.size() ) ) {
            return std::nullopt;
        }
        return datagram;
    }

    ChunkSource& m_source;
    Mode m_mode;
    unsigned m_backoff;
    int m_listener = -1;
    SocketAddress m_address;
    std::atomic<bool> m_serving{ true };
    std::atomic<std::size_t> m_connections{ 0 };
    std::mutex m_mutex;
    std::vector<RequestChunksMessage> m_requests;
    Bytes m_frame;
    std::thread m_thread;
};

// A loopback port with nobody listening.
inline SocketAddress ClosedPort() {
    int const s = ::socket( AF_INET, SOCK_STREAM, 0 );
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton( AF_INET, "127.0.0.1", &address.sin_addr );
    ::bind( s, reinterpret_cast<sockaddr*>( &address ), sizeof address );
    socklen_t size = sizeof address;
    ::getsockname( s, reinterpret_cast<sockaddr*>( &address ), &size );
    ::close( s );
    return Posix::MakeSocketAddress( address );
}

}  // namespace DownloadTesting
