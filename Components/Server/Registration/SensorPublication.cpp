// SensorPublication.cpp - the second half of a sensor load: the hash sets agents compare, one
// signed block per sensor chained to its neighbours, delete blocks for vanished sensors and the
// diff histories, re-signing only what changed, then swapped into the published state.

#include <string>
#include <utility>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Foundation/LogStream.h"
#include "Foundation/NumericConversion.h"
#include "Logging/StatusRecorder.h"
#include "Messages/ContentMessages.h"
#include "Messages/LabeledBlock.h"
#include "Messages/MessageIntents.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/SQLNetConfig.h"
#include "Server/Registration/SensorBlockMessages.h"

namespace {

constexpr unsigned kLastHash = 0xFFFFFFFFu;

// Name hash to content hash of every definition, and of those that are no temp sensors.
void MakeContentMaps( std::map<unsigned, SensorEvaluationData> const& definitions,
                      std::map<unsigned, unsigned>& all,
                      std::map<unsigned, unsigned>& regular ) {
    for ( auto const& [hash, sensor] : definitions ) {
        all.emplace_hint( all.end(), hash, sensor.content_hash );
        if ( sensor.source_what_hash == 0 ) {
            regular.emplace_hint( regular.end(), hash, sensor.content_hash );
        }
    }
}

}  // namespace

// What one publication builds aside before it swaps it in.
struct SQLNetConfig::SensorPublication {
    explicit SensorPublication( SensorDefinitionMap const& verified ) : definitions( verified ) {}

    AuthenticationCreator& Signer( SQLControlMessagePusher& pusher ) {
        if ( signer.Get() == nullptr ) {
            signer = pusher.MakeSigner();
        }
        return *signer;
    }

    SensorDefinitionMap const& definitions;
    SensorContentMap all;
    SensorContentMap regular;
    unsigned superHash = 0;
    unsigned superHashNoTemp = 0;
    bool changed = false;
    bool changedNoTemp = false;
    bool first = false;
    unsigned historySize = 0;
    SensorDiffs diffs;
    SensorDiffs diffsNoTemp;
    // Made when the first block has to be signed.
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;
};

void SQLNetConfig::PublishSensors( SensorDefinitionMap& definitions,
                                   SensorMaxAgeMap& maxAges,
                                   unsigned previousMode,
                                   unsigned currentMode,
                                   unsigned historySize,
                                   StopInterface& stop ) {
    m_sensorBlocksSigned = 0;
    m_sensorStatus->AddMessage( "Building sensor hashes." );
    std::uint8_t bits = 0;
    unsigned oldSuperHash = 0;
    unsigned oldSuperHashNoTemp = 0;
    SensorPublication publication( definitions );
    publication.historySize = historySize;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        bits = m_sensorHashBits;
        oldSuperHash = m_sensorSuperHash;
        oldSuperHashNoTemp = m_sensorSuperHashNoTemp;
        publication.first = m_sensorBlocks.empty();
    }
    MakeContentMaps( definitions, publication.all, publication.regular );
    if ( stop.IsStopped() ) {
        return;
    }
    if ( publication.all.empty() ) {
        KORVEL_LOG( 0, "Error querying for sensor data: NO SENSORS LOADED" );
        return;
    }

    // Buckets by the top bits of the name hash, each hashed over its content hashes in name-hash
    // order; the no-temp set takes the regular sensors only.
    std::size_t const count = std::size_t( 1 ) << bits;
    std::vector<std::vector<unsigned>> buckets( count );
    std::vector<std::vector<unsigned>> bucketsNoTemp( count );
    for ( auto const& [hash, sensor] : definitions ) {
        unsigned const index = SensorHashSet::GetIndex( hash, 0, bits );
        buckets[index].push_back( sensor.content_hash );
        if ( sensor.source_what_hash == 0 ) {
            bucketsNoTemp[index].push_back( sensor.content_hash );
        }
    }
    std::vector<unsigned> bucketHashes( count );
    std::vector<unsigned> bucketHashesNoTemp( count );
    for ( std::size_t k = 0; k < count; ++k ) {
        bucketHashes[k] = SensorHashSet::MakeHashOfHashes( buckets[k] );
        bucketHashesNoTemp[k] = SensorHashSet::MakeHashOfHashes( bucketsNoTemp[k] );
    }
    publication.superHash = SensorHashSet::MakeHashOfHashes( bucketHashes );
    publication.superHashNoTemp = SensorHashSet::MakeHashOfHashes( bucketHashesNoTemp );
    SensorHashSet hashSet( bucketHashes, 0, 0, bits );
    SensorHashSet hashSetNoTemp( bucketHashesNoTemp, 0, 0, bits );
    if ( stop.IsStopped() ) {
        return;
    }

    // A first load, or a change of use_old_temp_sensors, changes the super hashes without
    // counting as a change of the set: no generation is added and nothing is diffed.
    bool const sameMode = currentMode == previousMode;
    publication.changed =
        sameMode && oldSuperHash != 0 && publication.superHash != oldSuperHash;
    publication.changedNoTemp = sameMode && oldSuperHashNoTemp != 0 &&
                                publication.superHashNoTemp != oldSuperHashNoTemp;
    if ( publication.changed || publication.first ) {
        if ( !RunSensorPass( publication, false, stop ) ) {
            return;
        }
    }
    if ( publication.changedNoTemp || publication.first ) {
        if ( !RunSensorPass( publication, true, stop ) ) {
            return;
        }
    }
    if ( stop.IsStopped() ) {
        return;
    }

    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        if ( publication.changed ) {
            m_sensorDiffs.swap( publication.diffs );
        }
        if ( publication.changedNoTemp ) {
            m_sensorDiffsNoTemp.swap( publication.diffsNoTemp );
        }
        m_sensorDefinitions.swap( definitions );
        m_sensorMaxAges.swap( maxAges );
        m_sensorSuperHash = publication.superHash;
        m_sensorSuperHashNoTemp = publication.superHashNoTemp;
        std::swap( m_sensorHashSet, hashSet );
        std::swap( m_sensorHashSetNoTemp, hashSetNoTemp );
    }
    if ( publication.changed ) {
        m_sensorStatus->AddMessage( "Saving sensor differences to disk." );
        SaveSensorDiffHistory();
    }
    if ( publication.changedNoTemp ) {
        m_sensorStatus->AddMessage( "Saving sensor differences without temp sensors to disk." );
        SaveSensorDiffHistoryNoTemp();
    }
    // Questions and actions refer to sensors; their loaders build what is new for the new set.
    if ( publication.changed ) {
        m_questionsDirty = 1;
        m_actionsDirty = 1;
    }
    m_sensorsLoaded = 1;
    m_sensorStatus->AddProperty( "Sensor Blocks Signed", m_sensorBlocksSigned.Get() );
    m_sensorStatus->AddMessage( "Done loading sensors." );
}

