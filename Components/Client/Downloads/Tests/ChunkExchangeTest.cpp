// ChunkExchangeTest.cpp - chunks between managers along a chain, and between a leader and a
// chunk server on a loopback port.

#include <algorithm>

#include <boost/filesystem/operations.hpp>

#include <gtest/gtest.h>

#include "Client/Downloads/DownloadManager.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/ReceivedMessageSchedule.h"
#include "Topology/ControlSending.h"
#include "Client/Downloads/Tests/DownloadManagerTestSupport.h"
#include "TestSupport/CapturedLog.h"
#include "TestSupport/Eventually.h"

using namespace DownloadTesting;
namespace fs = boost::filesystem;

namespace {

// A chunk ID of 64 equal bytes.
DownloadChunkID FilledID( std::uint8_t value ) {
    std::vector<std::uint8_t> const bytes( 64, value );
    return DownloadChunkID( AllAsArray( bytes ) );
}

class ChunkExchangeTest : public ::testing::Test {
protected:
    // A file of the size held by agent i of the chain; its identifier.
    static DownloadIdentifier Hold( Agent& agent, std::size_t size, unsigned seed ) {
        std::string const file = agent.Folder() + "/held" + std::to_string( seed );
        WriteFile( file, Pattern( size, seed ) );
        AbsoluteTime const far( 4e9 );
        return agent.manager->CollectionForTesting().MakeFileAvailable(
            file, Interval<AbsoluteTime>{ far, far } );
    }

    static void Want( Agent& agent, DownloadIdentifier const& id, std::string const& path ) {
        agent.evaluation.SetFileWanted( id, path );
        agent.manager->SetFilesWanted( agent.evaluation.GetFilesWanted(), agent.clock.Now(),
                                       agent.clock.NowMonotonic() );
    }

    // Polls agent i and runs the chain's work until the path exists; false after many rounds.
    static bool FetchInto( Chain& chain, GatedClock& clock, std::size_t i, std::string const& path ) {
        for ( int round = 0; round < 400; ++round ) {
            chain.Poll( i );
            chain.Drain();
            if ( fs::exists( path ) ) {
                return true;
            }
            clock.Advance( TimeDifference( 2 ) );
        }
        return false;
    }

    static void Request( Agent& agent, RequestChunksMessage const& request ) {
        ProcessRequestChunksMessage( *agent.output, false, request, *agent.manager,
                                     agent.nodeSchedule );
    }

    static std::vector<Sent> Between( Chain& chain, std::size_t from, std::size_t to,
                                      bool provision ) {
        std::vector<Sent> result;
        for ( Sent const& sent : chain.SentMessages() ) {
            if ( sent.from == from && sent.to == to && sent.provision == provision ) {
                result.push_back( sent );
            }
        }
        return result;
    }

