// SensorReplies.cpp - what a registering agent lacks of the served sensors, the escalation of an
// agent that keeps failing to synchronise, and the sensor statistics questions.

#include "Server/Registration/SQLNetConfig.h"

#include <algorithm>
#include <cmath>

#include "Cryptosystem/Authentication.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Messages/LabeledBlock.h"
#include "Network/SocketAddress.h"
#include "Runtime/Clock.h"
#include "Runtime/Mutex.h"
#include "Runtime/ReadWriteLock.h"
#include "Runtime/StopInterface.h"
#include "Server/Database/SQLControlMessagePusher.h"
#include "Server/Registration/AlwaysSendSensors.h"
#include "Server/Registration/RegistrationReply.h"
#include "Server/Registration/SensorBlockMessages.h"
#include "Server/SensorStats/ServerSensorStats.h"

namespace {

constexpr unsigned kTopOfSpace = 0xFFFFFFFFu;
// Finer sets than this make the server compare and answer more buckets than any agent needs.
constexpr unsigned kMaxHashBitCount = 14;
// Sub-hash messages of one agent remembered until it answers them.
constexpr std::size_t kMaxAskedHashSets = 16;

bool SensorSendStopped( StopInterface* stop ) {
    return stop != nullptr && stop->IsStopped();
}

bool Skipped( SensorEvaluationData const& sensor, bool noTemp ) {
    return noTemp && sensor.source_what_hash != 0;
}

using SensorMap = std::map<unsigned, SensorEvaluationData>;

// The sensors with low <= name hash < high (high 0: up to the top, the top itself excluded),
// found from the map's order rather than by walking the whole map.
template <typename Visit>
void ForEachInRange( SensorMap const& sensors, unsigned low, unsigned high, bool noTemp, Visit visit ) {
    unsigned const end = high == 0 ? kTopOfSpace : high;
    for ( auto it = sensors.lower_bound( low ); it != sensors.end() && it->first < end; ++it ) {
        if ( !Skipped( it->second, noTemp ) ) {
            visit( it->first, it->second );
        }
    }
}

// The largest name hash below low (0 when none) and the smallest not below the range's end
// (the top of the space when none).
std::pair<unsigned, unsigned> Neighbours( SensorMap const& sensors,
                                          unsigned low,
                                          unsigned high,
                                          bool noTemp ) {
    unsigned previous = 0;
    for ( auto it = sensors.lower_bound( low ); it != sensors.begin(); ) {
        --it;
        if ( !Skipped( it->second, noTemp ) ) {
            previous = it->first;
            break;
        }
    }
    unsigned next = kTopOfSpace;
    unsigned const end = high == 0 ? kTopOfSpace : high;
    for ( auto it = sensors.lower_bound( end ); it != sensors.end(); ++it ) {
        if ( !Skipped( it->second, noTemp ) ) {
            next = it->first;
            break;
        }
    }
    return { previous, next };
}

}  // namespace

struct SQLNetConfig::SensorSend {
    SensorSend( MessageSender& sender,
                MessageEndpoint& endpoint,
                StopInterface* stop,
                std::string const& label,
                unsigned ttl,
                bool noTemp,
                SensorSyncKey const& key,
                unsigned signingBudget )
        : reply( sender, endpoint ),
          stop( stop ),
          label( label ),
          clear( ttl ),
          noTemp( noTemp ),
          key( key ),
          signingBudget( signingBudget ) {}

    RegistrationReply reply;
    StopInterface* const stop;
    std::string const& label;
    AddSensorMessageClear const clear;
    bool const noTemp;
    SensorSyncKey const key;
    // Blocks signed on demand (gap and sub-hash messages) that this registration may still sign.
    unsigned signingBudget;
    Owned<AuthenticationCreator*, DisposeByDeleting> signer;

    bool Stopped() const { return SensorSendStopped( stop ); }
};

// ---- Mode and escalation.

