// RequestFileChunksHandlerTest.cpp - the trusted host list merge; the chunk handler's settings,
// request lists and diagnostics; admission under exact connection limits; the queues and their
// job; chunk sending with pacing, limits and the back-off reply; URL answers.

#include "Server/FileChunks/RequestFileChunksHandler.h"

#include <sys/stat.h>

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Download/URLHashCreator.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/ProvidedURLChunk.h"
#include "Server/Tests/ChunkHandlerTestSupport.h"
#include "Server/Tests/FileServiceTestSupport.h"
#include "TestSupport/Eventually.h"
#include "TestSupport/CapturedLog.h"
#include "Topology/NetworkTunables.h"

using namespace ChunkServiceTesting;

namespace {

constexpr unsigned TOTALS = std::numeric_limits<unsigned>::max();

// Throttle 1 holds 10.1.2.0/24, where NewAgent's agents are, with its own connection limit.
std::string AgentThrottle( unsigned connectionLimit ) {
    return "BeginThrottle\nConnectionLimit " + std::to_string( connectionLimit ) +
           "\n10.1.2.0/24\nEndThrottle\n";
}

// A URL hash of the given length (62 or 63) of the URL.
DownloadChunkID URLHashOf( std::string const& url, std::size_t length ) {
    return DownloadChunkID( AsRange( URLHash( url, length ) ) );
}

unsigned ModeOf( std::string const& path ) {
    struct stat status {};
    EXPECT_EQ( ::stat( path.c_str(), &status ), 0 ) << path;
    return status.st_mode & 07777;
}

}  // namespace

TEST( RequestFileChunksHandlerTest, MakeNewHostListNormalisesMergesAndSorts ) {
    struct {
        char const* list;
        std::set<std::string> names;
        char const* merged;
    } const cases[] = {
        { "", {}, "" },
        { ",,a", {}, "a" },
        { "A:80, a", { "a" }, "a" },
        { "Alpha:443,beta", { "Gamma " }, "alpha,beta,gamma" },
        // Blank and port-only entries vanish, also as names.
        { " , :8080,zeta", { "", "  ", ":1" }, "zeta" },
        { "", { "Srv1.Example.COM:17472", "srv1.example.com", "b" }, "b,srv1.example.com" },
        { "\tHost\t", {}, "host" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.list );
        EXPECT_EQ( MakeNewHostList( c.list, c.names ), c.merged );
    }
}

// ---- Frame, settings and diagnostics

TEST_F( ChunkHandlerTest, ConstructionMakesOneListPerThrottleAndItsFoldersOwnerAndGroupOnly ) {
    // Whatever the umask.
    mode_t const umask = ::umask( 0 );
    RequestFileChunksHandler& fresh = MakeHandler();
    ::umask( umask );
    // No throttle file: throttle 0 alone.
    EXPECT_EQ( fresh.GetRequestListCount(), 1u );
    EXPECT_EQ( fresh.GetThrottleCount(), 1u );
    EXPECT_EQ( ModeOf( DownloadFolder() ), 0750u );
    EXPECT_EQ( ModeOf( DownloadFolder() + "/Cache" ), 0750u );
    EXPECT_EQ( fresh.GetMaxChunksPerRequest(), 100u );
    EXPECT_EQ( fresh.GetSecondsPerChunkRequest(), 1u );
    EXPECT_EQ( fresh.GetChunkMessageInitialTTL(), 300u );
    EXPECT_EQ( fresh.GetMaxClientDownloadInterval().Seconds(), 86400.0 );
    EXPECT_EQ( fresh.GetInitialRetrySeconds(), 120u );
    EXPECT_EQ( fresh.GetMaxRetrySeconds(), 43200u );
    EXPECT_EQ( fresh.GetMaxDownloadProcessesPerBatch(), 10u );
    EXPECT_EQ( fresh.GetDownloadStalledInterval().Seconds(), 120.0 );

    HandlerSettings three;
    three.throttles = AgentThrottle( 5 ) + "BeginThrottle\n192.168.0.0/16\nEndThrottle\n";
    RequestFileChunksHandler& handler = MakeHandler( three );
    EXPECT_EQ( handler.GetRequestListCount(), 3u );
    EXPECT_EQ( handler.GetThrottleCount(), 3u );
}

