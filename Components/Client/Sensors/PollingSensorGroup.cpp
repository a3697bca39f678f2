// PollingSensorGroup.cpp - on-demand evaluation, pruning, parameterised sensors and the
// synchronisation of the sensor set.

#include "Client/Sensors/PollingSensorGroup.h"

#include <algorithm>

#include <boost/filesystem/path.hpp>

#include "Client/Questions/NodeCollection.h"
#include "Client/Sensors/SensorParams.h"
#include "Foundation/Assertions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/LogStream.h"
#include "Messages/ContentMessages.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Protobuf/SensorStatsMerge.h"
#include "Runtime/Clock.h"
#include "Runtime/StopException.h"

void Sensor::Initialize( NodeCollection const& nodes, SensorInterface const& sensorInterface ) {
    m_sensorInterface = &sensorInterface;
    m_nodeAddresses = nodes.NodeOrder();
    Range<unsigned const*> const addresses = NodeAddresses();
    NodesChanged( addresses, Range<unsigned const*>(), addresses );
}

Range<unsigned const*> Sensor::NodeAddresses() const {
    if ( m_nodeAddresses.empty() ) {
        return Range<unsigned const*>();
    }
    return Range<unsigned const*>( m_nodeAddresses.data(),
                                   m_nodeAddresses.data() + m_nodeAddresses.size() );
}

PollingSensor::PollingSensor( SensorEvaluationInterface& evaluator,
                              TimeDifference pruneInterval,
                              unsigned historyRowsToRetain,
                              unsigned statisticsDaysToRetain )
    : m_evaluator( evaluator ),
      m_pruneInterval( pruneInterval ),
      m_historyRowsToRetain( historyRowsToRetain ),
      m_statisticsDaysToRetain( statisticsDaysToRetain ) {}

void PollingSensor::StartPeriodicPruning() {
    KORVEL_ASSERT( m_sensorInterface != 0 );
    m_sensorInterface->scheduler->Schedule(
        [this]( WorkEvent const& event ) { return PruneHistory( event ); }, MonotonicTime( 0 ) );
}

WorkReply PollingSensor::PruneHistory( WorkEvent const& event ) {
    KORVEL_LOG( 40, "Begin PollingSensor PruneHistory" );
    if ( !event.flushing ) {
        m_evaluator.PruneHistory( m_historyRowsToRetain );
        m_evaluator.PruneStatistics( event.now -
                                     TimeDifference( m_statisticsDaysToRetain * 86400.0 ) );
    }
    KORVEL_LOG( 40, "Exit PollingSensor PruneHistory" );
    return event.AgainAt( event.monotonicNow + m_pruneInterval );
}

WorkReply PollingSensor::OnDemand( WorkEvent const& event, unsigned sensorHash ) {
    KORVEL_LOG( 40, "Begin PollingSensor OnDemand" );
    if ( event.flushing ) {
        KORVEL_LOG( 40, "Exit PollingSensor Poll (quitting true)" );
        WorkReply reply;
        reply.quit = true;
        return reply;
    }
    KORVEL_LOG( 40, "PollingSensor OnDemand: Not cancelling" );
    SensorEvaluationData sensor;
    if ( m_evaluator.GetSensorToEvaluate( sensor, sensorHash ) ) {
        EvaluateSensor( sensor, event.now );
    }
    KORVEL_LOG( 40, "Exit PollingSensor OnDemand (quitting false)" );
    return WorkReply();
}

void PollingSensor::EvaluateSensor( SensorEvaluationData const& sensor, AbsoluteTime time ) {
    SensorInterface const* iface = m_sensorInterface;
    KORVEL_ASSERT( iface != 0 );
    Clock& clock = m_evaluator.GetClock();
    MonotonicTime const start = clock.NowMonotonic();
    try {
        m_evaluator.EvaluateAndReport( sensor, *iface, NodeAddresses(), time );
    } catch ( StopException const& ) {
        KORVEL_LOG( 10, "PollingSensor EvaluateAndReport threw StopException." );
        return;
    } catch ( ... ) {
        KORVEL_LOG(
            0, "PollingSensor EvaluateAndReport threw exception: " << WhatOfCaughtException() );
    }
    double const elapsed = ( clock.NowMonotonic() - start ).Seconds();
    if ( elapsed > 0.1 ) {
        clock.SleepFor( TimeDifference( elapsed <= 0.2 ? 10 * elapsed : 2.0 ) );
    }
}