SQLNetConfig::SensorSync SQLNetConfig::ChooseSensorMode( RequestNetConfigMessage const& request,
                                                         unsigned buildNumber,
                                                         unsigned superHash,
                                                         unsigned superHashNoTemp ) const {
    SensorSync sync;
    sync.noTemp = request.version > 0x1000313u && m_useOldTempSensors.Get() == 0 &&
                  buildNumber >= 1121 && buildNumber <= 5999;
    sync.serverSuperHash = sync.noTemp ? superHashNoTemp : superHash;
    sync.superHashWithTemp = superHash;
    return sync;
}

SQLNetConfig::SensorSyncKey SQLNetConfig::MakeSensorSyncKey( RequestNetConfigMessage const& request,
                                                             MessageEndpoint const& endpoint ) {
    SensorSyncKey key;
    key.computerId = request.counters.Get( ActivityCounters::computerID );
    key.address =
        GetIP6PortAddress( const_cast<MessageEndpoint&>( endpoint ).GetSendAddress().NATAddress() )
            .Address();
    return key;
}

SQLNetConfig::SensorSyncState* SQLNetConfig::FindSensorSyncState( SensorSyncKey const& key,
                                                                  AbsoluteTime now,
                                                                  bool create ) {
    double const seconds = std::isnan( now.Seconds() ) ? 0.0 : now.Seconds();
    double const cutoff = seconds - m_sensorSyncMaxAge.Seconds();
    while ( !m_sensorSyncByAge.empty() && m_sensorSyncByAge.begin()->first < cutoff ) {
        m_sensorSync.erase( m_sensorSyncByAge.begin()->second );
        m_sensorSyncByAge.erase( m_sensorSyncByAge.begin() );
    }
    auto found = m_sensorSync.find( key );
    if ( found == m_sensorSync.end() ) {
        if ( !create ) {
            return nullptr;
        }
        while ( !m_sensorSyncByAge.empty() &&
                m_sensorSync.size() >= std::max<std::size_t>( m_sensorSyncMaxAgents, 1 ) ) {
            m_sensorSync.erase( m_sensorSyncByAge.begin()->second );
            m_sensorSyncByAge.erase( m_sensorSyncByAge.begin() );
            ++m_sensorSyncDropped;
        }
        found = m_sensorSync.emplace( key, SensorSyncState() ).first;
    } else if ( create ) {
        m_sensorSyncByAge.erase( { found->second.lastSeen, key } );
    }
    if ( create ) {
        found->second.lastSeen = seconds;
        m_sensorSyncByAge.emplace( seconds, key );
    }
    return &found->second;
}

void SQLNetConfig::EscalateSensorSync( AbsoluteTime now,
                                       RequestNetConfigMessage const& request,
                                       MessageEndpoint& endpoint,
                                       std::string const& label,
                                       SensorSync& sync ) {
    sync.triesExhausted = false;
    sync.sendDeleteAll = false;
    sync.sendAll = false;
    if ( !request.reRegistration || m_sensorsLoaded.Get() == 0 ) {
        return;
    }
    SensorSyncKey const key = MakeSensorSyncKey( request, endpoint );
    if ( request.superSensorHash == sync.serverSuperHash ) {
        MutexLock const lock = LockMutex( *m_stateMutex );
        if ( SensorSyncState* const state = FindSensorSyncState( key, now, false ) ) {
            state->tries = 0;
            state->asked.clear();
        }
        return;
    }
    KORVEL_LOG( 80, label << ": SuperHash mismatch: client=" << request.superSensorHash
                          << " server=" << sync.serverSuperHash );
    std::vector<unsigned> const& hashes = request.sensorHashSet.hashes;
    bool const zeroHash = std::find( hashes.begin(), hashes.end(), 0u ) != hashes.end();
    if ( zeroHash ) {
        KORVEL_LOG( 40, label << ": Zero Hash from client, skip straight to delete all and send all" );
    }
    std::uint64_t const max = m_sensorMaxDiffTries.Get();
    MutexLock const lock = LockMutex( *m_stateMutex );
    SensorSyncState& state = *FindSensorSyncState( key, now, true );
    std::uint64_t tries = 0;
    if ( state.serverHash == sync.serverSuperHash ) {
        tries = ++state.tries;
        if ( zeroHash && tries < 3 * max ) {
            tries = 3 * max;
            state.tries = static_cast<unsigned>( std::min<std::uint64_t>( tries, kTopOfSpace ) );
        }
        if ( tries > 2 ) {
            KORVEL_LOG( 40, label << ": DiffTryCounter=" << tries );
        }
    } else {
        state.tries = 0;
    }
    sync.triesExhausted = tries >= max;
    state.serverHash = sync.serverSuperHash;
    if ( tries >= 2 * max ) {
        KORVEL_LOG( 40, label << ": Failing to sync sensors. Reset NoTempSensorsFlag, so that we "
                                 "will sync all sensors, hopefully that will help." );
        sync.noTemp = false;
        sync.serverSuperHash = sync.superHashWithTemp;
    }
    if ( tries >= 3 * max ) {
        KORVEL_LOG( 40, label << ": Failing to sync sensors. Send DeleteAll message, hopefully "
                                 "that will help." );
        sync.sendDeleteAll = true;
    }
    if ( tries >= 3 * max + 1 ) {
        KORVEL_LOG( 40, label << ": Failing to sync sensors. Send All sensor messages, hopefully "
                                 "that will help." );
        state.tries = 0;
        sync.sendAll = true;
        sync.sendDeleteAll = false;
    }
}