TEST_F( ChunkHandlerTest, SettingsSaturateClampAndReachTheThrottlesAndTheRunner ) {
    RequestFileChunksHandler& handler = MakeHandler();
    SubnetThrottles& throttles = handler.GetThrottles();
    struct {
        double limit;
        unsigned seconds;
    } const limits[] = {
        { 5000000000.0, 4294967295u },
        { -5, 0 },
        { 61.9, 61 },
    };
    for ( auto const& c : limits ) {
        SCOPED_TRACE( c.limit );
        handler.SetSettings( TimeDifference( c.limit ), 7, 9, 11, 4096, 32, 55, 3, 20 );
        EXPECT_EQ( throttles.GetTimeLimitInSeconds( 0 ), c.seconds );
    }
    EXPECT_EQ( throttles.GetBufferedTimeLimitInSeconds( 0 ), 7u );
    EXPECT_EQ( throttles.GetConnectionLimit( TOTALS ), 11u );
    EXPECT_EQ( throttles.GetBytesPerSecondLimit( 0 ), 4096u );
    EXPECT_EQ( handler.GetChunksPerPart(), 32u );
    EXPECT_EQ( handler.GetChunkMessageInitialTTL(), 55u );
    EXPECT_EQ( handler.GetSecondsPerChunkRequest(), 3u );
    EXPECT_EQ( handler.GetMaxChunksPerRequest(), 20u );

    // NaN changes nothing.
    using LostNaN = ConversionLostNaN<unsigned int, double>;
    EXPECT_THROW( handler.SetSettings( TimeDifference( std::nan( "" ) ), 1, 1, 1, 1, 1, 1, 1, 1 ),
                  LostNaN );
    EXPECT_EQ( handler.GetMaxChunksPerRequest(), 20u );
    EXPECT_EQ( throttles.GetBufferedTimeLimitInSeconds( 0 ), 7u );

    // From the network model, as a configuration refresh keeps the values.
    m_networkConfig.downloadTimeLimit.Set( TimeDifference( 900 ) );
    m_networkConfig.maxChunksPerRequest.Set( 42 );
    m_networkConfig.downloadConnectionLimit.Set( 77 );
    handler.SetSettings( static_cast<NetworkTunables const&>( m_networkConfig ) );
    EXPECT_EQ( throttles.GetTimeLimitInSeconds( 0 ), 900u );
    EXPECT_EQ( handler.GetMaxChunksPerRequest(), 42u );
    EXPECT_EQ( throttles.GetConnectionLimit( 0 ), 77u );

    struct {
        double given;
        double kept;
    } const intervals[] = {
        { 10, 60 }, { 60, 60 }, { 61, 61 }, { 700000, 604800 },
        // Nonsense takes the floor.
        { std::nan( "" ), 60 },
        { -1, 60 },
    };
    for ( auto const& c : intervals ) {
        SCOPED_TRACE( c.given );
        handler.SetMaxClientDownloadInterval( TimeDifference( c.given ) );
        EXPECT_EQ( handler.GetMaxClientDownloadInterval().Seconds(), c.kept );
    }

    handler.SetDownloadSettings( TimeDifference( 45 ), 600, 30, 900, 4 );
    EXPECT_EQ( handler.GetDownloadStalledInterval().Seconds(), 45.0 );
    EXPECT_EQ( handler.GetInitialRetrySeconds(), 30u );
    EXPECT_EQ( handler.GetMaxRetrySeconds(), 900u );
    EXPECT_EQ( handler.GetMaxDownloadProcessesPerBatch(), 4u );
    EXPECT_EQ( m_runner.ProcessTimeout().Seconds(), 600.0 );
}