// This job is the only writer of the block maps and the histories, so it reads them here without
// the lock; it takes the read side for the single lookups that decide a signing and the write
// side for every change.
bool SQLNetConfig::RunSensorPass( SensorPublication& publication,
                                  bool noTemp,
                                  StopInterface& stop ) {
    bool const changed = noTemp ? publication.changedNoTemp : publication.changed;
    SensorContentMap const& contents = noTemp ? publication.regular : publication.all;
    unsigned const superHash = noTemp ? publication.superHashNoTemp : publication.superHash;
    SensorDiffHistory& history = noTemp ? m_sensorDiffHistoryNoTemp : m_sensorDiffHistory;
    SensorBlockMap& blocks = noTemp ? m_sensorBlocksNoTemp : m_sensorBlocks;
    SensorDiffs& diffs = noTemp ? publication.diffsNoTemp : publication.diffs;
    m_sensorStatus->AddMessage( noTemp ? "Processing sensors differences without temp sensors."
                                       : "Sensors are different, processing differences." );

    // A new generation when the set changed, the oldest dropped beyond the kept number.
    if ( changed && publication.historySize != 0 ) {
        bool const add = history.empty() || history.rbegin()->second.first != superHash;
        SensorContentMap copy;
        if ( add ) {
            copy = contents;
        }
        WriteLock const lock = LockForWriting( *m_contentLock );
        if ( add ) {
            unsigned const number = history.empty() ? 0 : history.rbegin()->first + 1;
            history[number] = std::make_pair( superHash, std::move( copy ) );
        }
        while ( history.size() > publication.historySize ) {
            history.erase( history.begin() );
        }
    }

    // For every older version (generation 0 is never diffed): the sensors added or changed since
    // it, and those it held that are gone, which also get delete blocks.
    std::set<unsigned> vanished;
    if ( changed ) {
        for ( auto generation = history.upper_bound( 0 ); generation != history.end();
              ++generation ) {
            if ( stop.IsStopped() ) {
                return false;
            }
            auto const& [oldSuperHash, oldContents] = generation->second;
            if ( oldSuperHash == superHash ) {
                continue;
            }
            std::set<unsigned>& entry = diffs[oldSuperHash];
            auto old = oldContents.begin();
            for ( auto const& [hash, content] : contents ) {
                for ( ; old != oldContents.end() && old->first < hash; ++old ) {
                    entry.insert( old->first );
                    vanished.insert( old->first );
                }
                if ( old != oldContents.end() && old->first == hash ) {
                    if ( old->second != content ) {
                        entry.insert( hash );
                    }
                    ++old;
                } else {
                    entry.insert( hash );
                }
            }
            for ( ; old != oldContents.end(); ++old ) {
                entry.insert( old->first );
                vanished.insert( old->first );
            }
        }
    }

    // Each sensor's block names its neighbours: in the all chain the sensors around it, in the
    // no-temp chain itself and the next sensor of the all chain. A block whose content hash and
    // neighbours are unchanged is kept as it is.
    m_sensorStatus->AddMessage( "Processing sensor." );
    std::string const total = std::to_string( contents.size() );
    unsigned counter = 0;
    unsigned previous = 0;
    for ( auto entry = contents.begin(); entry != contents.end(); ++entry ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        unsigned const hash = entry->first;
        m_sensorStatus->UpdateMessage( "Processing sensor: [" + std::to_string( hash ) + ":" +
                                       std::to_string( ++counter ) + "/" + total + "]" );
        unsigned next = kLastHash;
        if ( noTemp ) {
            previous = hash;
            auto const following = publication.all.upper_bound( hash );
            next = following == publication.all.end() ? kLastHash : following->first;
        } else if ( std::next( entry ) != contents.end() ) {
            next = std::next( entry )->first;
        }
        SensorHashTriple const triple{ entry->second, previous, next };
        bool current = false;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            auto const kept = blocks.find( hash );
            current = kept != blocks.end() && kept->second.first == triple;
        }
        if ( !current ) {
            SensorEvaluationData const& sensor = publication.definitions.at( hash );
            try {
                KeptSignedBlock block( AuthenticatedBlock(
                    publication.Signer( m_pusher ), m_protocol, IntendedForClientControl(),
                    SensorBlockContent( sensor, previous, next ) ) );
                m_sensorBlocksSigned.Increment();
                WriteLock const lock = LockForWriting( *m_contentLock );
                blocks[hash] = std::make_pair( triple, std::move( block ) );
            } catch ( ... ) {
                KORVEL_LOG( 0, ( noTemp ? "Exception thrown when creating signed(notemp) sensor "
                                          "message: "
                                        : "Exception thrown when creating signed sensor message: " )
                                   << WhatOfCaughtException() << " sensorName: " << sensor.name );
            }
        }
        previous = hash;
    }

    // Blocks of sensors no longer in the set. Compared with the kept blocks rather than the
    // previous load, so that a block left by a load that ran no pass goes too.
    m_sensorStatus->UpdateMessage( "Removing deleted sensor hashes." );
    std::vector<unsigned> removed;
    for ( auto const& kept : blocks ) {
        if ( contents.find( kept.first ) == contents.end() ) {
            removed.push_back( kept.first );
        }
    }
    for ( unsigned const hash : removed ) {
        if ( stop.IsStopped() ) {
            return false;
        }
        WriteLock const lock = LockForWriting( *m_contentLock );
        blocks.erase( hash );
    }

    if ( changed ) {
        m_sensorStatus->AddMessage( "Adding sensor delete messages." );
        for ( unsigned const hash : vanished ) {
            EnsureSensorDeleteBlock( publication, hash - 1, hash + 1, true );
        }
    }
    EnsureSensorDeleteBlock( publication, 0, kLastHash, false );
    m_sensorStatus->AddMessage( noTemp ? "Done processing sensors differences."
                                       : "Done with sensor difference processing." );
    return true;
}

void SQLNetConfig::EnsureSensorDeleteBlock( SensorPublication& publication,
                                            unsigned previous,
                                            unsigned next,
                                            bool bounded ) {
    std::pair<unsigned, unsigned> const key( previous, next );
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        if ( m_sensorDeleteBlocks.find( key ) != m_sensorDeleteBlocks.end() ) {
            return;
        }
    }
    KeptSignedBlock block( AuthenticatedBlock( publication.Signer( m_pusher ), m_protocol,
                                               IntendedForClientControl(),
                                               SensorGapMessage( previous, next ) ) );
    m_sensorBlocksSigned.Increment();
    WriteLock const lock = LockForWriting( *m_contentLock );
    if ( bounded && m_maxDeletedBlocks.Get() < m_sensorDeleteBlocks.size() ) {
        m_sensorDeleteBlocks.clear();
    }
    m_sensorDeleteBlocks[key] = std::move( block );
}