void SQLNetConfig::RememberAskedHashSet( SensorSyncKey const& key, AskedHashSet const& asked ) {
    MutexLock const lock = LockMutex( *m_stateMutex );
    std::vector<AskedHashSet>& list = FindSensorSyncState( key, m_clock.Now(), true )->asked;
    list.erase( std::remove( list.begin(), list.end(), asked ), list.end() );
    if ( list.size() >= kMaxAskedHashSets ) {
        list.erase( list.begin() );
    }
    list.push_back( asked );
}

bool SQLNetConfig::AcceptHashSet( SensorSyncKey const& key,
                                  SensorHashSet const& set,
                                  std::string const& label ) {
    bool accepted = set.hashBitCount <= kMaxHashBitCount &&
                    unsigned( set.fixedBitCount ) + set.hashBitCount <= 32 &&
                    set.hashes.size() == ( std::size_t( 1 ) << set.hashBitCount ) &&
                    set.fixedBits == SensorHashSet::GetFixedBits( set.fixedBits, set.fixedBitCount );
    // A set with fixed bits answers a sub-hash message; it is served once, and only to the agent
    // that was asked for it.
    if ( accepted && set.fixedBitCount != 0 ) {
        AskedHashSet const asked{ set.fixedBits, set.fixedBitCount, set.hashBitCount };
        MutexLock const lock = LockMutex( *m_stateMutex );
        SensorSyncState* const state = FindSensorSyncState( key, m_clock.Now(), false );
        auto const found = state == nullptr
                               ? std::vector<AskedHashSet>::iterator()
                               : std::find( state->asked.begin(), state->asked.end(), asked );
        accepted = state != nullptr && found != state->asked.end();
        if ( accepted ) {
            state->asked.erase( found );
        }
    }
    if ( !accepted ) {
        ++m_sensorHashSetsRefused;
        KORVEL_LOG( 20, label << ": Refused sensor hash set FixedBits=" << set.fixedBits
                              << " fixedBitCount=" << unsigned( set.fixedBitCount )
                              << " hashBitCount=" << unsigned( set.hashBitCount )
                              << " buckets=" << set.hashes.size() );
    }
    return accepted;
}

// ---- The reply.