TEST_F( ChunkHandlerTest, DiagnosticsShowMoreWithVerbosity ) {
    RequestFileChunksHandler& handler = MakeHandler();
    auto const collect = [&handler]( unsigned verbosity ) {
        ServerDiagnosticData data( "Download Request Handler", verbosity );
        handler.GetDiagnostics( data );
        std::map<std::string, std::string> values;
        for ( auto const& entry : data.Entries() ) {
            values[entry.first] = entry.second;
        }
        return values;
    };

    std::map<std::string, std::string> fresh = collect( 40 );
    EXPECT_EQ( fresh["Last Download Queue Size"], "0" );
    EXPECT_EQ( fresh["Last Triggered Downloads Count"], "0" );
    EXPECT_EQ( fresh["Last Correlated Downloads Count"], "0" );
    EXPECT_EQ( fresh["Last Download Queue"], "{\n   \"Queue\" : []\n}\n" );
    EXPECT_EQ( fresh["Last Triggered Downloads"], "{\n   \"Triggered\" : []\n}\n" );
    EXPECT_EQ( fresh["Last Correlated Downloads"], "{\n   \"Correlated\" : []\n}\n" );
    EXPECT_EQ( fresh.count( "Package File Status" ), 1u );
    EXPECT_EQ( fresh.count( "Total Connection Count" ), 1u );

    RequestFileChunksHandler::DownloadURLData d;
    d.url = "https://example.com/a.zip";
    d.id = 7;
    d.hash = "abc";
    d.download_identifier = "ERROR: none";
    d.download_seconds = 3600;
    d.download_start_time = AbsoluteTime( 0 );
    d.download_progress_time = AbsoluteTime( 60 );
    d.download_status = 200;
    d.bytes_downloaded = 5000000000ull;
    d.bytes_total = 5000000001ull;
    handler.SetLastDownloadsForTesting( { d, d }, { d }, {} );

    std::map<std::string, std::string> const quiet = collect( 39 );
    EXPECT_EQ( quiet.count( "Last Download Queue" ), 0u );
    EXPECT_EQ( quiet.at( "Last Download Queue Size" ), "2" );

    std::map<std::string, std::string> const some = collect( 40 );
    EXPECT_EQ( some.at( "Last Triggered Downloads" ),
               "{\n   \"Triggered\" : [\n      {\n         \"Download\" : {\n"
               "            \"package_file_id\" : 7,\n"
               "            \"url\" : \"https://example.com/a.zip\"\n         }\n      }\n   ]\n}\n" );

    std::map<std::string, std::string> const all = collect( 80 );
    EXPECT_EQ( all.at( "Last Triggered Downloads" ),
               "{\n   \"Triggered\" : [\n      {\n         \"Download\" : {\n"
               "            \"bytes_read\" : 5000000000,\n"
               "            \"bytes_total\" : 5000000001,\n"
               "            \"download_identifier\" : \"ERROR: none\",\n"
               "            \"download_seconds\" : 3600,\n"
               "            \"hash\" : \"abc\",\n"
               "            \"last_download_progress_time\" : \"2001-01-01T00:01:00\",\n"
               "            \"last_download_time\" : \"2001-01-01T00:00:00\",\n"
               "            \"package_file_id\" : 7,\n"
               "            \"status\" : 200,\n"
               "            \"url\" : \"https://example.com/a.zip\"\n         }\n      }\n   ]\n}\n" );
    EXPECT_EQ( all.at( "Last Download Queue Size" ), "2" );
    EXPECT_EQ( all.at( "Last Triggered Downloads Count" ), "1" );
}

// ---- Intake and queues

TEST_F( ChunkHandlerTest, AThrottleAdmitsExactlyItsLimitAndTellsTheRestToBackOff ) {
    HandlerSettings settings;
    settings.throttles = AgentThrottle( 2 );
    RequestFileChunksHandler& handler = MakeHandler( settings );
    handler.SetSettings( TimeDifference( 1200 ), 30, 20, 1000, 5242880, 64, 300, 17, 100 );
    CapturedLog log;
    RequestChunksMessage const request( {}, 1, 1, false );
    std::vector<std::shared_ptr<AgentConnection>> agents;
    for ( unsigned char i = 0; i < 3; ++i ) {
        agents.push_back( NewAgent( 10 + i ) );
        handler.RequestChunksMessageHandler( request, *agents.back(), nullptr );
    }
    SubnetThrottles& throttles = handler.GetThrottles();
    EXPECT_EQ( throttles.GetConnectionCount( 1 ), 2u );
    EXPECT_EQ( throttles.GetConnectionCount( TOTALS ), 2u );
    EXPECT_TRUE( log.Contains(
        "RFCH: Closing connection... throttle 1 connection limit exceeded, connectionCount=2" ) );
    // The refused agent hears the back-off reply and its connection is shut at once.
    EXPECT_EQ( agents[2]->shutdowns.load(), 1u );
    ASSERT_EQ( agents[2]->Provisions().size(), 1u );
    EXPECT_EQ( agents[2]->Provisions()[0], ProvideChunkMessage( DownloadChunkID(), {}, 17, 0, false ) );
    EXPECT_TRUE( agents[0]->bytes.empty() );

    // Served and counted off: room again.
    handler.ProcessChunkRequests( 1, m_stop );
    EXPECT_EQ( throttles.GetConnectionCount( 1 ), 0u );
    EXPECT_EQ( agents[0]->shutdowns.load(), 1u );
    handler.RequestChunksMessageHandler( request, *agents[2], nullptr );
    EXPECT_EQ( throttles.GetConnectionCount( 1 ), 1u );
}