    bool const initialized = ( InitializeOnce(), true );
    CapturedLog log;
    GatedClock clock;
};

TEST_F( ChunkExchangeTest, AFileTravelsAlongTheChainAndRelaysLoseTTL ) {
    Chain chain( 3, clock );
    std::string const text = Pattern( 300000, 21 );
    std::string const source = chain[2].Folder() + "/source";
    WriteFile( source, text );
    AbsoluteTime const far( 4e9 );
    DownloadIdentifier const id = chain[2].manager->CollectionForTesting().MakeFileAvailable(
        source, Interval<AbsoluteTime>{ far, far } );
    std::string const target = chain[0].Folder() + "/fetched";
    Want( chain[0], id, target );

    ASSERT_TRUE( FetchInto( chain, clock, 0, target ) );
    EXPECT_EQ( text, ReadFile( target ) );

    unsigned const ttl = chain[0].config.chunkMessageInitialTTL.Get();
    std::vector<Sent> const asked = Between( chain, 0, 1, false );
    std::vector<Sent> const relayed = Between( chain, 1, 2, false );
    std::vector<Sent> const answered = Between( chain, 2, 1, true );
    std::vector<Sent> const passedOn = Between( chain, 1, 0, true );
    ASSERT_FALSE( asked.empty() );
    ASSERT_FALSE( relayed.empty() );
    ASSERT_FALSE( passedOn.empty() );
    for ( Sent const& sent : asked ) {
        EXPECT_EQ( ttl, sent.ttl );
    }
    // A relayed request and a passed-on provision each lose one hop.
    for ( Sent const& sent : relayed ) {
        EXPECT_EQ( ttl - 1, sent.ttl );
        EXPECT_EQ( ttl, sent.initttl );
    }
    for ( Sent const& sent : answered ) {
        EXPECT_EQ( ttl, sent.ttl );
        EXPECT_TRUE( sent.reverse );
    }
    for ( Sent const& sent : passedOn ) {
        EXPECT_EQ( ttl - 1, sent.ttl );
    }
}

TEST_F( ChunkExchangeTest, ChunksPassingThroughAreKeptInTheAgentsCacheFiles ) {
    Chain chain( 3, clock );
    DownloadIdentifier const id = Hold( chain[2], 300000, 24 );
    std::string const target = chain[0].Folder() + "/fetched";
    Want( chain[0], id, target );
    ASSERT_TRUE( FetchInto( chain, clock, 0, target ) );

    // The relaying agent wants nothing itself: what it keeps, it keeps in its cache files, which
    // the configuration places in the cache folder that the manager creates.
    Agent& middle = chain[1];
    std::uint64_t kept = 0;
    for ( auto const& cache : middle.manager->CollectionForTesting().Caches() ) {
        EXPECT_TRUE( fs::equivalent( fs::path( cache->Path() ).parent_path(),
                                     middle.manager->CacheFolder() ) );
        EXPECT_TRUE( fs::exists( cache->Path() ) );
        kept += cache->Size();
    }
    EXPECT_GT( kept, 0u );
}

TEST_F( ChunkExchangeTest, RequestsAreAnsweredOncePerQueuedProvisionAndBounded ) {
    Chain chain( 2, clock );
    Agent& holder = chain[1];
    // More chunks than one request may have answered.
    Hold( holder, 200 * DownloadManager::CHUNK_BUFFER_SIZE, 22 );
    std::vector<DownloadChunkID> held;
    for ( auto const& [chunkID, state] : holder.manager->CollectionForTesting().ChunkTableForTesting() ) {
        if ( held.empty() || !( held.back() == chunkID ) ) {
            held.push_back( chunkID );
        }
    }
    ASSERT_GT( held.size(), DownloadManager::MAX_PROVISIONS_PER_REQUEST );

    // Two requests for the same chunk while the first provision is still queued: one answer.
    Request( holder, RequestChunksMessage( { held[0] }, 5, 5, false ) );
    Request( holder, RequestChunksMessage( { held[0] }, 5, 5, false ) );
    chain.Drain();
    EXPECT_EQ( 1u, Between( chain, 1, 0, true ).size() );
    // Once it went, the chunk is answered again.
    Request( holder, RequestChunksMessage( { held[0] }, 5, 5, false ) );
    chain.Drain();
    EXPECT_EQ( 2u, Between( chain, 1, 0, true ).size() );

    // A request naming a thousand chunks queues no more than the cap.
    chain.ClearSent();
    std::vector<DownloadChunkID> many;
    while ( many.size() < 1000 ) {
        many.insert( many.end(), held.begin(), held.end() );
    }
    many.resize( 1000 );
    Request( holder, RequestChunksMessage( many, 5, 5, false ) );
    EXPECT_LE( holder.nodeSchedule.Size(), DownloadManager::MAX_PROVISIONS_PER_REQUEST + 1 );
    chain.Drain();
    EXPECT_EQ( DownloadManager::MAX_PROVISIONS_PER_REQUEST, Between( chain, 1, 0, true ).size() );
}

TEST_F( ChunkExchangeTest, ProvisionsNobodyAskedForGetTheExtraHops ) {
    Chain chain( 3, clock );
    DownloadIdentifier const id = Hold( chain[2], 1000, 23 );
    std::string const file = chain[2].Folder() + "/held23";
    // The middle agent wants the chunk itself, but no peer asked for it through it.
    Want( chain[1], id, chain[1].Folder() + "/wanted" );
    chain.Poll( 1 );
    chain.ClearSent();
    std::string const bytes = ReadFile( file );
    std::vector<std::uint8_t> const data( bytes.begin(), bytes.end() );
    ASSERT_EQ( 10u, chain[1].config.chunkMessageExtraHops.Get() );

    struct {
        unsigned ttl;
        std::size_t sends;
        unsigned leaving;
    } const cases[] = {
        { 50, 1, 9 },
        // Taken in, and no further.
        { 0, 0, 0 },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.ttl );
        chain.ClearSent();
        ProcessProvideChunkMessage( *chain[1].output, false,
                                    ProvideChunkMessage( id.RootChunkID(), data, 300, c.ttl, true ),
                                    *chain[1].manager );
        std::vector<Sent> const sent = Between( chain, 1, 0, true );
        ASSERT_EQ( c.sends, sent.size() );
        if ( c.sends != 0 ) {
            EXPECT_EQ( c.leaving, sent[0].ttl );
        }
    }
    EXPECT_TRUE( chain[1].manager->CollectionForTesting().StatusOfCompleteDownloads().size() == 1 );
}