bool SQLNetConfig::DoSensors( AbsoluteTime,
                              RequestNetConfigMessage const& request,
                              MessageEndpoint& endpoint,
                              StopInterface* stop,
                              std::string const& label,
                              unsigned serverSuperHash,
                              bool triesExhausted,
                              unsigned ttl,
                              bool noTemp,
                              bool sendDeleteAll,
                              bool sendAll ) {
    if ( m_sensorsLoaded.Get() == 0 || m_configLoaded.load() == 0 ||
         m_valuesAndSettingsLoaded.Get() == 0 ) {
        KORVEL_LOG( 80, label << ": Skipped sending Sensors because not loaded." );
        return false;
    }
    if ( !request.reRegistration ) {
        return false;
    }
    if ( request.superSensorHash == serverSuperHash && GetAlwaysSendSensorsFlag() == 0 ) {
        return false;
    }
    KORVEL_LOG( 40, label << ": SensorSuperHash mismatch. client=" << request.superSensorHash
                          << " server=" << serverSuperHash );
    SensorSend send( m_messageSender, endpoint, stop, label, ttl, noTemp,
                     MakeSensorSyncKey( request, endpoint ), m_sensorGapSigningLimit.Get() );
    if ( sendDeleteAll ) {
        SendDeleteAllSensorsMessage( send );
        return false;
    }
    // Counts this registration among the full senders; false when the limit refuses it.
    auto const admit = [this, &label]( char const* refusal ) {
        unsigned const before = m_sensorConnectionCount.Increment();
        unsigned const limit = m_sensorConnectionLimit.Get();
        if ( limit == 0 || before <= limit ) {
            return true;
        }
        m_sensorConnectionCount.Decrement();
        KORVEL_LOG( 40, label << ": " << refusal << before << " is over limit=" << limit );
        return false;
    };
    if ( sendAll ) {
        if ( admit( "SendAllSensors would happen, but sensor connection count=" ) ) {
            try {
                SendAllSensorMessages( send );
            } catch ( ... ) {
                m_sensorConnectionCount.Decrement();
                throw;
            }
            m_sensorConnectionCount.Decrement();
        }
        return false;
    }
    if ( !triesExhausted ) {
        std::set<unsigned> diff;
        {
            ReadLock const lock = LockForReading( *m_contentLock );
            SensorDiffs const& diffs = noTemp ? m_sensorDiffsNoTemp : m_sensorDiffs;
            auto const found = diffs.find( request.superSensorHash );
            if ( found != diffs.end() && found->second.size() < m_sensorDiffSizeLimit.Get() ) {
                diff = found->second;
            }
        }
        if ( !diff.empty() ) {
            SendSensorMessages( send, diff );
            return false;
        }
    }
    if ( !admit( "Non-diffed SendSensors would happen, but sensor connection count=" ) ) {
        return false;
    }
    bool stopped = false;
    try {
        SensorHashSet const& set = request.sensorHashSet;
        if ( AcceptHashSet( send.key, set, label ) ) {
            std::uint8_t hashBits = 0;
            {
                ReadLock const lock = LockForReading( *m_contentLock );
                hashBits = m_sensorHashBits;
            }
            bool const topLevel = set.fixedBitCount == 0 && set.hashBitCount == hashBits;
            std::vector<unsigned> const server = ServerBucketHashes( set, topLevel, noTemp );
            for ( unsigned i = 0; i < set.hashes.size() && !stopped; ++i ) {
                unsigned const low = set.GetBitPattern( i );
                unsigned const high = set.GetBitPattern( i + 1 );
                if ( topLevel ) {
                    KORVEL_LOG( 40, label << ": TopSensorHash mismatch. client=" << set.hashes[i]
                                          << " server=" << server[i] );
                } else if ( server[i] != set.hashes[i] ) {
                    KORVEL_LOG( 40, label << ": SensorHash mismatch. client=" << set.hashes[i]
                                          << " server=" << server[i] << " (" << low << ","
                                          << high << ")" );
                }
                if ( server[i] != set.hashes[i] ) {
                    SendSensorMessages( send, set, i, low, high );
                    stopped = send.Stopped();
                }
            }
        }
    } catch ( ... ) {
        m_sensorConnectionCount.Decrement();
        throw;
    }
    m_sensorConnectionCount.Decrement();
    return stopped;
}