TEST_F( ChunkHandlerTest, TheTotalLimitHoldsOverAllThrottles ) {
    HandlerSettings settings;
    settings.connectionLimit = 3;
    settings.throttles = AgentThrottle( 50 );
    RequestFileChunksHandler& handler = MakeHandler( settings );
    CapturedLog log;
    RequestChunksMessage const request( {}, 1, 1, false );
    auto const other = std::make_shared<AgentConnection>(
        Posix::MakeIP4SocketAddress( 172, 16, 0, 1, 40000 ) );
    handler.RequestChunksMessageHandler( request, *other, nullptr );
    std::vector<std::shared_ptr<AgentConnection>> agents;
    for ( unsigned char i = 0; i < 3; ++i ) {
        agents.push_back( NewAgent( 20 + i ) );
        handler.RequestChunksMessageHandler( request, *agents.back(), nullptr );
    }
    EXPECT_EQ( handler.GetThrottles().GetConnectionCount( 0 ), 1u );
    EXPECT_EQ( handler.GetThrottles().GetConnectionCount( 1 ), 2u );
    EXPECT_TRUE( log.Contains(
        "RFCH: Closing connection... total connection limit exceeded, connectionCount=3" ) );
    EXPECT_EQ( agents[2]->shutdowns.load(), 1u );
    EXPECT_EQ( agents[2]->Provisions().size(), 1u );
}

// Arrivals on many worker threads at once never pass the limit together.
TEST_F( ChunkHandlerTest, ConcurrentArrivalsNeverExceedTheLimit ) {
    HandlerSettings settings;
    settings.throttles = AgentThrottle( 10 );
    RequestFileChunksHandler& handler = MakeHandler( settings );
    RequestChunksMessage const request( {}, 1, 1, false );
    std::vector<std::shared_ptr<AgentConnection>> agents;
    for ( unsigned i = 0; i < 400; ++i ) {
        agents.push_back( NewAgent( static_cast<unsigned char>( 1 + i % 250 ) ) );
    }
    std::atomic<bool> go{ false };
    std::vector<std::thread> workers;
    for ( unsigned t = 0; t < 8; ++t ) {
        workers.emplace_back( [&, t] {
            while ( !go ) {
            }
            for ( unsigned i = t; i < agents.size(); i += 8 ) {
                handler.RequestChunksMessageHandler( request, *agents[i], nullptr );
            }
        } );
    }
    go = true;
    for ( std::thread& worker : workers ) {
        worker.join();
    }
    std::vector<ChunkRequest*> const waiting = handler.FlushChunkRequestBuffer( 1 );
    EXPECT_EQ( waiting.size(), 10u );
    EXPECT_EQ( handler.GetThrottles().GetConnectionCount( 1 ), 10u );
    unsigned refused = 0;
    for ( auto const& agent : agents ) {
        refused += agent->shutdowns.load();
    }
    EXPECT_EQ( refused, 390u );
    for ( ChunkRequest* request : waiting ) {
        delete request;
    }
}

TEST_F( ChunkHandlerTest, ATickServesItsBatchOldestFirstAndCountsItOffEvenWhenASendFails ) {
    RequestFileChunksHandler& handler = MakeHandler();
    DownloadIdentifier const id = AddPackage( "small", Pattern( 1000, 3 ) );
    std::vector<DownloadChunkID> const chunks = ChunksOf( id );
    ASSERT_FALSE( chunks.empty() );
    RequestChunksMessage const request( chunks, 1, 1, false );
    CapturedLog log;
    std::vector<std::shared_ptr<AgentConnection>> agents{ NewAgent( 1 ), NewAgent( 2 ),
                                                          NewAgent( 3 ) };
    agents[1]->failing = true;
    for ( auto const& agent : agents ) {
        handler.RequestChunksMessageHandler( request, *agent, nullptr );
        m_handlerClock.Advance( 0.25 );
    }
    // One pushed while the tick runs waits for the next.
    std::vector<ChunkRequest*> const flushed = handler.FlushChunkRequestBuffer( 0 );
    ASSERT_EQ( flushed.size(), 3u );
    EXPECT_EQ( flushed[0]->endpoint, agents[2] );
    EXPECT_EQ( flushed[2]->endpoint, agents[0] );
    for ( auto request = flushed.rbegin(); request != flushed.rend(); ++request ) {
        handler.PushChunkRequest( 0, **request );
        delete *request;
    }
    handler.ProcessChunkRequests( 0, m_stop );

    EXPECT_EQ( handler.GetThrottles().GetConnectionCount( 0 ), 0u );
    EXPECT_EQ( handler.GetThrottles().GetConnectionCount( TOTALS ), 0u );
    for ( auto const& agent : agents ) {
        EXPECT_EQ( agent->shutdowns.load(), 1u );
    }
    EXPECT_EQ( agents[0]->Provisions().size(), chunks.size() + 1 );
    EXPECT_EQ( agents[2]->Provisions(), agents[0]->Provisions() );
    EXPECT_TRUE( log.Contains( "RFCH: Caught exception: connection reset sending chunkes to " ) );
    // Served in arrival order: the first agent's lines come before the third's.
    std::string const text = log.AllText();
    EXPECT_LT( text.find( "Send backoff provide chunk 1" ), text.rfind( "Send backoff provide chunk 1" ) );
}