TEST_F( ChunkExchangeTest, BlockedDirectionsAndLeaders ) {
    DownloadChunkID const a = FilledID( 1 );
    DownloadChunkID const b = FilledID( 2 );
    struct {
        char const* name;
        bool leader;
        bool blockBackward;
        bool blockForward;
        bool reverse;
        // Where the request went: -1 backward, +1 forward, 0 nowhere.
        int went;
        bool toServer;
        char const* line;
    } const cases[] = {
        { "leader, backward blocked", true, true, false, true, 0, true,
          "Can't send chunk request backwards, so get chunks from server, chunkcnt=2" },
        // A non-leader sends backward without the guards.
        { "non-leader, backward blocked", false, true, false, true, -1, false, nullptr },
        { "forward blocked turns back", false, false, true, false, -1, false, nullptr },
        { "leader, both blocked", true, true, true, false, 0, true,
          "Can't send chunk request to either peer, and we are a leader, so get chunks from "
          "server, chunkcnt=2" },
        { "non-leader, both blocked", false, true, true, false, 0, false, nullptr },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        Chain chain( 3, clock );
        Agent& middle = chain[1];
        middle.manager->Flags().SetLeader( c.leader );
        middle.manager->Flags().SetBackward( c.blockBackward );
        middle.manager->Flags().SetForward( c.blockForward );
        log.Clear();
        SendRequestChunksMessage( *middle.output, false, RequestChunksMessage( { a, b }, 7, 5, c.reverse ),
                                  *middle.manager );
        std::vector<Sent> const back = Between( chain, 1, 0, false );
        std::vector<Sent> const front = Between( chain, 1, 2, false );
        EXPECT_EQ( c.went == -1 ? 1u : 0u, back.size() );
        EXPECT_EQ( c.went == 1 ? 1u : 0u, front.size() );
        for ( Sent const& sent : back ) {
            // Same TTLs, now travelling in reverse.
            EXPECT_EQ( 5u, sent.ttl );
            EXPECT_EQ( 7u, sent.initttl );
            EXPECT_TRUE( sent.reverse );
        }
        std::set<DownloadChunkID> const expected =
            c.toServer ? std::set<DownloadChunkID>{ a, b } : std::set<DownloadChunkID>{};
        EXPECT_EQ( expected, middle.manager->ServerChunksForTesting() );
        if ( c.line != nullptr ) {
            EXPECT_TRUE( log.Contains( c.line ) );
        }
    }
}

TEST_F( ChunkExchangeTest, ALeaderTurnsForwardRequestsBackAndSendsReverseOnesToTheServer ) {
    DownloadChunkID const unheld = FilledID( 3 );
    for ( bool const reverse : { false, true } ) {
        SCOPED_TRACE( reverse );
        Chain chain( 3, clock );
        Agent& leader = chain[1];
        leader.manager->Flags().SetLeader( true );
        // A TTL of 0: nothing passed on, but a leader still turns back or keeps for the server.
        Request( leader, RequestChunksMessage( { unheld }, 0, 0, reverse ) );
        chain.Drain();
        if ( reverse ) {
            EXPECT_EQ( std::set<DownloadChunkID>{ unheld }, leader.manager->ServerChunksForTesting() );
            EXPECT_TRUE( chain.SentMessages().empty() );
        } else {
            std::vector<Sent> const back = Between( chain, 1, 0, false );
            ASSERT_EQ( 1u, back.size() );
            EXPECT_TRUE( back[0].reverse );
            EXPECT_EQ( std::vector<DownloadChunkID>{ unheld }, back[0].chunks );
        }
    }
}