std::vector<unsigned> SQLNetConfig::ServerBucketHashes( SensorHashSet const& set,
                                                        bool topLevel,
                                                        bool noTemp ) {
    std::vector<unsigned> hashes( set.hashes.size(), 0 );
    ReadLock const lock = LockForReading( *m_contentLock );
    if ( topLevel ) {
        SensorHashSet const& server = noTemp ? m_sensorHashSetNoTemp : m_sensorHashSet;
        std::copy_n( server.hashes.begin(), std::min( server.hashes.size(), hashes.size() ),
                     hashes.begin() );
        return hashes;
    }
    // With temp sensors the sub-level answer is compared with 0, so every non-empty bucket is
    // served.
    if ( noTemp ) {
        std::vector<unsigned> contents;
        for ( unsigned i = 0; i < hashes.size(); ++i ) {
            contents.clear();
            ForEachInRange( m_sensorDefinitions, set.GetBitPattern( i ), set.GetBitPattern( i + 1 ),
                            true, [&contents]( unsigned, SensorEvaluationData const& sensor ) {
                                contents.push_back( sensor.content_hash );
                            } );
            hashes[i] = SensorHashSet::MakeHashOfHashes( contents );
        }
    }
    return hashes;
}

// ---- The senders.

void SQLNetConfig::SendSensorMessages( SensorSend& send,
                                       SensorHashSet const& set,
                                       unsigned index,
                                       unsigned low,
                                       unsigned high ) {
    std::size_t count = 0;
    std::vector<unsigned> names;
    std::pair<unsigned, unsigned> neighbours;
    unsigned const subHashLimit = m_sensorSubHashLimit.Get();
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        ForEachInRange( m_sensorDefinitions, low, high, send.noTemp,
                        [&count]( unsigned, SensorEvaluationData const& ) { ++count; } );
        if ( count <= subHashLimit ) {
            names.reserve( count );
            ForEachInRange(
                m_sensorDefinitions, low, high, send.noTemp,
                [&names]( unsigned name, SensorEvaluationData const& ) { names.push_back( name ); } );
            neighbours = Neighbours( m_sensorDefinitions, low, high, send.noTemp );
        }
    }
    if ( count > subHashLimit ) {
        SendSensorSubHashMessage( send, set, index );
        return;
    }
    if ( names.empty() ) {
        KORVEL_LOG( 40, "Send Init AddSensorMessage (empty) NameHash=0 contentHash=0 prevHash="
                            << neighbours.first << " nextHash=" << neighbours.second );
        KeptSignedBlock const gap = GetGapBlock( send, neighbours.first, neighbours.second );
        if ( !gap.Empty() ) {
            send.reply.SendSignedPairNow( send.clear, gap );
        }
        return;
    }
    SendThrottledSensorBlocks( send, names, send.noTemp, false );
}

void SQLNetConfig::SendSensorSubHashMessage( SensorSend& send,
                                             SensorHashSet const& set,
                                             unsigned index ) {
    unsigned char const fixedBitCount =
        static_cast<unsigned char>( set.fixedBitCount + set.hashBitCount );
    unsigned const fixedBits = set.GetBitPattern( index );
    unsigned char const hashBitCount =
        std::min<unsigned char>( set.hashBitCount, static_cast<unsigned char>( 32 - fixedBitCount ) );
    std::vector<std::vector<unsigned>> buckets( std::size_t( 1 ) << hashBitCount );
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        ForEachInRange( m_sensorDefinitions, set.GetBitPattern( index ),
                        set.GetBitPattern( index + 1 ), send.noTemp,
                        [&]( unsigned name, SensorEvaluationData const& sensor ) {
                            if ( SensorHashSet::GetFixedBits( name, fixedBitCount ) == fixedBits ) {
                                buckets[SensorHashSet::GetIndex( name, fixedBitCount, hashBitCount )]
                                    .push_back( sensor.content_hash );
                            }
                        } );
    }
    std::vector<unsigned> hashes;
    hashes.reserve( buckets.size() );
    for ( std::vector<unsigned> const& bucket : buckets ) {
        hashes.push_back( SensorHashSet::MakeHashOfHashes( bucket ) );
    }
    SensorHashMessage const message( SensorHashSet( hashes, fixedBits, fixedBitCount, hashBitCount ) );
    if ( send.signingBudget == 0 ) {
        ++m_sensorGapSigningsSkipped;
        KORVEL_LOG( 20, send.label << ": SensorHashMessage FixedBits=" << fixedBits
                                   << " left unsigned: the registration's signing budget is spent" );
        return;
    }
    --send.signingBudget;
    if ( send.signer.Get() == nullptr ) {
        send.signer = m_pusher.MakeSigner();
    }
    AuthenticatedBlock const block( *send.signer, m_protocol, IntendedForClientControl(), message );
    RememberAskedHashSet( send.key, AskedHashSet{ fixedBits, fixedBitCount, hashBitCount } );
    KORVEL_LOG( 40, "Send Init SensorHashMessage FixedBits=" << fixedBits << " fixedBitCount="
                                                             << unsigned( fixedBitCount )
                                                             << " hashBitCount="
                                                             << unsigned( hashBitCount ) );
    send.reply.SendNow( IntendedForVerificationFromServer(), block );
}