TEST_F( ChunkHandlerTest, OnlyThrottleZeroRestartsTheTotalByteCountEachSecond ) {
    HandlerSettings settings;
    settings.throttles = AgentThrottle( 5 ) + "BeginThrottle\n192.168.0.0/16\nEndThrottle\n";
    RequestFileChunksHandler& handler = MakeHandler( settings );
    SubnetThrottles& throttles = handler.GetThrottles();
    handler.ProcessChunkRequests( 0, m_stop );
    handler.ProcessChunkRequests( 2, m_stop );
    throttles.IncrementBytesSent( 2, 5000 );
    handler.ProcessChunkRequests( 2, m_stop );
    EXPECT_EQ( throttles.GetBytesSent( 2 ), 5000u );

    m_handlerClock.Advance( 1 );
    handler.ProcessChunkRequests( 2, m_stop );
    EXPECT_EQ( throttles.GetBytesSent( 2 ), 0u );
    EXPECT_EQ( throttles.GetBytesSent( TOTALS ), 5000u );
    handler.ProcessChunkRequests( 0, m_stop );
    EXPECT_EQ( throttles.GetBytesSent( TOTALS ), 0u );
    EXPECT_EQ( throttles.GetStartTimeInSeconds( TOTALS ), 1001u );
}

// Requests still queued when the handler goes are freed, and their connections released.
TEST_F( ChunkHandlerTest, DestructionFreesWaitingRequests ) {
    RequestFileChunksHandler& handler = MakeHandler();
    std::shared_ptr<AgentConnection> const agent = NewAgent( 1 );
    handler.RequestChunksMessageHandler( RequestChunksMessage( {}, 1, 1, false ), *agent, nullptr );
    EXPECT_EQ( agent.use_count(), 2 );
    m_handler.reset();
    EXPECT_EQ( agent.use_count(), 1 );
    EXPECT_EQ( agent->shutdowns.load(), 0u );
}

// ---- Sending

class ChunkSendingTest : public ChunkHandlerTest {
protected:
    // A request sent straight to SendChunks on throttle 0, as its job does; what the agent heard.
    std::vector<ProvideChunkMessage> Send( std::vector<DownloadChunkID> const& chunks,
                                           double waited = 0,
                                           StopInterface* stop = nullptr ) {
        std::shared_ptr<AgentConnection> const agent = NewAgent( 1 );
        AbsoluteTime const received = m_handlerClock.Now() - TimeDifference( waited );
        m_handler->SendChunks( RequestChunksMessage( chunks, 1, 1, false ), *agent,
                               stop != nullptr ? stop : &m_stop, received, 0 );
        EXPECT_EQ( agent->shutdowns.load(), 1u );
        return agent->Provisions();
    }
};

TEST_F( ChunkSendingTest, HeldChunksUpToTheMaximumThenTheBackOff ) {
    RequestFileChunksHandler& handler = MakeHandler();
    handler.SetSettings( TimeDifference( 1200 ), 30, 20, 1000, 1073741824, 64, 9, 4, 10 );
    DownloadIdentifier const id = AddPackage( "big", Pattern( 16 * 65024, 5 ) );
    std::vector<DownloadChunkID> const chunks = ChunksOf( id );
    ASSERT_GT( chunks.size(), 12u );
    std::vector<DownloadChunkID> asked{ DownloadChunkID( AllAsArray( Bytes( 64, 1 ) ) ) };
    asked.insert( asked.end(), chunks.begin(), chunks.end() );

    std::vector<ProvideChunkMessage> const heard = Send( asked );
    ASSERT_EQ( heard.size(), 11u );
    std::uint64_t bytes = 0;
    for ( std::size_t i = 0; i < 10; ++i ) {
        SCOPED_TRACE( i );
        // The unknown first chunk is skipped without a message.
        EXPECT_EQ( heard[i].chunkID, chunks[i] );
        EXPECT_EQ( heard[i].ttl, 9u );
        EXPECT_EQ( heard[i].initialTTL, 9u );
        EXPECT_FALSE( heard[i].reverse );
        EXPECT_FALSE( heard[i].data.empty() );
        EXPECT_LE( heard[i].data.size(), 65024u );
        bytes += heard[i].data.size();
    }
    EXPECT_EQ( heard[10], ProvideChunkMessage( DownloadChunkID(), {}, 4, 0, false ) );
    EXPECT_EQ( handler.GetThrottles().GetBytesSent( 0 ), bytes );
    EXPECT_EQ( handler.LastRequestTimesForTesting().at( id ), m_handlerClock.Now() );

    // Nothing held: the back-off alone.
    EXPECT_EQ( Send( { asked[0] } ),
               std::vector<ProvideChunkMessage>{ ProvideChunkMessage( DownloadChunkID(), {}, 4, 0, false ) } );
}