PollingSensorGroup::PollingSensorGroup( ThreadModel& threadModel,
                                        Clock& clock,
                                        std::string const& folder,
                                        unsigned seed,
                                        MainWorkSchedule& mainSchedule,
                                        ObservationReportProcessor processor,
                                        SensorEvaluationInterface& evaluator,
                                        ActionStatusSource& actions,
                                        TimeDifference actionStatusSensorInterval,
                                        TimeDifference pruneInterval,
                                        unsigned historyRowsToRetain,
                                        unsigned statisticsDaysToRetain )
    : m_clock( clock ),
      m_thread( clock, threadModel, seed, mainSchedule, processor ),
      m_folder( folder ),
      m_mainSchedule( mainSchedule ),
      m_processor( std::move( processor ) ),
      m_evaluator( evaluator ),
      m_pollingSensor( evaluator, pruneInterval, historyRowsToRetain, statisticsDaysToRetain ),
      m_actions( actions ),
      m_actionStatusSensorInterval( actionStatusSensorInterval ) {
    m_random.Reset( seed );
    FileUtils::MoveFiles( m_folder, ProgressFolder(), ".*\\.progress" );
}

PollingSensorGroup::~PollingSensorGroup() {
    Stop();
}

void PollingSensorGroup::Start( NodeCollection const& nodes ) {
    if ( !m_thread.IsStopped() ) {
        KORVEL_LOG( 40, "Sensor Thread is Already started... not starting it again." );
        return;
    }
    m_pollingSensor.Initialize( nodes, m_thread.GetSensorInterface() );
    m_pollingSensor.StartPeriodicPruning();
    m_thread.Start();
}

void PollingSensorGroup::Stop() {
    m_thread.Stop();
}

bool PollingSensorGroup::IsStopped() const {
    return m_thread.IsStopped();
}

void PollingSensorGroup::ScheduleOnDemand( unsigned sensorHash, double maxDelaySeconds ) {
    TimeDifference const delay( maxDelaySeconds * m_random.UniformFraction() );
    KORVEL_LOG( 40, "Schedule OnDemand for " << sensorHash << " at " << m_clock.Now() + delay );
    m_thread.GetSensorInterface().scheduler->Schedule(
        [this, sensorHash]( WorkEvent const& event ) {
            return m_pollingSensor.OnDemand( event, sensorHash );
        },
        m_clock.NowMonotonic() + delay );
}

namespace {

struct BuiltIn {
    std::uint32_t hash;
    char const* name;
};

constexpr BuiltIn BUILT_INS[] = {
    { BuiltInSensorHash::DownloadStatuses, "Download Statuses" },
    { BuiltInSensorHash::ManualGroupMembership, "Manual Group Membership" },
    { BuiltInSensorHash::ActionStatuses, "Action Statuses" },
    { BuiltInSensorHash::IPAddress, "IP Address" },
    { BuiltInSensorHash::ComputerName, "Computer Name" },
    { BuiltInSensorHash::ComputerID, "Computer ID" },
};

}  // namespace

bool PollingSensorGroup::IsBuiltInSensor( unsigned hash ) {
    return std::any_of( std::begin( BUILT_INS ), std::end( BUILT_INS ),
                        [hash]( BuiltIn const& b ) { return b.hash == hash; } );
}

std::string PollingSensorGroup::GetSensorNameFromHash( unsigned hash ) const {
    for ( BuiltIn const& b : BUILT_INS ) {
        if ( b.hash == hash ) {
            return b.name;
        }
    }
    return m_evaluator.GetNameFromHash( hash );
}

void PollingSensorGroup::SensorHashHandler( SensorHashMessage const& message ) {
    m_pendingHashSets.push_back( message );
}