std::size_t SQLNetConfig::AppendSensorBlock( SensorSend& send,
                                             unsigned nameHash,
                                             bool noTemp,
                                             char const* foundLog ) {
    KeptSignedBlock block;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        SensorBlockMap const& blocks = noTemp ? m_sensorBlocksNoTemp : m_sensorBlocks;
        auto const found = blocks.find( nameHash );
        if ( found == blocks.end() ) {
            return 0;
        }
        block = found->second.second;
    }
    KORVEL_LOG( 80, foundLog << nameHash );
    send.reply.AddSignedPair( send.clear, block );
    return block.Octets().size() + 14;
}

void SQLNetConfig::SendThrottledSensorBlocks( SensorSend& send,
                                              std::vector<unsigned> const& names,
                                              bool noTemp,
                                              bool all ) {
    char const* const prefix = all ? "Throttling sending of sensor msgs(all): "
                                   : "Throttling sending of sensor msgs: ";
    unsigned const senders = m_sensorConnectionCount.Get();
    unsigned const limit = m_sensorBytesPerSecondLimit.Get();
    double const rate = senders != 0 ? limit / senders : limit;
    AbsoluteTime const start = m_clock.Now();
    std::uint64_t bytes = 0;
    for ( std::size_t k = 0; k < names.size(); ++k ) {
        std::size_t const size =
            AppendSensorBlock( send, names[k], noTemp, "Found Signed AddSensorMessage NameHash=" );
        if ( size == 0 ) {
            KORVEL_LOG( 20, "Failed to find Signed AddSensorMessage NameHash=" << names[k] );
        }
        bytes += size;
        if ( send.Stopped() ) {
            send.reply.Drop();
            return;
        }
        if ( m_sensorConnectionLimit.Get() == 0 || rate == 0 ) {
            continue;
        }
        AbsoluteTime now = m_clock.Now();
        if ( now == start && ( k + 1 == names.size() || double( bytes ) > rate ) ) {
            now = start + TimeDifference( 0.001 );
        }
        double allowed = 0;
        if ( now > start && bytes != 0 ) {
            double const elapsed = ( now - start ).Seconds();
            KORVEL_LOG( 80, prefix << "throttle bytes seconds:" << elapsed );
            allowed = elapsed * rate;
            KORVEL_LOG( 80, prefix << "throttle bytes bytes:" << allowed << " totalBytes: " << bytes );
        }
        if ( double( bytes ) > allowed ) {
            double const delay = std::min( ( double( bytes ) - allowed ) / rate, 3.0 );
            KORVEL_LOG( 40, prefix << "bytesSent:" << bytes << " delay:" << delay );
            m_clock.SleepFor( TimeDifference( delay ) );
        }
    }
    send.reply.Flush();
    m_sensorBytesSent.Add( static_cast<unsigned>( std::min<std::uint64_t>( bytes, kTopOfSpace ) ) );
}