TEST_F( ChunkSendingTest, AnOverdueRequestOrAStoppingServerGetsNoBackOff ) {
    HandlerSettings settings;
    settings.bufferedTimeLimit = 30;
    MakeHandler( settings );
    DownloadIdentifier const id = AddPackage( "small", Pattern( 3 * 65024, 6 ) );
    std::vector<DownloadChunkID> const chunks = ChunksOf( id );
    EXPECT_TRUE( Send( chunks, 31 ).empty() );
    EXPECT_TRUE( Send( chunks, 30 ).empty() );
    EXPECT_EQ( Send( chunks, 29 ).size(), chunks.size() + 1 );

    // Stopping ends the answer after the current chunk, without the back-off.
    ManualStopInterface stopping;
    stopping.RequestStop();
    std::vector<ProvideChunkMessage> const heard = Send( chunks, 0, &stopping );
    ASSERT_EQ( heard.size(), 1u );
    EXPECT_EQ( heard[0].chunkID, chunks[0] );
}

// Popular chunks come from memory after their first checked read, but only while the collection
// holds them.
TEST_F( ChunkSendingTest, AChunkFromMemoryOnlyWhileTheCollectionHoldsIt ) {
    RequestFileChunksHandler& handler = MakeHandler();
    std::string const text = Pattern( 3000, 9 );
    DownloadIdentifier const id = AddPackage( "kept", text );
    std::vector<std::uint8_t> const bytes( text.begin(), text.end() );
    EXPECT_EQ( handler.ProvideChunk( id.RootChunkID(), m_handlerClock.Now() ).data, bytes );
    EXPECT_EQ( handler.ProvideChunk( id.RootChunkID(), m_handlerClock.Now() ).data, bytes );
    handler.CollectionForTesting().RemoveDownloadDeletingDataFile( id );
    EXPECT_TRUE( handler.ProvideChunk( id.RootChunkID(), m_handlerClock.Now() ).data.empty() );
    // Made available again, it is read afresh.
    EXPECT_EQ( AddPackage( "again", text ), id );
    EXPECT_EQ( handler.ProvideChunk( id.RootChunkID(), m_handlerClock.Now() ).data, bytes );
}

// The throttle's byte rate is kept by sleeping between chunks, and its time limit ends the
// answer early, still with the back-off.
TEST_F( ChunkSendingTest, ThrottlesPaceTheBytesAndLimitTheTime ) {
    HandlerSettings settings;
    settings.bytesPerSecond = 65024;
    settings.sleepThreshold = 0;
    RequestFileChunksHandler& handler = MakeHandler( settings );
    DownloadIdentifier const id = AddPackage( "paced", Pattern( 8 * 65024, 7 ) );
    std::vector<DownloadChunkID> chunks;
    for ( DownloadChunkID const& chunk : ChunksOf( id ) ) {
        if ( handler.ProvideChunk( chunk, m_handlerClock.Now() ).data.size() == 65024 ) {
            chunks.push_back( chunk );
        }
    }
    ASSERT_EQ( chunks.size(), 8u );
    // Half a second into the throttle's second: half a chunk's budget is there already.
    m_handlerClock.Advance( 0.5 );
    handler.ProcessChunkRequests( 0, m_stop );

    std::vector<ProvideChunkMessage> const heard = Send( chunks );
    EXPECT_EQ( heard.size(), 9u );
    // Eight chunks at one chunk a second: each sleep ends on the next whole second.
    EXPECT_DOUBLE_EQ( m_handlerClock.Slept(), 7.5 );

    // With a time limit of 3 s the fourth chunk's sleep passes it.
    handler.SetSettings( TimeDifference( 3 ), 30, 0, 1000, 65024, 64, 300, 1, 100 );
    m_handlerClock.Advance( 1.5 );
    handler.ProcessChunkRequests( 0, m_stop );
    std::vector<ProvideChunkMessage> const limited = Send( chunks );
    ASSERT_EQ( limited.size(), 5u );
    EXPECT_EQ( limited[3].chunkID, chunks[3] );
    EXPECT_EQ( limited.back(), ProvideChunkMessage( DownloadChunkID(), {}, 1, 0, false ) );
}