SensorHashSet PollingSensorGroup::GetNextSensorHashSet() {
    while ( !m_pendingHashSets.empty() ) {
        SensorHashSet const set = m_pendingHashSets.front();
        m_pendingHashSets.pop_front();
        std::vector<unsigned> local( set.hashes.size() );
        bool differs = false;
        for ( unsigned i = 0; i < local.size(); ++i ) {
            local[i] = m_evaluator.CalculateBucketHashNoTemp( set.GetBitPattern( i ),
                                                              set.GetBitPattern( i + 1 ) );
            differs = differs || local[i] != set.hashes[i];
        }
        if ( differs ) {
            KORVEL_LOG( 40, "Return next Hash Set, FixedBits= " << set.fixedBits );
            return SensorHashSet( local, set.fixedBits, set.fixedBitCount, set.hashBitCount );
        }
        KORVEL_LOG( 40, "Hash set ignored... sensors already match.  FixedBits=" << set.fixedBits );
    }
    KORVEL_LOG( 40, "Return Top Level Hash Set for Registration." );
    return m_evaluator.GetSensorHashesNoTemp();
}

bool PollingSensorGroup::AddSensorHandler(
    std::pair<AddSensorMessageClear, AddSensorMessageSigned>& message ) {
    if ( message.first.ttl == 0 ) {
        return false;
    }
    --message.first.ttl;
    AddSensorMessageSigned const& body = message.second;
    bool changed = false;
    bool adding = true;
    try {
        if ( body.nameHash != 0 || body.contentHash != 0 ) {
            changed = m_evaluator.AddSensor( MakeSensorEvaluationData( message ) );
            adding = false;
            if ( m_evaluator.DeleteSensorsBetween( body.previousHash, body.nameHash ) ) {
                changed = true;
            }
            if ( m_evaluator.DeleteSensorsBetween( body.nameHash, body.nextHash ) ) {
                changed = true;
            }
            return changed;
        }
        adding = false;
        return m_evaluator.DeleteSensorsBetween( body.previousHash, body.nextHash );
    } catch ( BasicException const& e ) {
        KORVEL_LOG( 0, "AddSensorHandler threw exception, diagnostic msg=" << e.what() );
    } catch ( ... ) {
        KORVEL_LOG( 0, "AddSensorHandler threw exception: " << WhatOfCaughtException() );
    }
    return adding ? false : changed;
}

unsigned PollingSensorGroup::MakeParameterisedSensor( std::string const& text ) {
    SensorParamsData const data = ParseSensorParams( text );
    std::uint32_t const source = data.GetSourceHash();
    SensorEvaluationData sensor;
    if ( !m_evaluator.GetSensorToEvaluate( sensor, source ) ) {
        throw SensorParamParseError( "SourceSensorNotFound" );
    }
    std::vector<SensorParameterValue> const parameters = data.GetParams();
    std::string const name = data.GetName();
    sensor.SubstituteParameters( parameters, name, source );
    m_evaluator.AddSensor( sensor );
    return sensor.what_hash;
}

void PollingSensorGroup::AddSensorWithParams( std::string const& text ) {
    MakeParameterisedSensor( text );
}

void PollingSensorGroup::AddSensorWithParams( std::string const& text, AbsoluteTime expiration ) {
    DeleteExpiredTemporarySensors( m_clock.Now() );
    unsigned const id = MakeParameterisedSensor( text );
    auto const [entry, added] = m_temporarySensorExpiry.emplace( id, expiration );
    if ( !added && entry->second.Seconds() < expiration.Seconds() ) {
        entry->second = expiration;
    }
}

void PollingSensorGroup::DeleteExpiredTemporarySensors( AbsoluteTime now ) {
    for ( auto it = m_temporarySensorExpiry.begin(); it != m_temporarySensorExpiry.end(); ) {
        if ( it->second.Seconds() < now.Seconds() ) {
            m_evaluator.DeleteTemporarySensor( it->first );
            it = m_temporarySensorExpiry.erase( it );
        } else {
            ++it;
        }
    }
}

void PollingSensorGroup::MergeSensorStatistics( QueryMessage314::SensorStatsRequest const& request,
                                                QueryMessage314::SensorStatsResponse& response ) {
    std::map<std::uint32_t, int> index;
    for ( int i = 0; i < response.stats_size(); ++i ) {
        index.emplace( response.stats( i ).what_hash(), i );
    }
    for ( std::uint32_t hash : request.what_hashes() ) {
        auto const statistics = m_evaluator.GetStatistics( hash );
        if ( !statistics.Exists() ) {
            continue;
        }
        auto const found = index.find( hash );
        if ( found != index.end() ) {
            QueryMessage314::MergeSensorStats( statistics.Get().second,
                                               *response.mutable_stats( found->second ) );
        } else {
            *response.add_stats() = statistics.Get().second;
        }
    }
}