void SQLNetConfig::SendSensorMessages( SensorSend& send, std::set<unsigned> const& nameHashes ) {
    for ( unsigned const name : nameHashes ) {
        if ( AppendSensorBlock( send, name, send.noTemp, "Diff: Found Signed AddSensorMessage NameHash=" ) ==
             0 ) {
            KORVEL_LOG( 20, "Diff: Failed to find Signed AddSensorMessage NameHash="
                                << name << ". Sending a delete msg." );
            if ( name != 0 && name != kTopOfSpace ) {
                KORVEL_LOG( 40, "Send Init AddSensorMessage (empty) NameHash=0 contentHash=0 prevHash="
                                    << name - 1 << " nextHash=" << name + 1 );
                KeptSignedBlock const gap = GetGapBlock( send, name - 1, name + 1 );
                if ( !gap.Empty() ) {
                    send.reply.AddSignedPair( send.clear, gap );
                }
            }
        }
        if ( send.Stopped() ) {
            send.reply.Drop();
            return;
        }
    }
    send.reply.Flush();
}

void SQLNetConfig::SendAllSensorMessages( SensorSend& send ) {
    std::vector<unsigned> names;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        ForEachInRange(
            m_sensorDefinitions, 0, kTopOfSpace, false,
            [&names]( unsigned name, SensorEvaluationData const& ) { names.push_back( name ); } );
    }
    SendThrottledSensorBlocks( send, names, false, true );
}

void SQLNetConfig::SendDeleteAllSensorsMessage( SensorSend& send ) {
    KeptSignedBlock block;
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        auto const found = m_sensorDeleteBlocks.find( { 0u, kTopOfSpace } );
        if ( found != m_sensorDeleteBlocks.end() ) {
            block = found->second;
        }
    }
    if ( block.Empty() ) {
        KORVEL_LOG( 10, "Signed Block not found: Failed to Send Delete All SensorMessage" );
        return;
    }
    send.reply.SendNow( IntendedForVerificationFromServer(), block.ToAuthenticatedBlock() );
}

KeptSignedBlock SQLNetConfig::GetGapBlock( SensorSend& send, unsigned previous, unsigned next ) {
    std::pair<unsigned, unsigned> const key( previous, next );
    {
        ReadLock const lock = LockForReading( *m_contentLock );
        auto const found = m_sensorDeleteBlocks.find( key );
        if ( found != m_sensorDeleteBlocks.end() ) {
            return found->second;
        }
    }
    // Each block signed here costs a signature; one agent's request must not buy thousands.
    if ( send.signingBudget == 0 ) {
        ++m_sensorGapSigningsSkipped;
        KORVEL_LOG( 20, send.label << ": Gap message prevHash=" << previous << " nextHash=" << next
                                   << " left unsigned: the registration's signing budget is spent" );
        return KeptSignedBlock();
    }
    --send.signingBudget;
    if ( send.signer.Get() == nullptr ) {
        send.signer = m_pusher.MakeSigner();
    }
    KeptSignedBlock const block(
        AuthenticatedBlock( *send.signer, m_protocol, IntendedForClientControl(), SensorGapMessage( previous, next ) ) );
    WriteLock const lock = LockForWriting( *m_contentLock );
    if ( m_sensorDeleteBlocks.size() > m_maxDeletedBlocks.Get() ) {
        // The delete-all block comes from the publication and cannot be signed here again.
        std::pair<unsigned, unsigned> const all( 0u, kTopOfSpace );
        auto const kept = m_sensorDeleteBlocks.find( all );
        KeptSignedBlock deleteAll = kept == m_sensorDeleteBlocks.end() ? KeptSignedBlock() : kept->second;
        m_sensorDeleteBlocks.clear();
        if ( !deleteAll.Empty() ) {
            m_sensorDeleteBlocks.emplace( all, std::move( deleteAll ) );
        }
    }
    m_sensorDeleteBlocks[key] = block;
    return block;
}

// ---- Sensor statistics.

void SQLNetConfig::DoSensorStats( RequestNetConfigMessage const& request, MessageEndpoint& endpoint ) {
    // Two datagrams' worth of batch: on the heap, not on a handler thread's stack.
    auto const sender = std::make_unique<QueryMessageSender>( m_messageSender, endpoint );
    m_sensorStats.SendMessages( request.highestSensorStatsID, *sender );
    sender->Flush();
}

// ---- Diagnostics and tests.