// ---- URL answers

TEST_F( ChunkSendingTest, AnUnknownURLIsNotWhiteListedSignedInItsShortFormOnly ) {
    RequestFileChunksHandler& handler = MakeHandler();
    std::string const url = "https://downloads.example.com/tool.tar.gz";
    DownloadChunkID const signedID = URLHashOf( url, 62 );
    DownloadChunkID const plainID = URLHashOf( url, 63 );
    AbsoluteTime const now = m_handlerClock.Now();

    ProvideChunkMessage const plain = handler.ProvideURLChunk( plainID, now );
    EXPECT_EQ( plain.chunkID, plainID );
    EXPECT_EQ( plain.ttl, 300u );
    ProvidedURLChunk const read = ParseURLChunkNoVerify( AllAsArray( plain.data ) );
    EXPECT_EQ( read.url, "URLNotWhiteListed" );
    EXPECT_EQ( read.downloadIdentifier, DownloadIdentifier() );
    EXPECT_EQ( read.expiration.Seconds(), std::floor( now.Seconds() ) );

    ProvideChunkMessage const answer = handler.ProvideURLChunk( signedID, now );
    Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
    Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
        key->NewVerifier( GetProtocol314Hash() ) );
    ProvidedURLChunk const verified = ParseURLChunkAndVerify(
        AllAsArray( answer.data ), *verifier, signedID.AsRange(), ProvidedURLChunkAPIVersions::V2 );
    EXPECT_EQ( verified.url, "URLNotWhiteListed" );
    // The signature binds the answer to its URL hash.
    EXPECT_ANY_THROW( ParseURLChunkAndVerify( AllAsArray( answer.data ), *verifier,
                                              URLHashOf( "https://other", 62 ).AsRange(),
                                              ProvidedURLChunkAPIVersions::V2 ) );
    EXPECT_TRUE( handler.TakePendingURLChunkRequests().empty() );
}

// One request may name many URL hashes; only the first few are looked up.
TEST_F( ChunkSendingTest, AnswersAtMostAFewURLHashesPerRequest ) {
    MakeHandler();
    std::vector<DownloadChunkID> asked;
    for ( int i = 0; i < 40; ++i ) {
        asked.push_back( URLHashOf( "https://example.com/" + std::to_string( i ), 63 ) );
    }
    CapturedLog log;
    std::vector<ProvideChunkMessage> const heard = Send( asked );
    ASSERT_EQ( heard.size(), RequestFileChunksHandler::kMaxURLChunksPerRequest + 1 );
    for ( std::size_t i = 0; i < RequestFileChunksHandler::kMaxURLChunksPerRequest; ++i ) {
        EXPECT_EQ( heard[i].chunkID, asked[i] );
    }
    EXPECT_TRUE( log.Contains( "RFCH: Left 24 URL chunks of the request unanswered" ) );
}

class URLAnswerTest : public ChunkSendingTest {
protected:
    URLAnswerTest() { MakeHandler(); }

    // A finished download of the URL in package_files.
    void AddDownload( std::string const& url, char letter, unsigned downloadSeconds ) {
        ExecuteFromOutside(
            m_strings, "insert into package_files ( source, source_url_hash, download_identifier, "
                       "download_seconds ) values ( " +
                           Quoted( url ) + ", " +
                           Quoted( URLHashCreator::CreateSHA504HashString( url ) ) + ", " +
                           Quoted( IdentifierText( letter ) ) + ", " +
                           std::to_string( downloadSeconds ) + " )" );
    }

    void WhiteList( std::string const& url ) {
        ExecuteFromOutside( m_strings,
                            "insert into white_listed_urls ( url, chunk_id ) values ( " +
                                Quoted( url ) + ", " +
                                Quoted( URLHashCreator::CreateSHA504HashString( url ) ) + " )" );
    }

    // The answer to the hash of the given length, its signature checked for the short form.
    ProvidedURLChunk Answer( std::string const& url, std::size_t length ) {
        DownloadChunkID const id = URLHashOf( url, length );
        ProvideChunkMessage const message = m_handler->ProvideURLChunk( id, m_handlerClock.Now() );
        EXPECT_EQ( message.chunkID, id );
        if ( length == 63 ) {
            return ParseURLChunkNoVerify( AllAsArray( message.data ) );
        }
        Owned<PublicKey*, DisposeByDeleting> const key( m_signingKey->NewPublicKey() );
        Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
            key->NewVerifier( GetProtocol314Hash() ) );
        return ParseURLChunkAndVerify( AllAsArray( message.data ), *verifier, id.AsRange(),
                                       ProvidedURLChunkAPIVersions::V2 );
    }

    static DownloadIdentifier Identifier( char letter ) {
        std::istringstream text( IdentifierText( letter ) );
        DownloadIdentifier id;
        text >> id;
        return id;
    }

    bool const m_started = StartFileServiceCryptosystem();
};

