// SensorPublicationTest.cpp - the published sensor state: hash sets, the two chains of signed
// blocks read back as an agent reads them, re-signing only what changed, delete blocks, diff
// histories and what a change of mode or an empty load leaves alone.

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "Server/Tests/SensorServiceFixture.h"
#include "TestSupport/CapturedLog.h"

namespace {

using Definitions = std::map<unsigned, SensorEvaluationData>;

SensorEvaluationData Regular( std::string const& name, std::string const& query = "echo" ) {
    SensorEvaluationData sensor( name, query, false, true, false, false, TimeDifference( 60 ), 1,
                                 1, 0, 0, 0 );
    sensor.SetContentHash();
    return sensor;
}

// A temp sensor of the source, as the loader makes it with use_old_temp_sensors off (or on).
SensorEvaluationData Temp( std::string const& name, unsigned sourceHash, bool oldStyle = false ) {
    SensorEvaluationData sensor( name, "ls /tmp", false, false, false, false, TimeDifference( 60 ),
                                 1, 1, 0, 0, 0 );
    sensor.source_id = 1;
    if ( !oldStyle ) {
        sensor.source_what_hash = sourceHash;
        sensor.weight = double( sourceHash );
    }
    sensor.SetContentHash();
    return sensor;
}

// A sensor whose name hash is forced, for the ends of the hash space.
SensorEvaluationData WithHash( unsigned hash ) {
    SensorEvaluationData sensor = Regular( "forced " + std::to_string( hash ) );
    sensor.what_hash = hash;
    sensor.SetContentHash();
    return sensor;
}

Definitions Set( std::vector<SensorEvaluationData> const& sensors ) {
    Definitions definitions;
    for ( SensorEvaluationData const& sensor : sensors ) {
        definitions[sensor.what_hash] = sensor;
    }
    return definitions;
}

template <typename Map>
std::vector<typename Map::key_type> Keys( Map const& map ) {
    std::vector<typename Map::key_type> keys;
    for ( auto const& entry : map ) {
        keys.push_back( entry.first );
    }
    return keys;
}

// The name hashes whose kept block differs between two copies of a block map (a new signature
// never repeats the bytes of an old one).
template <typename BlockMap>
std::set<unsigned> Resigned( BlockMap const& before, BlockMap const& after ) {
    std::set<unsigned> changed;
    for ( auto const& [hash, kept] : after ) {
        auto const old = before.find( hash );
        if ( old == before.end() || !( old->second.second == kept.second ) ) {
            changed.insert( hash );
        }
    }
    return changed;
}

}  // namespace

class SensorPublicationTest : public SensorServiceTest {
protected:
    // Four regular sensors in ascending name-hash order and a temp sensor between the second and
    // the third.
    SensorPublicationTest() {
        std::vector<std::string> names = { "Alpha", "Bravo", "Charlie", "Delta" };
        std::sort( names.begin(), names.end(), []( std::string const& a, std::string const& b ) {
            return NameHash( a ) < NameHash( b );
        } );
        for ( std::string const& name : names ) {
            m_regular.push_back( Regular( name ) );
        }
        for ( unsigned n = 1;; ++n ) {
            std::string const name = "tempsensor_" + std::to_string( n );
            if ( NameHash( name ) > m_regular[1].what_hash &&
                 NameHash( name ) < m_regular[2].what_hash ) {
                m_temp = Temp( name, m_regular[0].what_hash );
                break;
            }
        }
    }

    void Publish( Definitions definitions,
                  unsigned previousMode = 0,
                  unsigned mode = 0,
                  unsigned history = 100 ) {
        std::map<unsigned, TimeDifference> maxAges;
        for ( auto const& entry : definitions ) {
            maxAges[entry.first] = TimeDifference( 600 );
        }
        m_service.PublishSensors( definitions, maxAges, previousMode, mode, history, m_stop );
    }