void SQLNetConfig::AddSensorReplyDiagnostics( ServerDiagnosticData& data ) {
    std::size_t tracked = 0;
    {
        MutexLock const lock = LockMutex( *m_stateMutex );
        tracked = m_sensorSync.size();
    }
    data.AddKeyValue( "Sensor Sync Agents", static_cast<unsigned long>( tracked ) );
    data.AddKeyValue( "Sensor Sync Agents Dropped", GetSensorSyncStatesDropped() );
    data.AddKeyValue( "Sensor Hash Sets Refused", GetSensorHashSetsRefused() );
    data.AddKeyValue( "Sensor Signings Over Budget", GetSensorGapSigningsSkipped() );
}

std::size_t SQLNetConfig::GetSensorSyncStateCountForTesting() const {
    MutexLock const lock = LockMutex( *m_stateMutex );
    return m_sensorSync.size();
}

void SQLNetConfig::SetSensorSyncBoundsForTesting( std::size_t maxAgents, TimeDifference maxAge ) {
    MutexLock const lock = LockMutex( *m_stateMutex );
    m_sensorSyncMaxAgents = maxAgents;
    m_sensorSyncMaxAge = maxAge;
}

void SQLNetConfig::SetSensorPublicationForTesting( SensorPublicationForTesting const& publication ) {
    {
        WriteLock const lock = LockForWriting( *m_contentLock );
        m_sensorDefinitions = publication.definitions;
        m_sensorHashBits = publication.hashBits;
        m_sensorHashSet = publication.hashSet;
        m_sensorHashSetNoTemp = publication.hashSetNoTemp;
        m_sensorSuperHash = publication.superHash;
        m_sensorSuperHashNoTemp = publication.superHashNoTemp;
        m_sensorBlocks = publication.blocks;
        m_sensorBlocksNoTemp = publication.blocksNoTemp;
        m_sensorDiffs = publication.diffs;
        m_sensorDiffsNoTemp = publication.diffsNoTemp;
        m_sensorDiffHistory = publication.history;
        m_sensorDiffHistoryNoTemp = publication.historyNoTemp;
        m_sensorDeleteBlocks = publication.deleteBlocks;
    }
    m_sensorsLoaded = 1;
    m_configLoaded.store( 1 );
    m_valuesAndSettingsLoaded = 1;
}

SQLNetConfig::SensorPublicationForTesting SQLNetConfig::GetSensorPublicationForTesting() const {
    SensorPublicationForTesting publication;
    ReadLock const lock = LockForReading( *m_contentLock );
    publication.definitions = m_sensorDefinitions;
    publication.hashBits = m_sensorHashBits;
    publication.hashSet = m_sensorHashSet;
    publication.hashSetNoTemp = m_sensorHashSetNoTemp;
    publication.superHash = m_sensorSuperHash;
    publication.superHashNoTemp = m_sensorSuperHashNoTemp;
    publication.blocks = m_sensorBlocks;
    publication.blocksNoTemp = m_sensorBlocksNoTemp;
    publication.diffs = m_sensorDiffs;
    publication.diffsNoTemp = m_sensorDiffsNoTemp;
    publication.history = m_sensorDiffHistory;
    publication.historyNoTemp = m_sensorDiffHistoryNoTemp;
    publication.deleteBlocks = m_sensorDeleteBlocks;
    return publication;
}

void SQLNetConfig::SetSensorReplySettingsForTesting( SensorReplySettingsForTesting const& settings ) {
    m_sensorMaxDiffTries = settings.maxDiffTries;
    m_sensorConnectionLimit = settings.connectionLimit;
    m_sensorBytesPerSecondLimit = settings.bytesPerSecondLimit;
    m_sensorSubHashLimit = settings.subHashLimit;
    m_sensorDiffSizeLimit = settings.diffSizeLimit;
    m_useOldTempSensors = settings.useOldTempSensors;
    m_maxDeletedBlocks = settings.maxDeletedBlocks;
    m_sensorGapSigningLimit = settings.gapSigningLimit;
    m_defaultClientBuildVersion.store( settings.defaultClientBuildVersion );
}