TEST_F( ChunkExchangeTest, AFloodOfRequestsForTheServerIsBounded ) {
    Chain chain( 2, clock );
    Agent& leader = chain[1];
    leader.manager->Flags().SetLeader( true );
    std::size_t const flood = DownloadManager::MAX_SERVER_CHUNKS + 500;
    std::vector<DownloadChunkID> unheld;
    for ( std::size_t i = 0; i < flood; ++i ) {
        std::vector<std::uint8_t> bytes( 64, 0 );
        bytes[0] = std::uint8_t( i >> 16 );
        bytes[1] = std::uint8_t( i >> 8 );
        bytes[2] = std::uint8_t( i );
        unheld.push_back( DownloadChunkID( AllAsArray( bytes ) ) );
    }
    // Spread over many requests, as peers would send them; one chunk is named twice.
    for ( std::size_t at = 0; at < flood; at += 100 ) {
        std::vector<DownloadChunkID> const part( unheld.begin() + std::ptrdiff_t( at ),
                                                 unheld.begin() + std::ptrdiff_t( at + 100 ) );
        Request( leader, RequestChunksMessage( part, 0, 0, true ) );
    }
    Request( leader, RequestChunksMessage( { unheld[0] }, 0, 0, true ) );
    chain.Drain();
    std::set<DownloadChunkID> const kept = leader.manager->ServerChunksForTesting();
    EXPECT_EQ( DownloadManager::MAX_SERVER_CHUNKS, kept.size() );
    EXPECT_EQ( 500u, leader.manager->DroppedServerChunks() );
    EXPECT_TRUE( log.Contains( "Too many chunks to ask the server for; dropped 1 " ) );
    EXPECT_EQ( 1u, kept.count( unheld[0] ) );
}

// Doors that take nothing: the run's other roads are not under test here.
class NoDoors : public ControlMessageDoor, public ReportMessageDoor {
public:
    void DoSendControl( Range<std::uint8_t const*>, bool, bool* dropped, bool ) override {
        if ( dropped != nullptr ) {
            *dropped = true;
        }
    }

    void DoSendNewReport( Range<std::uint8_t const*> ) override {}
};

TEST_F( ChunkExchangeTest, TheRunsReceiversHandChunkMessagesToTheManager ) {
    Chain chain( 2, clock );
    Agent& holder = chain[1];
    DownloadIdentifier const id = Hold( holder, 1000, 24 );
    NoDoors doors;
    ValueSystem values;
    NodeMessageServices services;
    ReceivedMessageSchedule received( holder.nodeSchedule, holder.config, values, doors, doors,
                                      services, nullptr );
    received.SetDownloadManager( holder.manager.get() );
    RecordingEndpoint endpoint;
    received.ScheduleRequestChunksMessage( RequestChunksMessage( { id.RootChunkID() }, 9, 9, false ),
                                           endpoint, nullptr );
    chain.Drain();
    std::vector<Sent> const answers = Between( chain, 1, 0, true );
    ASSERT_EQ( 1u, answers.size() );
    EXPECT_EQ( std::vector<DownloadChunkID>{ id.RootChunkID() }, answers[0].chunks );

    // A provision from a peer is taken in by the manager.
    Want( chain[0], id, chain[0].Folder() + "/fetched" );
    chain.Poll( 0 );
    ReceivedMessageSchedule receivedBehind( chain[0].nodeSchedule, chain[0].config, values, doors,
                                            doors, services, nullptr );
    receivedBehind.SetDownloadManager( chain[0].manager.get() );
    std::string const bytes = ReadFile( holder.Folder() + "/held24" );
    receivedBehind.ScheduleProvideChunkMessage(
        ProvideChunkMessage( id.RootChunkID(), std::vector<std::uint8_t>( bytes.begin(), bytes.end() ),
                             9, 9, true ),
        endpoint, nullptr );
    chain.Drain();
    EXPECT_EQ( 1u, chain[0].manager->CollectionForTesting().StatusOfCompleteDownloads().size() );
}

// ---- The server ----

class ServerExchangeTest : public ChunkExchangeTest {
protected:
    ScopedTempDir serverFolder;
    ChunkSource source{ clock, serverFolder.GetPath().string() + "/packages" };
};

TEST_F( ServerExchangeTest, ALoneLeaderFetchesAPackageFromTheServer ) {
    std::string const text = Pattern( 400000, 31 );
    std::string const file = serverFolder.GetPath().string() + "/package";
    WriteFile( file, text );
    DownloadIdentifier const id = source.Add( file );
    ChunkServer server( source, ChunkServer::Mode::Answer, 17 );
    Chain chain( 1, clock, server.Address() );
    DownloadManager& manager = *chain[0].manager;
    manager.Flags().SetLeader( true );
    clock.SetGate( [&] { return manager.ServerStoppedForTesting(); } );
    std::string const target = chain[0].Folder() + "/fetched";
    Want( chain[0], id, target );

    // The first poll finds no peer for its request and keeps the chunks for the server.
    chain.Poll( 0 );
    EXPECT_EQ( 0u, server.Connections() );
    chain.Drain();
    EXPECT_TRUE( log.Contains( "Can't send chunk request to either peer, and we are a leader, so "
                               "get chunks from server, chunkcnt=1" ) );
    // The next asks the server, which answers and backs off.
    chain.Poll( 0 );
    ASSERT_EQ( 1u, server.Requests().size() );
    EXPECT_EQ( std::vector<DownloadChunkID>{ id.RootChunkID() }, server.Requests()[0].chunks );
    EXPECT_EQ( 17u, manager.GetBackoffSeconds() );
    EXPECT_FALSE( log.Contains( "SRCTS:" ) );

    ASSERT_TRUE( FetchInto( chain, clock, 0, target ) );
    EXPECT_EQ( text, ReadFile( target ) );
    for ( RequestChunksMessage const& request : server.Requests() ) {
        EXPECT_EQ( 1u, request.ttl );
        EXPECT_EQ( 1u, request.initttl );
        EXPECT_FALSE( request.reverse );
    }
    // A poll starts afresh: the back-off is forgotten.
    chain.Poll( 0 );
    EXPECT_NE( 17u, manager.GetBackoffSeconds() );
}