    // Every block of the all chain names the sensors around it and reads back, as the agent
    // reads it, as the sensor it was signed for; every no-temp block names itself as previous.
    void ExpectChains() {
        Definitions const& definitions = m_service.m_sensorDefinitions;
        std::vector<unsigned> const all = Keys( definitions );
        ASSERT_EQ( Keys( m_service.m_sensorBlocks ), all );
        for ( std::size_t i = 0; i < all.size(); ++i ) {
            SensorEvaluationData const& sensor = definitions.at( all[i] );
            SensorHashTriple const expected{ sensor.content_hash, i == 0 ? 0u : all[i - 1],
                                             i + 1 < all.size() ? all[i + 1] : 0xFFFFFFFFu };
            auto const& [triple, block] = m_service.m_sensorBlocks.at( all[i] );
            EXPECT_EQ( triple, expected ) << sensor.name;
            AddSensorMessageSigned const message = Decode( block );
            EXPECT_EQ( message.previousHash, expected.previousHash );
            EXPECT_EQ( message.nextHash, expected.nextHash );
            // The agent's own reading checks the content hash against the fields.
            SensorEvaluationData const received =
                MakeSensorEvaluationData( { AddSensorMessageClear( 1000 ), message } );
            EXPECT_EQ( received.name, sensor.name );
            EXPECT_EQ( received.what_hash, all[i] );
            EXPECT_EQ( received.weight, sensor.weight );
        }
        std::vector<unsigned> regular;
        for ( auto const& [hash, sensor] : definitions ) {
            if ( sensor.source_what_hash == 0 ) {
                regular.push_back( hash );
            }
        }
        ASSERT_EQ( Keys( m_service.m_sensorBlocksNoTemp ), regular );
        for ( auto const& [hash, kept] : m_service.m_sensorBlocksNoTemp ) {
            AddSensorMessageSigned const message = Decode( kept.second );
            EXPECT_EQ( message.nameHash, hash );
            EXPECT_EQ( message.previousHash, hash );
            EXPECT_EQ( kept.first, ( SensorHashTriple{ message.contentHash, message.previousHash,
                                                       message.nextHash } ) );
        }
    }

    std::vector<SensorEvaluationData> m_regular;
    SensorEvaluationData m_temp;
};

TEST_F( SensorPublicationTest, ASetOfOneSensor ) {
    SensorEvaluationData const& only = m_regular[2];
    m_service.ClearQuestionAndActionDirtyForTesting();
    Publish( Set( { only } ) );
    ASSERT_TRUE( m_service.AreSensorsLoadedForTesting() );
    ExpectChains();
    // Its own block, its no-temp block and the clear-all block.
    EXPECT_EQ( m_service.GetSensorBlocksSignedForTesting(), 3u );

    unsigned const bucket = SensorHashSet::GetIndex( only.what_hash, 0, 2 );
    SensorHashSet const& set = m_service.m_sensorHashSet;
    ASSERT_EQ( set.hashes.size(), 4u );
    for ( unsigned k = 0; k < 4; ++k ) {
        EXPECT_EQ( set.hashes[k], k == bucket ? only.content_hash : 0u ) << k;
    }
    EXPECT_EQ( set.fixedBitCount, 0 );
    EXPECT_EQ( set.hashBitCount, 2 );
    EXPECT_EQ( m_service.m_sensorHashSetNoTemp, set );

    auto const& [triple, block] = m_service.m_sensorBlocks.at( only.what_hash );
    EXPECT_EQ( triple, ( SensorHashTriple{ only.content_hash, 0, 0xFFFFFFFF } ) );
    AddSensorMessageSigned const message = Decode( block );
    EXPECT_EQ( message, AddSensorMessageSigned( only.name, only.query, 60, 1, 1, false, true, false,
                                                0, only.content_hash, only.what_hash, 0,
                                                0xFFFFFFFF ) );
    ASSERT_EQ( m_service.m_sensorDeleteBlocks.count( { 0, 0xFFFFFFFF } ), 1u );
    EXPECT_EQ( Decode( m_service.m_sensorDeleteBlocks.at( { 0, 0xFFFFFFFF } ) ),
               AddSensorMessageSigned( "", "", 0, 0, 0, false, true, false, 0, 0, 0, 0,
                                       0xFFFFFFFF ) );
    // A first load is no change: no generation, and the later loaders are not woken.
    EXPECT_TRUE( m_service.m_sensorDiffHistory.empty() );
    EXPECT_EQ( m_service.GetQuestionAndActionDirtyForTesting(), std::make_pair( 0u, 0u ) );
}

