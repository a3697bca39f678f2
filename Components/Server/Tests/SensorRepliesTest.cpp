// SensorRepliesTest.cpp - the sensor replies of registrations read back with the system's codecs:
// diffs, buckets, sub-hash messages, send-all and delete-all, the throttle and the connection
// limit, the per-agent escalation and the checks on what agents send; and the diff history files
// across a restart of the service.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Cryptosystem/Authentication.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Foundation/TempFiles.h"
#include "Foundation/UnixFileSink.h"
#include "Logging/ServerDiagnostics.h"
#include "Messages/SensorHashSet.h"
#include "Runtime/PeriodicJobThread.h"
#include "Server/Database/SQLDatabaseInterface.h"
#include "Server/Registration/AlwaysSendSensors.h"
#include "Server/Registration/SensorDiffHistoryFile.h"
#include "Server/SensorStats/ServerSensorStats.h"
#include "Server/Tests/RegistrationTestSupport.h"
#include "Server/Tests/SensorPublicationSupport.h"
#include "Server/Tests/ServerFacadeFixture.h"
#include "TestSupport/CapturedLog.h"

namespace fs = std::filesystem;

namespace {

constexpr unsigned kTop = 0xFFFFFFFFu;

// One sensor of a test publication: its name hash, content hash and whether it is temporary.
struct TestSensor {
    unsigned name;
    unsigned content;
    bool temp = false;
};

// What one datagram of a sensor reply holds.
struct SensorDatagram {
    std::string kind;  // "Sensor", "Gap", "DeleteAll", "SubHash" or "?"
    unsigned ttl = 0;
    AddSensorMessageSigned sensor;
    SensorHashMessage subHash;
};

SimpleMessageLabel InnerLabel( LabeledBlock const& block ) {
    SplitRange<std::uint8_t const*> in( block.Data() );
    in.Advance( block.LengthSize() );
    SimpleMessageLabel label;
    in = in >> label;
    return label;
}

SensorDatagram DecodeSensorDatagram( Bytes const& datagram ) {
    SensorDatagram decoded;
    auto [label, in] = SplitLabel( datagram );
    MessageIntent const& server = IntendedForVerificationFromServer();
    if ( label.label == LabelOf<AuthenticatedBlock>( server ) ) {
        AuthenticatedBlock block;
        FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read( in, HypothesisProtocol_1(),
                                                                       block );
        if ( InnerLabel( block.Block() ) ==
             LabelOf<SensorHashMessage>( IntendedForClientControl() ) ) {
            ParseLabeledBlock( block.Block(), decoded.subHash );
            decoded.kind = "SubHash";
        } else {
            ParseLabeledBlock( block.Block(), decoded.sensor );
            decoded.kind = "DeleteAll";
        }
        return decoded;
    }
    if ( !( label.label == LabelOf<std::pair<LabeledBlock, AuthenticatedBlock>>( server ) ) ) {
        decoded.kind = "?";
        return decoded;
    }
    auto const [clear, block] = DecodeSignedPair<AddSensorMessageClear>( datagram );
    decoded.ttl = clear.ttl;
    ParseLabeledBlock( block.Block(), decoded.sensor );
    decoded.kind = decoded.sensor.nameHash == 0 ? "Gap" : "Sensor";
    return decoded;
}

std::vector<SensorDatagram> SensorDatagrams( std::vector<Bytes> const& datagrams ) {
    std::vector<SensorDatagram> decoded;
    for ( Bytes const& datagram : datagrams ) {
        decoded.push_back( DecodeSensorDatagram( datagram ) );
    }
    return decoded;
}

// The name hashes of the sensor messages, in order.
std::vector<unsigned> SentNames( std::vector<SensorDatagram> const& datagrams ) {
    std::vector<unsigned> names;
    for ( SensorDatagram const& d : datagrams ) {
        if ( d.kind == "Sensor" ) {
            names.push_back( d.sensor.nameHash );
        }
    }
    return names;
}

// The (previous, next) pairs of the gap messages, in order.
std::vector<std::pair<unsigned, unsigned>> SentGaps( std::vector<SensorDatagram> const& datagrams ) {
    std::vector<std::pair<unsigned, unsigned>> gaps;
    for ( SensorDatagram const& d : datagrams ) {
        if ( d.kind == "Gap" ) {
            gaps.emplace_back( d.sensor.previousHash, d.sensor.nextHash );
        }
    }
    return gaps;
}

// The top-level hash set over the sensors the filter keeps, as agents and the publication make it.
SensorHashSet HashSetOf( std::vector<TestSensor> sensors, unsigned char hashBits, bool noTemp ) {
    std::sort( sensors.begin(), sensors.end(),
               []( TestSensor const& a, TestSensor const& b ) { return a.name < b.name; } );
    std::vector<std::vector<unsigned>> buckets( std::size_t( 1 ) << hashBits );
    for ( TestSensor const& s : sensors ) {
        if ( !( noTemp && s.temp ) ) {
            buckets[SensorHashSet::GetIndex( s.name, 0, hashBits )].push_back( s.content );
        }
    }
    std::vector<unsigned> hashes;
    for ( auto const& bucket : buckets ) {
        hashes.push_back( SensorHashSet::MakeHashOfHashes( bucket ) );
    }
    return SensorHashSet( hashes, 0, 0, hashBits );
}

unsigned SuperHashOf( SensorHashSet const& set ) {
    return SensorHashSet::MakeHashOfHashes( set.hashes );
}

std::string ReadText( fs::path const& path ) {
    std::ifstream in( path, std::ios::binary );
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The worked example of the file format: two generations (100: {7 -> 70}, 200: {7 -> 71,
// 9 -> 90}) and the diff map {100 -> {7, 9}}, after the version line.
std::string const kExampleContainers =
    "                   2 { \n"
    "       100 \n"
    "       200 \n"
    "} \n"
    "                   2 { \n"
    "(        100 =>                    1 { \n"
    "(          7 =>         70 ) \n"
    "} \n"
    ") \n"
    "(        200 =>                    2 { \n"
    "(          7 =>         71 ) \n"
    "(          9 =>         90 ) \n"
    "} \n"
    ") \n"
    "} \n"
    "                   1 { \n"
    "(        100 =>                    2 { \n"
    "         7 \n"
    "         9 \n"
    "} \n"
    ") \n"
    "} \n";

std::string DiagnosticValue( SQLNetConfig& service, std::string const& key ) {
    ServerDiagnosticData data( "Data Interface", 39 );
    service.GetDiagnostics( data );
    for ( auto const& [name, value] : data.Entries() ) {
        if ( name == key ) {
            return value;
        }
    }
    return "absent";
}

std::atomic<int> g_syncs{ 0 };

int CountingSync( int ) {
    ++g_syncs;
    return 0;
}

}  // namespace

class SensorRepliesTest : public ServerFacadeTest {
protected:
    SensorRepliesTest()
        : m_diagnostics( m_clock, m_threads, m_appConfig, 0 ),
          m_sensorStats( m_clock, m_threads, m_pool, *m_signingKey, m_networkConfig ),
          m_factory( m_network, m_clock, m_threads, m_stop ),
          m_endpoint( ClientAddress( Posix::MakeIP4SocketAddress( 127, 0, 0, 9, 17472 ),
                                     Posix::MakeIP4SocketAddress( 127, 0, 0, 9, 40000 ) ) ) {
        m_clock.SleepFor( TimeDifference( 1000000 ) );
        Restart();
    }

    ~SensorRepliesTest() override { SetAlwaysSendSensorsFlag( 0 ); }

    // A new service over the same folder, as after a restart of the server.
    void Restart() {
        m_facade.reset();
        m_facade = std::make_unique<SQLDatabaseInterface>(
            m_clock, m_threads, m_appConfig, m_network, m_networkConfig, m_folder.GetPath().string(),
            *m_signingKey, *m_contentKey, m_pool, m_stop, 1, 2, m_diagnostics, m_sensorStats,
            m_factory );
        SQLNetConfig::SensorReplySettingsForTesting settings;
        settings.connectionLimit = 0;
        Service().SetSensorReplySettingsForTesting( settings );
    }

    SQLNetConfig& Service() { return *m_facade; }

    KeptSignedBlock Sign( AddSensorMessageSigned const& message ) {
        Owned<AuthenticationCreator*, DisposeByDeleting> const signer = m_facade->MakeSigner();
        return KeptSignedBlock( MakeSignedBlock( *signer, message ) );
    }

    // Publishes the sensors as a completed load does: hash sets, super hashes, a signed block per
    // sensor chained to its neighbours, and the delete-all block.
    SQLNetConfig::SensorPublicationForTesting Publish( std::vector<TestSensor> const& sensors,
                                                       unsigned char hashBits = 2 ) {
        SQLNetConfig::SensorPublicationForTesting p;
        p.hashBits = hashBits;
        for ( TestSensor const& s : sensors ) {
            p.definitions.emplace( s.name, TestSensorDefinition( s.name, s.content, s.temp ) );
        }
        p.hashSet = HashSetOf( sensors, hashBits, false );
        p.hashSetNoTemp = HashSetOf( sensors, hashBits, true );
        p.superHash = SuperHashOf( p.hashSet );
        p.superHashNoTemp = SuperHashOf( p.hashSetNoTemp );
        ChainSensorBlocks( p, [this]( AddSensorMessageSigned const& message ) { return Sign( message ); } );
        p.deleteBlocks[{ 0u, kTop }] = Sign(
            AddSensorMessageSigned( "", "", 0, 0, 0, false, true, false, 0.0, 0, 0, 0, kTop ) );
        Service().SetSensorPublicationForTesting( p );
        return p;
    }

    // A periodic registration of an agent of a version served in no-temp mode.
    RequestNetConfigMessage Request( unsigned superHash,
                                     SensorHashSet const& set,
                                     unsigned computerId = 5,
                                     bool periodic = true ) {
        ActivityCounters counters;
        counters.Set( ActivityCounters::computerID, computerId );
        counters.Set( 37, 7 );
        counters.Set( 40, 2000 );
        return RequestNetConfigMessage( m_endpoint.GetSendAddress().Address(),
                                        MakeUTF8Text( "localhost" ), TheMinClientVersion(), counters,
                                        periodic, 0, 0, 0, 0, set, 0, 0, 0, superHash );
    }

    struct Sent {
        bool stopped = false;
        std::vector<SensorDatagram> datagrams;
    };

    Sent DoSensors( RequestNetConfigMessage const& request,
                    unsigned serverSuperHash,
                    bool noTemp,
                    bool triesExhausted = false,
                    bool deleteAll = false,
                    bool sendAll = false,
                    StopInterface* stop = nullptr ) {
        m_endpoint.Clear();
        Sent sent;
        sent.stopped = Service().DoSensors( m_clock.Now(), request, m_endpoint, stop, "agent",
                                            serverSuperHash, triesExhausted, 7, noTemp, deleteAll,
                                            sendAll );
        sent.datagrams = SensorDatagrams( m_endpoint.Datagrams() );
        return sent;
    }

    fs::path FolderFile( std::string const& name ) const {
        return fs::path( m_folder.GetPath().string() ) / name;
    }

    ScopedTempDir m_folder;
    MockAppConfig m_appConfig;
    ServerDiagnostics m_diagnostics;
    ServerSensorStats m_sensorStats;
    ConnectionFactory m_factory;
    std::unique_ptr<SQLDatabaseInterface> m_facade;
    ReplyEndpoint m_endpoint;
};

// Name hashes by top-level bucket of 2 bits: 0x0..., 0x4..., 0x8..., 0xC....
std::vector<TestSensor> const kSensors = {
    { 0x10000000, 11 }, { 0x20000000, 12 }, { 0x50000000, 13 },
    { 0x60000000, 14, true }, { 0x90000000, 15 },
};

TEST_F( SensorRepliesTest, NothingIsSentWhenTheHashesMatchUnlessEveryAgentIsToGetAll ) {
    {
        CapturedLog log;
        EXPECT_TRUE( DoSensors( Request( 1, SensorHashSet() ), 2, true ).datagrams.empty() );
        EXPECT_TRUE( log.Contains( "agent: Skipped sending Sensors because not loaded." ) );
    }
    auto const p = Publish( kSensors );
    RequestNetConfigMessage const matching = Request( p.superHashNoTemp, p.hashSetNoTemp );
    EXPECT_TRUE( DoSensors( matching, p.superHashNoTemp, true ).datagrams.empty() );
    // A start-up registration is never answered with sensors.
    EXPECT_TRUE( DoSensors( Request( 1, p.hashSetNoTemp, 5, false ), p.superHashNoTemp, true )
                     .datagrams.empty() );
    SetAlwaysSendSensorsFlag( 1 );
    Sent const all = DoSensors( matching, p.superHashNoTemp, true, false, false, true );
    // Send-all is always with temporary sensors, in name order, with the reply's hop count.
    EXPECT_EQ( SentNames( all.datagrams ),
               ( std::vector<unsigned>{ 0x10000000, 0x20000000, 0x50000000, 0x60000000, 0x90000000 } ) );
    EXPECT_EQ( all.datagrams.front().ttl, 7u );
    EXPECT_EQ( Service().GetSensorConnectionCountForTesting(), 0u );
}

TEST_F( SensorRepliesTest, AnAgentOfAnOlderGenerationGetsTheChangedSensorsAndGapsForDeletedOnes ) {
    auto p = Publish( kSensors );
    unsigned const deleted = 0x30000000;
    p.diffsNoTemp[777] = { 0x20000000, deleted, 0x90000000 };
    p.diffsNoTemp[778] = { 0x20000000, kTop };
    Service().SetSensorPublicationForTesting( p );
    Sent const sent = DoSensors( Request( 777, p.hashSetNoTemp ), p.superHashNoTemp, true );
    EXPECT_EQ( SentNames( sent.datagrams ), ( std::vector<unsigned>{ 0x20000000, 0x90000000 } ) );
    EXPECT_EQ( SentGaps( sent.datagrams ),
               ( std::vector<std::pair<unsigned, unsigned>>{ { deleted - 1, deleted + 1 } } ) );
    // The ends of the name space have no gap around them.
    EXPECT_TRUE( SentGaps( DoSensors( Request( 778, p.hashSetNoTemp ), p.superHashNoTemp, true )
                               .datagrams )
                     .empty() );
    // A diff of as many names as the limit, or tries exhausted, goes to the bucket comparison:
    // the agent's buckets equal the server's here, so nothing is sent.
    SQLNetConfig::SensorReplySettingsForTesting settings;
    settings.diffSizeLimit = 3;
    Service().SetSensorReplySettingsForTesting( settings );
    EXPECT_TRUE( DoSensors( Request( 777, p.hashSetNoTemp ), p.superHashNoTemp, true ).datagrams.empty() );
    settings.diffSizeLimit = 500;
    Service().SetSensorReplySettingsForTesting( settings );
    EXPECT_TRUE( DoSensors( Request( 777, p.hashSetNoTemp ), p.superHashNoTemp, true, true )
                     .datagrams.empty() );
}

TEST_F( SensorRepliesTest, OnlyTheBucketsThatDifferAreServedAndAnEmptyOneByOneGap ) {
    auto const p = Publish( kSensors );
    SensorHashSet agent = p.hashSetNoTemp;
    agent.hashes[1] = 99;  // holds 0x50000000 (the temporary 0x60000000 is left out)
    agent.hashes[3] = 98;  // empty on the server
    CapturedLog log;
    Sent const sent = DoSensors( Request( 1, agent ), p.superHashNoTemp, true );
    EXPECT_EQ( SentNames( sent.datagrams ), ( std::vector<unsigned>{ 0x50000000 } ) );
    EXPECT_EQ( SentGaps( sent.datagrams ),
               ( std::vector<std::pair<unsigned, unsigned>>{ { 0x90000000, kTop } } ) );
    std::string const text = log.AllText();
    std::size_t lines = 0;
    for ( std::size_t at = text.find( "TopSensorHash mismatch" ); at != std::string::npos;
          at = text.find( "TopSensorHash mismatch", at + 1 ) ) {
        ++lines;
    }
    EXPECT_EQ( lines, 4u ) << text;
    // In with-temp mode the bucket's blocks come from the with-temp chain.
    SensorHashSet withTemp = p.hashSet;
    withTemp.hashes[1] = 99;
    EXPECT_EQ( SentNames( DoSensors( Request( 1, withTemp ), p.superHash, false ).datagrams ),
               ( std::vector<unsigned>{ 0x50000000, 0x60000000 } ) );
}

TEST_F( SensorRepliesTest, ABigBucketIsAnsweredWithFinerHashesThatOnlyThatAgentMayAnswerOnce ) {
    std::vector<TestSensor> sensors = kSensors;
    sensors.push_back( { 0x48000000, 16 } );
    sensors.push_back( { 0x70000000, 17 } );
    auto const p = Publish( sensors );
    SQLNetConfig::SensorReplySettingsForTesting settings;
    settings.subHashLimit = 2;
    Service().SetSensorReplySettingsForTesting( settings );
    SensorHashSet agent = p.hashSetNoTemp;
    agent.hashes[1] = 99;
    Sent const sent = DoSensors( Request( 1, agent ), p.superHashNoTemp, true );
    ASSERT_EQ( sent.datagrams.size(), 1u );
    ASSERT_EQ( sent.datagrams[0].kind, "SubHash" );
    SensorHashMessage const& finer = sent.datagrams[0].subHash;
    EXPECT_EQ( finer.fixedBits, 0x40000000u );
    EXPECT_EQ( finer.fixedBitCount, 2u );
    EXPECT_EQ( finer.hashBitCount, 2u );
    // By the two bits after the fixed ones: 0x48... in 0, 0x50... in 1, 0x70... in 3 (the
    // temporary 0x60... is left out).
    EXPECT_EQ( finer.hashes, ( std::vector<unsigned>{ 16, 13, 0, 17 } ) );

    // The agent answers with its own finer hashes: it lacks 0x70000000.
    std::vector<unsigned> answer = finer.hashes;
    answer[3] = 0;
    SensorHashSet const reply( answer, finer.fixedBits, finer.fixedBitCount, finer.hashBitCount );
    // Another agent may not use that set.
    EXPECT_TRUE( DoSensors( Request( 1, reply, 6 ), p.superHashNoTemp, true ).datagrams.empty() );
    EXPECT_EQ( Service().GetSensorHashSetsRefused(), 1u );
    EXPECT_EQ( SentNames( DoSensors( Request( 1, reply ), p.superHashNoTemp, true ).datagrams ),
               ( std::vector<unsigned>{ 0x70000000 } ) );
    // Nor may the asked agent use it twice.
    EXPECT_TRUE( DoSensors( Request( 1, reply ), p.superHashNoTemp, true ).datagrams.empty() );
    EXPECT_EQ( Service().GetSensorHashSetsRefused(), 2u );
}

TEST_F( SensorRepliesTest, HashSetsTheServerCannotServeCheaplyAreRefused ) {
    auto const p = Publish( kSensors );
    struct {
        char const* name;
        unsigned fixedBits;
        unsigned char fixedBitCount;
        unsigned char hashBitCount;
    } const cases[] = {
        { "15 hash bits", 0, 0, 15 },
        { "fixed bits never asked for", 0x40000000, 2, 2 },
        // Stray bits below the fixed ones would make bucket ranges overlap.
        { "stray fixed bits", 0x40000000, 1, 2 },
    };
    std::uint64_t refused = 0;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::vector<unsigned> hashes( std::size_t( 1 ) << c.hashBitCount, 12345 );
        SensorHashSet const set( hashes, c.fixedBits, c.fixedBitCount, c.hashBitCount );
        ASSERT_EQ( set.fixedBits, c.fixedBits );
        EXPECT_TRUE( DoSensors( Request( 1, set ), p.superHashNoTemp, true ).datagrams.empty() );
        EXPECT_EQ( Service().GetSensorHashSetsRefused(), ++refused );
    }
    EXPECT_EQ( Service().GetSensorConnectionCountForTesting(), 0u );
    // 14 bits of the whole space are served: the agent differs in one bucket.
    std::vector<unsigned> hashes( std::size_t( 1 ) << 14, 0 );
    for ( TestSensor const& sensor : kSensors ) {
        if ( !sensor.temp ) {
            hashes[SensorHashSet::GetIndex( sensor.name, 0, 14 )] = sensor.content;
        }
    }
    hashes[SensorHashSet::GetIndex( 0x50000000, 0, 14 )] = 1;
    EXPECT_EQ( SentNames( DoSensors( Request( 1, SensorHashSet( hashes, 0, 0, 14 ) ),
                                     p.superHashNoTemp, true )
                              .datagrams ),
               ( std::vector<unsigned>{ 0x50000000 } ) );
}

TEST_F( SensorRepliesTest, ARegistrationSignsAtMostItsBudgetOfGapMessages ) {
    // One sensor in every odd bucket of 16, so every empty bucket has neighbours of its own.
    std::vector<TestSensor> sensors;
    for ( unsigned i = 1; i < 16; i += 2 ) {
        sensors.push_back( { i << 28, 100 + i } );
    }
    auto const p = Publish( sensors );
    SQLNetConfig::SensorReplySettingsForTesting settings;
    settings.gapSigningLimit = 2;
    Service().SetSensorReplySettingsForTesting( settings );
    std::vector<unsigned> ones( 16, 1 );
    SensorHashSet const agent( ones, 0, 0, 4 );
    Sent const first = DoSensors( Request( 1, agent ), p.superHashNoTemp, true );
    EXPECT_EQ( SentNames( first.datagrams ).size(), 8u );
    EXPECT_EQ( SentGaps( first.datagrams ),
               ( std::vector<std::pair<unsigned, unsigned>>{ { 0, 0x10000000 },
                                                             { 0x10000000, 0x30000000 } } ) );
    EXPECT_EQ( Service().GetSensorGapSigningsSkipped(), 6u );
    // Signed gaps are kept: the next registration reuses them and signs two more.
    EXPECT_EQ( SentGaps( DoSensors( Request( 1, agent ), p.superHashNoTemp, true ).datagrams ).size(),
               4u );
}

TEST_F( SensorRepliesTest, DeleteAllSendsThePublishedBlockAloneAndSurvivesTheGapCap ) {
    auto const p = Publish( kSensors );
    SQLNetConfig::SensorReplySettingsForTesting settings;
    settings.maxDeletedBlocks = 0;
    Service().SetSensorReplySettingsForTesting( settings );
    // Signing a gap over the cap clears the kept gaps, but not the published delete-all block.
    SensorHashSet agent = p.hashSetNoTemp;
    agent.hashes[3] = 98;
    EXPECT_EQ( SentGaps( DoSensors( Request( 1, agent ), p.superHashNoTemp, true ).datagrams ).size(),
               1u );
    Sent const sent = DoSensors( Request( 1, agent ), p.superHashNoTemp, true, true, true );
    ASSERT_EQ( sent.datagrams.size(), 1u );
    EXPECT_EQ( sent.datagrams[0].kind, "DeleteAll" );
    EXPECT_EQ( sent.datagrams[0].sensor.previousHash, 0u );
    EXPECT_EQ( sent.datagrams[0].sensor.nextHash, kTop );
    // Without the block nothing is sent.
    auto q = Service().GetSensorPublicationForTesting();
    q.deleteBlocks.clear();
    Service().SetSensorPublicationForTesting( q );
    CapturedLog log;
    EXPECT_TRUE( DoSensors( Request( 1, agent ), p.superHashNoTemp, true, true, true ).datagrams.empty() );
    EXPECT_TRUE( log.Contains( "Signed Block not found: Failed to Send Delete All SensorMessage" ) );
}

TEST_F( SensorRepliesTest, FullSendsKeepToTheConnectionLimitAndTheByteRate ) {
    auto const p = Publish( kSensors );
    SQLNetConfig::SensorReplySettingsForTesting settings;
    settings.connectionLimit = 1;
    settings.bytesPerSecondLimit = 400;
    Service().SetSensorReplySettingsForTesting( settings );
    RequestNetConfigMessage const request = Request( 1, p.hashSetNoTemp );
    // One other send running: a send starts when at most the limit of others are running.
    Service().SetSensorConnectionCountForTesting( 2 );
    {
        CapturedLog log;
        EXPECT_TRUE( DoSensors( request, p.superHashNoTemp, true, false, false, true ).datagrams.empty() );
        EXPECT_TRUE( log.Contains( "SendAllSensors would happen, but sensor connection count=2 is "
                                   "over limit=1" ) );
        SensorHashSet agent = p.hashSetNoTemp;
        agent.hashes[0] = 1;
        EXPECT_TRUE( DoSensors( Request( 1, agent ), p.superHashNoTemp, true ).datagrams.empty() );
        EXPECT_TRUE( log.Contains( "Non-diffed SendSensors would happen" ) );
    }
    EXPECT_EQ( Service().GetSensorConnectionCountForTesting(), 2u );
    Service().SetSensorConnectionCountForTesting( 1 );
    DiagnosticValue( Service(), "Sensor Bytes Sent Since Last Time" );
    AbsoluteTime const start = m_clock.Now();
    CapturedLog log;
    Sent const all = DoSensors( request, p.superHashNoTemp, true, false, false, true );
    double const slept = ( m_clock.Now() - start ).Seconds();
    EXPECT_EQ( SentNames( all.datagrams ).size(), 5u );
    unsigned long bytes = 0;
    for ( auto const& [key, block] : p.blocks ) {
        bytes += block.second.Octets().size() + 14;
    }
    EXPECT_EQ( DiagnosticValue( Service(), "Sensor Bytes Sent Since Last Time" ),
               std::to_string( bytes ) );
    // Two senders share the rate: 200 bytes a second, never more than 3 s in one pause.
    EXPECT_GE( slept, double( bytes ) / 200 - 0.01 );
    EXPECT_LE( slept, double( bytes ) / 200 + 0.01 );
    EXPECT_TRUE( log.Contains( "Throttling sending of sensor msgs(all): bytesSent:" ) );
    for ( CapturedStatement const& line : log.Statements() ) {
        std::size_t const delay = line.text.find( "delay:" );
        if ( delay != std::string::npos ) {
            EXPECT_LE( std::stod( line.text.substr( delay + 6 ) ), 3.0 ) << line.text;
        }
    }
    EXPECT_EQ( Service().GetSensorConnectionCountForTesting(), 1u );
}

TEST_F( SensorRepliesTest, AStopEndsTheBucketComparisonAndDropsWhatIsBuffered ) {
    auto const p = Publish( kSensors );
    SensorHashSet agent = p.hashSetNoTemp;
    agent.hashes[0] = 1;
    agent.hashes[2] = 1;
    ManualStopInterface stop;
    stop.RequestStop();
    Sent const sent = DoSensors( Request( 1, agent ), p.superHashNoTemp, true, false, false, false, &stop );
    EXPECT_TRUE( sent.stopped );
    EXPECT_TRUE( sent.datagrams.empty() );
    EXPECT_EQ( Service().GetSensorConnectionCountForTesting(), 0u );
}

// With one try allowed, an agent that keeps mismatching one server super hash is answered with a
// diff, a bucket comparison, one with temporary sensors, delete-all, send-all, then buckets again.
TEST_F( SensorRepliesTest, TheEscalationCountsEachAgentByComputerIdAndAddress ) {
    auto const p = Publish( kSensors );
    struct Expected {
        bool triesExhausted;
        bool noTemp;
        bool deleteAll;
        bool sendAll;
    };
    std::vector<Expected> const sequence = {
        { false, true, false, false }, { true, true, false, false },  { true, false, false, false },
        { true, false, true, false },  { true, false, false, true },  { true, true, false, false },
    };
    auto const escalate = [&]( RequestNetConfigMessage const& request, MessageEndpoint& endpoint ) {
        SQLNetConfig::SensorSync sync =
            Service().ChooseSensorMode( request, 2000, p.superHash, p.superHashNoTemp );
        Service().EscalateSensorSync( m_clock.Now(), request, endpoint, "agent", sync );
        return sync;
    };
    // Two agents named alike behind one address, and a clone of the first elsewhere; their sets
    // have no empty bucket, whose zero hash would shorten the sequence.
    std::vector<unsigned> ones( 4, 1 );
    SensorHashSet const full( ones, 0, 0, 2 );
    RequestNetConfigMessage const first = Request( 1, full, 5 );
    RequestNetConfigMessage const second = Request( 1, full, 6 );
    ReplyEndpoint elsewhere( ClientAddress( Posix::MakeIP4SocketAddress( 127, 0, 0, 10, 17472 ),
                                            Posix::MakeIP4SocketAddress( 127, 0, 0, 10, 40000 ) ) );
    for ( std::size_t i = 0; i < sequence.size(); ++i ) {
        SCOPED_TRACE( i );
        SQLNetConfig::SensorSync const sync = escalate( first, m_endpoint );
        EXPECT_EQ( sync.triesExhausted, sequence[i].triesExhausted );
        EXPECT_EQ( sync.noTemp, sequence[i].noTemp );
        EXPECT_EQ( sync.serverSuperHash, sequence[i].noTemp ? p.superHashNoTemp : p.superHash );
        EXPECT_EQ( sync.sendDeleteAll, sequence[i].deleteAll );
        EXPECT_EQ( sync.sendAll, sequence[i].sendAll );
        // The others, registering in between, each stay at their own first try.
        if ( i < 2 ) {
            EXPECT_EQ( escalate( second, m_endpoint ).triesExhausted, i == 1 );
            EXPECT_EQ( escalate( first, elsewhere ).triesExhausted, i == 1 );
        }
    }
    EXPECT_EQ( Service().GetSensorSyncStateCountForTesting(), 3u );
    // The last was try 1. A match resets the count and a start-up registration leaves it alone,
    // so the next mismatch is try 1 again, not try 2 in with-temp mode.
    escalate( Request( p.superHashNoTemp, p.hashSetNoTemp, 5 ), m_endpoint );
    escalate( Request( 1, full, 5, false ), m_endpoint );
    SQLNetConfig::SensorSync const again = escalate( first, m_endpoint );
    EXPECT_TRUE( again.triesExhausted );
    EXPECT_TRUE( again.noTemp );
    // A zero bucket hash jumps to delete-all once tries are counted, then send-all.
    std::vector<unsigned> zero( 4, 1 );
    zero[2] = 0;
    RequestNetConfigMessage const broken = Request( 2, SensorHashSet( zero, 0, 0, 2 ), 7 );
    EXPECT_FALSE( escalate( broken, m_endpoint ).sendDeleteAll );
    EXPECT_TRUE( escalate( broken, m_endpoint ).sendDeleteAll );
    EXPECT_TRUE( escalate( broken, m_endpoint ).sendAll );
}

TEST_F( SensorRepliesTest, TheEscalationStateIsBoundedAndForgetsAgentsUnseenForLong ) {
    auto const p = Publish( kSensors );
    Service().SetSensorSyncBoundsForTesting( 2, TimeDifference( 100 ) );
    auto const escalate = [&]( unsigned computerId ) {
        RequestNetConfigMessage const request = Request( 1, p.hashSetNoTemp, computerId );
        SQLNetConfig::SensorSync sync =
            Service().ChooseSensorMode( request, 2000, p.superHash, p.superHashNoTemp );
        Service().EscalateSensorSync( m_clock.Now(), request, m_endpoint, "agent", sync );
        return sync;
    };
    escalate( 1 );
    m_clock.SleepFor( TimeDifference( 10 ) );
    escalate( 2 );
    m_clock.SleepFor( TimeDifference( 1 ) );
    escalate( 1 );
    m_clock.SleepFor( TimeDifference( 10 ) );
    // Agent 2 is the longest unseen and makes room for agent 3.
    escalate( 3 );
    EXPECT_EQ( Service().GetSensorSyncStateCountForTesting(), 2u );
    EXPECT_EQ( Service().GetSensorSyncStatesDropped(), 1u );
    EXPECT_TRUE( escalate( 1 ).triesExhausted );
    EXPECT_FALSE( escalate( 2 ).triesExhausted );
    EXPECT_EQ( DiagnosticValue( Service(), "Sensor Sync Agents Dropped" ), "2" );
    m_clock.SleepFor( TimeDifference( 101 ) );
    escalate( 4 );
    EXPECT_EQ( Service().GetSensorSyncStateCountForTesting(), 1u );
}

TEST_F( SensorRepliesTest, ARegistrationSendsTheSensorsBeforeThePeerList ) {
    auto const p = Publish( kSensors );
    SensorHashSet agent = p.hashSetNoTemp;
    agent.hashes[1] = 99;
    Service().RequestNetConfigHandler( Request( 1, agent ), m_endpoint, nullptr );
    std::vector<Bytes> const datagrams = m_endpoint.Datagrams();
    std::vector<std::string> kinds = KindsOf( datagrams );
    auto const sensor = std::find( kinds.begin(), kinds.end(), "Signed:?" );
    auto const peers = std::find( kinds.begin(), kinds.end(), "AddNetConfig" );
    ASSERT_NE( sensor, kinds.end() );
    ASSERT_NE( peers, kinds.end() );
    EXPECT_LT( sensor, peers );
    EXPECT_EQ( DecodeSensorDatagram( datagrams[std::size_t( sensor - kinds.begin() )] ).sensor.nameHash,
               0x50000000u );
    EXPECT_EQ( kinds.back(), "EndNetConfig" );
    EXPECT_EQ( Service().GetSensorSyncStateCountForTesting(), 1u );
}

// ---- Diff history files.

TEST_F( SensorRepliesTest, TheDiffHistoryFileHasItsTextForm ) {
    SensorDiffHistoryFile file;
    file.superHashes = { 100, 200 };
    file.contents = { { 100, { { 7, 70 } } }, { 200, { { 7, 71 }, { 9, 90 } } } };
    file.diffs = { { 100, { 7, 9 } } };
    std::ostringstream out;
    WriteSensorDiffHistoryFile( out, file );
    std::string const text = out.str();
    std::size_t const firstLine = text.find( '\n' ) + 1;
    EXPECT_EQ( text.substr( firstLine ), kExampleContainers );
    std::istringstream in( text );
    EXPECT_EQ( ReadSensorDiffHistoryFile( in ), file );
    // The empty history: each container its count line and its closing line.
    std::ostringstream empty;
    WriteSensorDiffHistoryFile( empty, SensorDiffHistoryFile() );
    std::string const emptyText = empty.str();
    EXPECT_EQ( emptyText.substr( emptyText.find( '\n' ) + 1 ),
               "                   0 { \n} \n                   0 { \n} \n                   0 { \n} \n" );
}

TEST_F( SensorRepliesTest, TheDiffHistoriesSurviveARestartThroughSyncedRenamedFiles ) {
    SQLNetConfig::SensorPublicationForTesting p;
    // Generations 4 and 9 share a super hash: one content map is kept, the later one.
    p.history = { { 4, { 100, { { 7, 70 } } } }, { 6, { 200, { { 7, 71 }, { 9, 90 } } } },
                  { 9, { 100, { { 7, 72 } } } } };
    p.diffs = { { 100, { 7 } }, { 200, { 7, 9 } } };
    p.historyNoTemp = { { 1, { 300, { { 8, 80 } } } } };
    p.diffsNoTemp = { { 300, { 8 } } };
    Service().SetSensorPublicationForTesting( p );
    UnixFileSink::SetSyncForTesting( &CountingSync );
    g_syncs = 0;
    Service().SaveSensorDiffHistory();
    Service().SaveSensorDiffHistoryNoTemp();
    UnixFileSink::SetSyncForTesting( nullptr );
    // Each file is synced before it replaces the old one.
    EXPECT_EQ( g_syncs.load(), 2 );
    EXPECT_FALSE( fs::exists( FolderFile( "SensorDiffHistory.sdh.tmp" ) ) );
    struct stat info;
    ASSERT_EQ( ::stat( FolderFile( "SensorDiffHistory.sdh" ).c_str(), &info ), 0 );
    EXPECT_EQ( info.st_mode & 0007, 0u );

    Restart();
    auto const loaded = Service().GetSensorPublicationForTesting();
    using History = decltype( p.history );
    EXPECT_EQ( loaded.history, ( History{ { 1, { 100, { { 7, 72 } } } },
                                          { 2, { 200, { { 7, 71 }, { 9, 90 } } } },
                                          { 3, { 100, { { 7, 72 } } } } } ) );
    EXPECT_EQ( loaded.diffs, p.diffs );
    EXPECT_EQ( loaded.historyNoTemp, p.historyNoTemp );
    EXPECT_EQ( loaded.diffsNoTemp, p.diffsNoTemp );

    // In the old temporary-sensor mode the OTS file is written and the plain one left alone.
    std::string const plain = ReadText( FolderFile( "SensorDiffHistory.sdh" ) );
    SQLNetConfig::SensorReplySettingsForTesting settings;
    settings.useOldTempSensors = 1;
    Service().SetSensorReplySettingsForTesting( settings );
    Service().SetSensorPublicationForTesting( SQLNetConfig::SensorPublicationForTesting() );
    Service().SaveSensorDiffHistory();
    EXPECT_EQ( ReadText( FolderFile( "SensorDiffHistory.sdh" ) ), plain );
    EXPECT_TRUE( fs::exists( FolderFile( "SensorDiffHistoryOTS.sdh" ) ) );
}

TEST_F( SensorRepliesTest, ADamagedHistoryFileIsRefusedWholeAndAFailedSaveKeepsTheOldOne ) {
    std::string const versionLine = [] {
        std::ostringstream out;
        WriteSensorDiffHistoryFile( out, SensorDiffHistoryFile() );
        return out.str().substr( 0, out.str().find( '\n' ) + 1 );
    }();
    std::string const whole = versionLine + kExampleContainers;
    struct {
        char const* name;
        std::string text;
    } const cases[] = {
        { "cut after the second container", whole.substr( 0, whole.find( "                   1 {" ) ) },
        { "cut inside a number", whole.substr( 0, whole.size() - 12 ) },
        { "a number over 32 bits", versionLine + "                   1 { \n4294967296 \n} \n" },
        { "keys out of order", versionLine + "                   0 { \n} \n                   0 { \n} \n"
                                             "                   2 { \n(          9 =>                    0 { \n} \n) \n"
                                             "(          8 =>                    0 { \n} \n) \n} \n" },
        { "text after the end", whole + "x" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        {
            std::ofstream out( FolderFile( "SensorDiffHistory.sdh" ), std::ios::binary | std::ios::trunc );
            out << c.text;
        }
        CapturedLog log;
        Restart();
        EXPECT_TRUE( Service().GetSensorPublicationForTesting().history.empty() );
        EXPECT_TRUE( Service().GetSensorPublicationForTesting().diffs.empty() );
        EXPECT_TRUE( log.Contains( "Refused sensor diff history file" ) );
    }
    {
        std::ofstream out( FolderFile( "SensorDiffHistory.sdh" ), std::ios::binary | std::ios::trunc );
        out << whole;
    }
    Restart();
    EXPECT_EQ( Service().GetSensorPublicationForTesting().history.size(), 2u );

    // A link planted at the temporary name is not followed: the save fails, the link's target
    // and the previous file stay as they were, and nothing is left at the temporary name.
    fs::path const target = FolderFile( "elsewhere" );
    std::ofstream( target ) << "untouched";
    fs::create_symlink( target, FolderFile( "SensorDiffHistory.sdh.tmp" ) );
    Service().SetSensorPublicationForTesting( SQLNetConfig::SensorPublicationForTesting() );
    Service().SaveSensorDiffHistory();
    EXPECT_EQ( ReadText( FolderFile( "SensorDiffHistory.sdh" ) ), whole );
    EXPECT_EQ( ReadText( target ), "untouched" );
    EXPECT_FALSE( fs::exists( fs::symlink_status( FolderFile( "SensorDiffHistory.sdh.tmp" ) ) ) );
}

// The loader saves its diff histories as the set changes; after a restart the service reads them
// back, and an agent still at the version before the last change gets only the changed sensor and
// the gap of the deleted one.
TEST_F( SensorRepliesTest, AnAgentOfTheVersionBeforeARestartGetsADiffAfterIt ) {
    Run( "insert into sensors ( id, name, query, type ) values ( 1, 'Alpha', 'echo a', 1 ), "
         "( 2, 'Beta', 'echo b', 1 ), ( 3, 'Gamma', 'echo c', 1 );" );
    ManualStopInterface stop;
    // The first load starts no history and the loader diffs no version against its first
    // generation: two changes make the version the agent holds.
    Service().DoLoadSensors( stop );
    Run( "update sensors set query = 'echo aa' where id = 1;" );
    Service().DoLoadSensors( stop );
    Run( "update sensors set query = 'echo aaa' where id = 1;" );
    Service().DoLoadSensors( stop );
    auto const before = Service().GetSensorPublicationForTesting();
    Run( "update sensors set query = 'echo bb' where id = 2;"
         "update sensors set deleted_flag = 1 where id = 3;" );
    Service().DoLoadSensors( stop );

    Restart();
    EXPECT_EQ( Service().GetSensorPublicationForTesting().diffsNoTemp.size(), 1u );
    Service().DoLoadSensors( stop );
    auto const after = Service().GetSensorPublicationForTesting();
    ASSERT_NE( after.superHashNoTemp, before.superHashNoTemp );
    // The other loaders this reply waits for are not run here.
    Service().SetSensorPublicationForTesting( after );
    Sent const sent = DoSensors( Request( before.superHashNoTemp, before.hashSetNoTemp ),
                                 after.superHashNoTemp, true );
    unsigned const gamma = HashedString::CalculateHash( "Gamma" );
    EXPECT_EQ( SentNames( sent.datagrams ),
               ( std::vector<unsigned>{ HashedString::CalculateHash( "Beta" ) } ) );
    EXPECT_EQ( SentGaps( sent.datagrams ),
               ( std::vector<std::pair<unsigned, unsigned>>{ { gamma - 1, gamma + 1 } } ) );
}