// The same on the download thread and the system clock, the node schedule run by this thread.
TEST_F( ServerExchangeTest, TheDownloadThreadFetchesFromTheServer ) {
    std::string const text = Pattern( 1000, 33 );
    std::string const file = serverFolder.GetPath().string() + "/package";
    WriteFile( file, text );
    DownloadIdentifier const id = source.Add( file );
    ChunkServer server( source, ChunkServer::Mode::Answer, 3 );
    CStandardClock realClock;
    Chain chain( 1, realClock, server.Address() );
    Agent& agent = chain[0];
    agent.manager->Flags().SetLeader( true );
    std::string const target = agent.Folder() + "/fetched";
    agent.evaluation.SetFileWanted( id, target );
    agent.manager->Start();
    agent.manager->SetFilesWanted( agent.evaluation.GetFilesWanted(), realClock.Now(),
                                   realClock.NowMonotonic() );
    EXPECT_TRUE( Eventually(
        [&] {
            RunReady( agent.nodeSchedule );
            return fs::exists( target );
        },
        std::chrono::seconds( 60 ) ) );
    agent.manager->Stop();
    EXPECT_EQ( text, ReadFile( target ) );
    EXPECT_FALSE( server.Requests().empty() );
}

TEST_F( ServerExchangeTest, ANonLeaderNeverAsksTheServer ) {
    std::string const file = serverFolder.GetPath().string() + "/package";
    WriteFile( file, Pattern( 1000, 32 ) );
    DownloadIdentifier const id = source.Add( file );
    ChunkServer server( source, ChunkServer::Mode::Answer );
    Chain chain( 1, clock, server.Address() );
    Want( chain[0], id, chain[0].Folder() + "/fetched" );
    for ( int round = 0; round < 3; ++round ) {
        chain.Poll( 0 );
        chain.Drain();
    }
    EXPECT_EQ( 0u, server.Connections() );
    EXPECT_TRUE( chain[0].manager->ServerChunksForTesting().empty() );
}

TEST_F( ServerExchangeTest, ServerFaults ) {
    DownloadChunkID const chunk = FilledID( 4 );
    {
        // The back-off reply ends the wait after one sleep.
        ChunkServer server( source, ChunkServer::Mode::BackOffOnly, 42 );
        Chain chain( 1, clock, server.Address() );
        DownloadManager& manager = *chain[0].manager;
        clock.SetGate( [&] { return manager.ServerStoppedForTesting(); } );
        MonotonicTime const before = clock.NowMonotonic();
        manager.SendRequestChunksToServer( { chunk } );
        EXPECT_EQ( 1.0, ( clock.NowMonotonic() - before ).Seconds() );
        EXPECT_EQ( 42u, manager.GetBackoffSeconds() );
        clock.SetGate( nullptr );
    }
    {
        // Silence holds the exchange for 60 seconds of its clock.
        ChunkServer server( source, ChunkServer::Mode::Silent );
        Chain chain( 1, clock, server.Address() );
        MonotonicTime const before = clock.NowMonotonic();
        chain[0].manager->SendRequestChunksToServer( { chunk } );
        EXPECT_TRUE( log.Contains( "SRCTS: Download Timed Out(1)" ) );
        EXPECT_EQ( 61.0, ( clock.NowMonotonic() - before ).Seconds() );
        // The exchange may end before the double has read the request.
        EXPECT_TRUE( Eventually( [&] { return server.Requests().size() == 1; } ) );
    }
    {
        Chain chain( 1, clock, ClosedPort() );
        chain[0].manager->SendRequestChunksToServer( { chunk } );
        EXPECT_TRUE(
            log.Contains( "SRCTS: Failed to connect to server. Will try again later. " ) );
    }
}

}  // namespace