TEST_F( SensorPublicationTest, OnlyChangedBlocksAndTheirNeighboursAreResigned ) {
    SensorEvaluationData const& r0 = m_regular[0];
    SensorEvaluationData const& r1 = m_regular[1];
    SensorEvaluationData const& r2 = m_regular[2];
    SensorEvaluationData const& r3 = m_regular[3];
    SensorEvaluationData const& t = m_temp;
    SensorEvaluationData r2Changed = Regular( r2.name, "echo changed" );
    struct {
        char const* what;
        Definitions set;
        std::set<unsigned> all;     // re-signed in the all chain
        std::set<unsigned> noTemp;  // re-signed in the no-temp chain
        unsigned signatures;        // including delete and clear-all blocks
    } const steps[] = {
        { "first load", Set( { r0, r2 } ), { r0.what_hash, r2.what_hash },
          { r0.what_hash, r2.what_hash }, 5 },
        { "a sensor between two", Set( { r0, r1, r2 } ), { r0.what_hash, r1.what_hash, r2.what_hash },
          { r0.what_hash, r1.what_hash }, 5 },
        // The regular set is unchanged, so the no-temp chain is left as it is.
        { "a temp sensor", Set( { r0, r1, t, r2 } ), { r1.what_hash, t.what_hash, r2.what_hash }, {},
          3 },
        // The no-temp pass runs and takes the temp sensor as the next hash of r1.
        { "a sensor at the end", Set( { r0, r1, t, r2, r3 } ), { r2.what_hash, r3.what_hash },
          { r1.what_hash, r2.what_hash, r3.what_hash }, 5 },
        // r1 is gone: its neighbours, and one delete block made for it.
        { "a removal", Set( { r0, t, r2, r3 } ), { r0.what_hash, t.what_hash }, { r0.what_hash }, 4 },
        { "nothing new", Set( { r0, t, r2, r3 } ), {}, {}, 0 },
        { "a changed query", Set( { r0, t, r2Changed, r3 } ), { r2.what_hash }, { r2.what_hash },
          2 },
    };
    for ( auto const& step : steps ) {
        SCOPED_TRACE( step.what );
        auto const before = m_service.m_sensorBlocks;
        auto const beforeNoTemp = m_service.m_sensorBlocksNoTemp;
        Publish( step.set );
        EXPECT_EQ( Resigned( before, m_service.m_sensorBlocks ), step.all );
        EXPECT_EQ( Resigned( beforeNoTemp, m_service.m_sensorBlocksNoTemp ), step.noTemp );
        EXPECT_EQ( m_service.GetSensorBlocksSignedForTesting(), step.signatures );
        ExpectChains();
    }
    EXPECT_EQ( m_service.m_sensorBlocksNoTemp.at( r0.what_hash ).first.nextHash, t.what_hash );
}

// The signatures of a load do not grow with the set: only the changed sensor, its neighbours and
// a delete block are signed.
TEST_F( SensorPublicationTest, SignaturesPerLoadDependOnTheChangeNotTheSetSize ) {
    std::vector<SensorEvaluationData> sensors;
    for ( unsigned i = 0; i < 200; ++i ) {
        sensors.push_back( Regular( "Sensor " + std::to_string( i ) ) );
    }
    std::sort( sensors.begin(), sensors.end(),
               []( SensorEvaluationData const& a, SensorEvaluationData const& b ) {
                   return a.what_hash < b.what_hash;
               } );
    std::vector<SensorEvaluationData> withoutMiddle = sensors;
    withoutMiddle.erase( withoutMiddle.begin() + 100 );
    std::vector<SensorEvaluationData> changed = withoutMiddle;
    changed[50] = Regular( changed[50].name, "echo changed" );
    std::vector<SensorEvaluationData> added = sensors;
    added[50] = changed[50];
    struct {
        char const* what;
        std::vector<SensorEvaluationData> const& set;
        unsigned signatures;
    } const loads[] = {
        // Both chains and the clear-all block.
        { "first load", withoutMiddle, 2 * 199 + 1 },
        { "the same set", withoutMiddle, 0 },
        { "one query changed", changed, 2 },
        // Three in the all chain, the new sensor and its predecessor in the no-temp chain.
        { "one sensor added", added, 5 },
        // Its neighbours, its predecessor's no-temp block and one delete block.
        { "one sensor removed", changed, 4 },
    };
    for ( auto const& load : loads ) {
        SCOPED_TRACE( load.what );
        Publish( Set( load.set ) );
        EXPECT_EQ( m_service.GetSensorBlocksSignedForTesting(), load.signatures );
    }
}