TEST_F( URLAnswerTest, ADownloadedURLNamesItsDownloadInBothFormsUntilItsValidityEnds ) {
    struct {
        char const* url;
        unsigned downloadSeconds;
        double valid;
    } const cases[] = {
        { "https://example.com/never-refetched", 0, 86400 },
        { "https://example.com/two-hours", 7200, 7200 },
        // Capped at the longest validity agents are given.
        { "https://example.com/long", 100000, 86400 },
    };
    for ( auto const& c : cases ) {
        AddDownload( c.url, 'b', c.downloadSeconds );
    }
    double const now = std::floor( m_handlerClock.Now().Seconds() );
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.url );
        for ( std::size_t length : { 62u, 63u } ) {
            ProvidedURLChunk const answer = Answer( c.url, length );
            EXPECT_EQ( answer.url, c.url );
            EXPECT_EQ( answer.downloadIdentifier, Identifier( 'b' ) );
            EXPECT_EQ( answer.expiration.Seconds(), now + c.valid );
        }
    }
    m_handler->SetMaxClientDownloadInterval( TimeDifference( 3600 ) );
    EXPECT_EQ( Answer( cases[1].url, 63 ).expiration.Seconds(), now + 3600 );
    EXPECT_TRUE( m_handler->TakePendingURLChunkRequests().empty() );
}

TEST_F( URLAnswerTest, AWhiteListedURLWithoutADownloadIsPendingOnceAndRememberedBriefly ) {
    std::string const url = "https://example.com/wanted.msi";
    WhiteList( url );
    EXPECT_EQ( Answer( url, 63 ).url, "URLValidatedButNotYetAvailable" );
    EXPECT_EQ( Answer( url, 62 ).url, "URLValidatedButNotYetAvailable" );
    EXPECT_EQ( Answer( "https://example.com/other", 62 ).url, "URLNotWhiteListed" );
    // Asked again and again, it waits for the package loader once.
    std::vector<DownloadChunkID> const pending = m_handler->TakePendingURLChunkRequests();
    ASSERT_EQ( pending.size(), 2u );
    EXPECT_EQ( pending[0], URLHashOf( url, 63 ) );
    EXPECT_EQ( pending[1], URLHashOf( url, 62 ) );

    // The download appears: the short memory of its absence answers for a few seconds more.
    AddDownload( url, 'c', 0 );
    EXPECT_EQ( Answer( url, 63 ).url, "URLValidatedButNotYetAvailable" );
    m_handlerClock.Advance( RequestFileChunksHandler::kUnknownURLHashSeconds );
    ProvidedURLChunk const found = Answer( url, 63 );
    EXPECT_EQ( found.url, url );
    EXPECT_EQ( found.downloadIdentifier, Identifier( 'c' ) );
}

// A URL lookup waiting on the database holds nothing that package chunks need.
TEST_F( URLAnswerTest, ALookupWaitingOnTheDatabaseDoesNotHoldUpPackageChunks ) {
    DownloadIdentifier const id = AddPackage( "small", Pattern( 1000, 8 ) );
    SAConnection other;
    other.Connect( m_strings.dataSource, m_strings.userName, m_strings.password );
    other.setAutoCommit( SAAutoCommit::Off );
    SACommand( &other, "lock table korvel.package_files in access exclusive mode" ).Execute();

    std::atomic<bool> answered{ false };
    std::thread lookup( [&] {
        m_handler->ProvideURLChunk( URLHashOf( "https://example.com/slow", 63 ), m_handlerClock.Now() );
        answered = true;
    } );
    // The lookup is waiting for the lock when the database shows it.
    ASSERT_TRUE( Eventually( [&] {
        return !RowsFromOutside( "select pid from pg_locks where not granted" ).empty();
    } ) );
    std::atomic<std::size_t> provided{ 0 };
    std::thread chunk( [&] {
        provided = m_handler->ProvideChunk( id.RootChunkID(), m_handlerClock.Now() ).data.size();
    } );
    EXPECT_TRUE( Eventually( [&] { return provided.load() == 1000u; } ) );
    EXPECT_FALSE( answered.load() );
    other.Rollback();
    chunk.join();
    lookup.join();
    EXPECT_TRUE( answered.load() );
}