TEST_F( SensorPublicationTest, ChangesKeepGenerationsDiffsAndDeleteBlocks ) {
    SensorEvaluationData const& r0 = m_regular[0];
    SensorEvaluationData const& r1 = m_regular[1];
    SensorEvaluationData const& r2 = m_regular[2];
    SensorEvaluationData const& r3 = m_regular[3];
    Publish( Set( { r0, r2 } ) );
    Publish( Set( { r0, r1, r2 } ) );
    std::map<unsigned, unsigned> superHashes;  // by generation
    auto const superHash = [this] {
        return SensorHashSet::MakeHashOfHashes( m_service.m_sensorHashSet.hashes );
    };
    superHashes[0] = superHash();
    Publish( Set( { r0, r1, r2, r3 } ) );
    superHashes[1] = superHash();
    m_service.ClearQuestionAndActionDirtyForTesting();
    Publish( Set( { r0, r2, r3 } ) );
    superHashes[2] = superHash();

    ASSERT_EQ( Keys( m_service.m_sensorDiffHistory ), ( std::vector<unsigned>{ 0, 1, 2 } ) );
    for ( auto const& [number, generation] : m_service.m_sensorDiffHistory ) {
        EXPECT_EQ( generation.first, superHashes[number] ) << number;
    }
    EXPECT_EQ( Keys( m_service.m_sensorDiffHistory.at( 2 ).second ),
               Keys( m_service.m_sensorDefinitions ) );
    // Generation 0 never gets an entry; generation 1 differs by r1's removal.
    EXPECT_EQ( m_service.m_sensorDiffs,
               ( std::map<unsigned, std::set<unsigned>>{ { superHashes[1], { r1.what_hash } } } ) );
    EXPECT_EQ( m_service.m_sensorDiffsNoTemp, m_service.m_sensorDiffs );
    EXPECT_EQ( Keys( m_service.m_sensorDeleteBlocks ),
               ( std::vector<std::pair<unsigned, unsigned>>{
                   { 0, 0xFFFFFFFF }, { r1.what_hash - 1, r1.what_hash + 1 } } ) );
    EXPECT_EQ( Decode( m_service.m_sensorDeleteBlocks.at( { r1.what_hash - 1, r1.what_hash + 1 } ) ),
               AddSensorMessageSigned( "", "", 0, 0, 0, false, true, false, 0, 0, 0,
                                       r1.what_hash - 1, r1.what_hash + 1 ) );
    EXPECT_EQ( m_service.GetQuestionAndActionDirtyForTesting(), std::make_pair( 1u, 1u ) );

    // The same set again is no change: nothing signed, no generation, nothing woken.
    m_service.ClearQuestionAndActionDirtyForTesting();
    Publish( Set( { r0, r2, r3 } ) );
    EXPECT_EQ( m_service.GetSensorBlocksSignedForTesting(), 0u );
    EXPECT_EQ( m_service.m_sensorDiffHistory.size(), 3u );
    EXPECT_EQ( m_service.GetQuestionAndActionDirtyForTesting(), std::make_pair( 0u, 0u ) );

    // A kept number of 2 drops the oldest generations.
    Publish( Set( { r0, r1, r2, r3 } ), 0, 0, 2 );
    EXPECT_EQ( Keys( m_service.m_sensorDiffHistory ), ( std::vector<unsigned>{ 2, 3 } ) );
    EXPECT_EQ( Keys( m_service.m_sensorDiffs ), ( std::vector<unsigned>{ superHashes[2] } ) );
}

TEST_F( SensorPublicationTest, DeleteBlocksAtTheEndsOfTheHashSpaceAndTheirBound ) {
    SensorEvaluationData const& r0 = m_regular[0];
    SensorEvaluationData const& r1 = m_regular[1];
    SensorEvaluationData const low = WithHash( 0 );
    SensorEvaluationData const high = WithHash( 0xFFFFFFFF );
    Publish( Set( { r0 } ) );
    Publish( Set( { r0, low, high } ) );
    Publish( Set( { r0, low, high, r1 } ) );
    // Two stale blocks beside the clear-all one, with room for two: the first new one empties
    // the map, and the clear-all block comes back at the end of the pass.
    m_service.SetMaxDeletedBlocksForTesting( 2 );
    m_service.m_sensorDeleteBlocks[{ 5, 7 }] = KeptSignedBlock();
    m_service.m_sensorDeleteBlocks[{ 8, 10 }] = KeptSignedBlock();
    Publish( Set( { r0, r1 } ) );
    EXPECT_EQ( Keys( m_service.m_sensorDeleteBlocks ),
               ( std::vector<std::pair<unsigned, unsigned>>{
                   { 0, 0xFFFFFFFF }, { 0xFFFFFFFE, 0 }, { 0xFFFFFFFF, 1 } } ) );
    EXPECT_EQ( Decode( m_service.m_sensorDeleteBlocks.at( { 0xFFFFFFFF, 1 } ) ).nextHash, 1u );
    ExpectChains();
}

TEST_F( SensorPublicationTest, AChangeOfModeIsNoChangeOfTheSet ) {
    SensorEvaluationData const& r0 = m_regular[0];
    SensorEvaluationData const& r1 = m_regular[1];
    Publish( Set( { r0, r1, m_temp } ) );
    SensorHashSet const before = m_service.m_sensorHashSet;
    m_service.ClearQuestionAndActionDirtyForTesting();
    // With use_old_temp_sensors on, the temp sensor travels as an ordinary one.
    SensorEvaluationData const oldStyle = Temp( m_temp.name, 0, true );
    auto const blocks = m_service.m_sensorBlocks;
    Publish( Set( { r0, oldStyle } ), 0, 1 );
    EXPECT_NE( m_service.m_sensorHashSet, before );
    EXPECT_EQ( m_service.m_sensorDefinitions.at( oldStyle.what_hash ).weight, 0 );
    EXPECT_EQ( m_service.GetSensorBlocksSignedForTesting(), 0u );
    EXPECT_TRUE( Resigned( blocks, m_service.m_sensorBlocks ).empty() );
    EXPECT_TRUE( m_service.m_sensorDiffHistory.empty() );
    EXPECT_EQ( m_service.GetQuestionAndActionDirtyForTesting(), std::make_pair( 0u, 0u ) );

    // r1 went with the change of mode, so no pass dropped its blocks; the next change of the
    // set does, although r1 is missing from the set it replaces.
    Publish( Set( { r0, oldStyle, m_regular[2] } ), 1, 1 );
    EXPECT_EQ( m_service.m_sensorBlocks.count( r1.what_hash ), 0u );
    EXPECT_EQ( m_service.m_sensorBlocksNoTemp.count( r1.what_hash ), 0u );
    ExpectChains();
}

TEST_F( SensorPublicationTest, WithoutHistoryOnlyTheGenerationsHeldAreDiffed ) {
    SensorEvaluationData const& r0 = m_regular[0];
    SensorEvaluationData const& r1 = m_regular[1];
    Publish( Set( { r0 } ), 0, 0, 0 );
    Publish( Set( { r0, r1 } ), 0, 0, 0 );
    EXPECT_TRUE( m_service.m_sensorDiffHistory.empty() );
    EXPECT_TRUE( m_service.m_sensorDiffs.empty() );
    // A generation held from before (as read from disk) is diffed against.
    m_service.m_sensorDiffHistory[1] = { 1234, { { r0.what_hash, 99 } } };
    Publish( Set( { r1 } ), 0, 0, 0 );
    EXPECT_EQ( Keys( m_service.m_sensorDiffHistory ), std::vector<unsigned>{ 1 } );
    EXPECT_EQ( m_service.m_sensorDiffs, ( std::map<unsigned, std::set<unsigned>>{
                                            { 1234, { r0.what_hash, r1.what_hash } } } ) );
    EXPECT_EQ( m_service.m_sensorDeleteBlocks.count( { r0.what_hash - 1, r0.what_hash + 1 } ), 1u );
}

TEST_F( SensorPublicationTest, AnEmptyLoadLeavesTheServedSensors ) {
    Publish( Set( { m_regular[0] } ) );
    auto const definitions = Keys( m_service.m_sensorDefinitions );
    auto const set = m_service.m_sensorHashSet;
    CapturedLog log;
    Publish( Definitions() );
    EXPECT_TRUE( log.Contains( "Error querying for sensor data: NO SENSORS LOADED" ) );
    EXPECT_EQ( Keys( m_service.m_sensorDefinitions ), definitions );
    EXPECT_EQ( m_service.m_sensorHashSet, set );
    EXPECT_EQ( Keys( m_service.m_sensorBlocks ), definitions );
}
