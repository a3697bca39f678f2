// SensorEvaluationInterface.cpp - the sensor set, evaluation, reporting and the id-range helpers.

#include "Client/Sensors/SensorEvaluationInterface.h"

#include <json/value.h>

#include <algorithm>
#include <limits>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorThread.h"
#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Runtime/Clock.h"
#include "Runtime/ThreadModel.h"
#include "XML/JSONWriter.h"

namespace {

constexpr unsigned TOP = std::numeric_limits<unsigned>::max();

}  // namespace

TimeDifference SensorValidityWindow( TimeDifference period ) {
    double const p = period.Seconds();
    return TimeDifference( p + std::min( std::max( p * 0.5, 300.0 ), 3600.0 ) );
}

SensorHashSet MakeSensorHashSet( std::string const& label,
                                 std::map<std::uint32_t, std::uint32_t> const& contentHashes ) {
    std::vector<std::vector<unsigned>> buckets( 4 );
    for ( auto const& [id, contentHash] : contentHashes ) {
        unsigned const bucket = SensorHashSet::GetIndex( id, 0, 2 );
        buckets[bucket].push_back( contentHash );
        KORVEL_LOG( 95, label << " bucket=" << bucket << " namehash=" << id
                              << " contenthash=" << contentHash );
    }
    std::vector<unsigned> hashes;
    for ( auto const& bucket : buckets ) {
        hashes.push_back( SensorHashSet::MakeHashOfHashes( bucket ) );
        KORVEL_LOG( 40, label << " tophash=" << hashes.back() );
    }
    return SensorHashSet( hashes, 0, 0, 2 );
}

SensorEvaluationInterface::SensorEvaluationInterface( ThreadModel& threadModel,
                                                      Clock& clock,
                                                      SensorDatabase& database,
                                                      unsigned maxSensorCallDepth,
                                                      bool logSensorExecutions )
    : maxSensorCallDepth( maxSensorCallDepth ),
      m_clock( clock ),
      m_mutex( threadModel.NewMutex( false ) ),
      m_cache( database ),
      m_logSensorExecutions( logSensorExecutions ) {}

SensorEvaluationInterface::~SensorEvaluationInterface() = default;

void SensorEvaluationInterface::InvalidateSuperHashes() {
    m_superHash = CachedHash();
    m_superHashNoTemp = CachedHash();
}

void SensorEvaluationInterface::ResetCachedSuperHashes() {
    MutexLock lock = LockMutex( *m_mutex );
    InvalidateSuperHashes();
}

void SensorEvaluationInterface::SetSyncCompletedFlag( bool flag ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_syncCompleted = flag;
}

bool SensorEvaluationInterface::GetSyncCompletedFlag() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_syncCompleted;
}

bool SensorEvaluationInterface::AddSensor( SensorEvaluationData const& sensor ) {
    MutexLock lock = LockMutex( *m_mutex );
    InvalidateSuperHashes();
    Potential<SensorEvaluationData> stored = m_cache.Get( sensor.what_hash );
    if ( stored.Exists() ) {
        if ( stored.Get().content_hash == sensor.content_hash ) {
            KORVEL_LOG( 40, "Name hash " << sensor.what_hash << " found, matching contenthash="
                                         << sensor.content_hash );
            return false;
        }
        KORVEL_LOG( 40, "Name hash " << sensor.what_hash << " found, mis-matching newcontenthash="
                                     << sensor.content_hash
                                     << " old=" << stored.Get().content_hash );
    } else {
        KORVEL_LOG( 90, "Name hash " << sensor.what_hash
                                     << " not found, add contenthash=" << sensor.content_hash );
    }
    m_cache.Add( sensor );
    return true;
}

void SensorEvaluationInterface::DeleteSensor( unsigned id ) {
    MutexLock lock = LockMutex( *m_mutex );
    InvalidateSuperHashes();
    m_cache.Delete( id );
}

void SensorEvaluationInterface::DeleteTemporarySensor( unsigned id ) {
    MutexLock lock = LockMutex( *m_mutex );
    InvalidateSuperHashes();
    m_cache.DeleteTemporary( id );
}

bool SensorEvaluationInterface::DeleteSensorsBetween( unsigned low, unsigned high ) {
    KORVEL_LOG( 40, "DeleteSensorsBetween start=" << low << " end=" << high );
    if ( low == TOP || high == 0 ) {
        return false;
    }
    unsigned const first = low == 0 ? 0 : low + 1;
    unsigned const last = high == TOP ? TOP : high - 1;
    MutexLock lock = LockMutex( *m_mutex );
    InvalidateSuperHashes();
    return m_cache.DeleteInRange( first, last );
}

void SensorEvaluationInterface::Clear() {
    MutexLock lock = LockMutex( *m_mutex );
    InvalidateSuperHashes();
    m_cache.DeleteAll();
    m_evaluationTimes.clear();
}

std::string SensorEvaluationInterface::GetNameFromHash( unsigned id ) const {
    MutexLock lock = LockMutex( *m_mutex );
    Potential<SensorEvaluationData> sensor = m_cache.Get( id );
    return sensor.Exists() ? sensor.Get().name : std::string();
}

TimeDifference SensorEvaluationInterface::GetDefaultMaxAge( unsigned id ) const {
    MutexLock lock = LockMutex( *m_mutex );
    Potential<SensorEvaluationData> sensor = m_cache.GetPlatformMultiSensor( id );
    if ( !sensor.Exists() ) {
        return TimeDifference( 1 );
    }
    return SensorValidityWindow( sensor.Get().period );
}

unsigned SensorEvaluationInterface::CalculateBucketHashNoTemp( unsigned low, unsigned high ) const {
    MutexLock lock = LockMutex( *m_mutex );
    unsigned const last = high == 0 ? TOP - 1 : high - 1;
    if ( high != 0 && high <= low ) {
        return SensorHashSet::MakeHashOfHashes( {} );
    }
    return SensorHashSet::MakeHashOfHashes( m_cache.GetHashesInRangeNoTemp( low, last ) );
}

std::map<unsigned, SensorEvaluationData> SensorEvaluationInterface::GetCopyOfAllSensors() const {
    MutexLock lock = LockMutex( *m_mutex );
    return m_cache.GetAll();
}

bool SensorEvaluationInterface::GetSensorToEvaluate( SensorEvaluationData& out, unsigned id ) {
    MutexLock lock = LockMutex( *m_mutex );
    if ( !m_syncCompleted ) {
        return false;
    }
    Potential<SensorEvaluationData> sensor = m_cache.GetPlatformMultiSensor( id );
    if ( !sensor.Exists() ) {
        return false;
    }
    out = std::move( sensor.Get() );
    return true;
}

AbsoluteTime SensorEvaluationInterface::GetSensorEvaluationTime( unsigned id,
                                                                 AbsoluteTime fallback ) const {
    MutexLock lock = LockMutex( *m_mutex );
    auto found = m_evaluationTimes.find( id );
    return found == m_evaluationTimes.end() ? fallback : found->second;
}

unsigned SensorEvaluationInterface::GetSuperHash() {
    MutexLock lock = LockMutex( *m_mutex );
    if ( !m_superHash.valid ) {
        SensorHashSet set = MakeSensorHashSet( "SensorHash", m_cache.GetHashes() );
        m_superHash.value = SensorHashSet::MakeHashOfHashes( set.hashes );
        m_superHash.valid = true;
    }
    return m_superHash.value;
}

unsigned SensorEvaluationInterface::GetSuperHashNoTemp() {
    MutexLock lock = LockMutex( *m_mutex );
    if ( !m_superHashNoTemp.valid ) {
        SensorHashSet set = MakeSensorHashSet( "SensorHashNoTemp", m_cache.GetHashesNoTemp() );
        m_superHashNoTemp.value = SensorHashSet::MakeHashOfHashes( set.hashes );
        m_superHashNoTemp.valid = true;
    }
    return m_superHashNoTemp.value;
}

SensorHashSet SensorEvaluationInterface::GetSensorHashesNoTemp() {
    std::map<std::uint32_t, std::uint32_t> hashes;
    {
        MutexLock lock = LockMutex( *m_mutex );
        hashes = m_cache.GetHashesNoTemp();
    }
    return MakeSensorHashSet( "SensorHashNoTemp", hashes );
}

SensorEvaluationResult SensorEvaluationInterface::EvaluateSensor(
    SensorEvaluationData const& sensor, unsigned callDepth, SensorEvaluationMode mode ) {
    {
        MutexLock lock = LockMutex( *m_mutex );
        if ( m_quarantineEnabled && m_cache.IsQuarantined( sensor.what_hash ) ) {
            return SensorEvaluationResult::Quarantined();
        }
    }
    AbsoluteTime const start = m_clock.Now();
    SensorEvaluationResult result = DoEvaluateSensor( sensor, callDepth, mode );
    {
        MutexLock lock = LockMutex( *m_mutex );
        m_cache.RecordExecution( start, sensor, result );
    }
    LogSensorExecution( sensor, result );
    return result;
}

void SensorEvaluationInterface::EvaluateAndReport( SensorEvaluationData const& sensor,
                                                   SensorInterface const& sensorInterface,
                                                   Range<unsigned const*> const& nodeIds,
                                                   AbsoluteTime time ) {
    SensorEvaluationResult result = EvaluateSensor( sensor, 0, SensorEvaluationMode::Normal );
    using Status = SensorEvaluationResult::ResultStatusType;
    if ( result.ResultStatus() == Status::Ok ) {
        ReportSensorResults( sensor, result.Strings(), sensorInterface, nodeIds, time );
        return;
    }
    KORVEL_LOG( 40, "Failure not empty for " << sensor.name << " error=" << result.ErrorMessage() );
    if ( result.ResultStatus() == Status::Timeout ||
         result.ResultStatus() == Status::ProcessLeaked ) {
        MutexLock lock = LockMutex( *m_mutex );
        m_cache.AddToQuarantine( sensor.what_hash, m_clock.Now(), result.ErrorMessage() );
    }
    ReportSensorResults( sensor, { "KRV-Error: " + result.ErrorMessage() }, sensorInterface,
                         nodeIds, time );
}

void SensorEvaluationInterface::ReportSensorResults( SensorEvaluationData const& sensor,
                                                     std::vector<std::string> const& strings,
                                                     SensorInterface const& sensorInterface,
                                                     Range<unsigned const*> const& nodeIds,
                                                     AbsoluteTime time ) {
    MutexLock lock = LockMutex( *m_mutex );
    KORVEL_LOG(
        80, "EvaluateAndReport Has Results, cnt= " << strings.size() << " name=" << sensor.name );
    std::string name = sensor.name;
    std::uint32_t hash = sensor.what_hash;
    if ( sensor.type == 6 && name.size() > 4 ) {
        bool stripped = true;
        if ( name.ends_with( " (L)" ) ) {
            name.resize( name.size() - 4 );
        } else if ( name.size() > 6 &&
                    ( name.starts_with( "Linux:" ) || name.starts_with( "Multi:" ) ) ) {
            name.erase( 0, 6 );
        } else {
            stripped = false;
        }
        if ( stripped ) {
            hash = HashedString::CalculateHash( name );
        }
    }
    TimeDifference const window = SensorValidityWindow( sensor.period );
    Observation observation;
    observation.observed = Interval<AbsoluteTime>{ time, time };
    observation.validity = Interval<AbsoluteTime>{ time - window, time + window };
    ObservedValueSet values;
    for ( std::string const& text : strings ) {
        KORVEL_LOG( 90, "Result for " << name << ": " << text );
        std::uint32_t const valueHash =
            HashedString::HashWithCaseFlag( text, sensor.ignore_case_flag );
        bool const added =
            values.insert( ObservedValue{ HashedString( valueHash, text ), {} } ).second;
        if ( sensor.keep_duplicates_flag || added ) {
            observation.values.push_back( ValueWithMultiplicity{ valueHash, 1.0 } );
        }
    }
    ObservationLongevity const longevity{
        Interval<TimeDifference>{ TimeDifference( 2592000 ), TimeDifference( 2678400 ) },
        Interval<std::uint64_t>{ std::numeric_limits<std::uint64_t>::max(),
                                 std::numeric_limits<std::uint64_t>::max() } };
    std::vector<ObservationReport> reports;
    std::size_t const count = nodeIds.size();
    std::size_t index = 0;
    for ( unsigned nodeId : nodeIds ) {
        ObservationReport report( nodeId, HashedString( hash, name ), longevity, false );
        report.observations.push_back( observation );
        if ( ++index == count ) {
            report.strings.swap( values );
        } else {
            report.strings = values;
        }
        reports.push_back( std::move( report ) );
    }
    KORVEL_ASSERT( sensorInterface.reporter != nullptr );
    sensorInterface.reporter->Report( reports );
    m_evaluationTimes[hash] = time;
}

void SensorEvaluationInterface::LogSensorExecution( SensorEvaluationData const& sensor,
                                                    SensorEvaluationResult const& result ) const {
    if ( !m_logSensorExecutions && GetDynamicLogThreshold() <= 40 ) {
        return;
    }
    try {
        std::string line = sensor.name;
        bool const temporary = sensor.IsTempSensor();
        if ( temporary ) {
            line += " [" + sensor.source_name + "]";
        }
        JSONWriter writer;
        Json::Value& root = writer.GetRoot();
        root = Json::Value( Json::objectValue );
        root["name"] = sensor.name;
        root["what_hash"] = Json::UInt( sensor.what_hash );
        root["content_hash"] = Json::UInt( sensor.content_hash );
        if ( temporary ) {
            root["source_name"] = sensor.source_name;
            root["source_what_hash"] = Json::UInt( sensor.source_what_hash );
            root["source_content_hash"] = Json::UInt( sensor.source_content_hash );
        }
        root["real_ms"] = result.GetTimes().elapsedTime.Seconds() / 0.001;
        if ( result.ResultStatus() != SensorEvaluationResult::ResultStatusType::Ok ) {
            root["error"] = result.ErrorMessage();
        } else {
            root["strings"] = Json::UInt( result.UniqueStringCount() );
            root["bytes"] = Json::UInt64( result.TotalStringBytes() );
        }
        if ( !sensor.parameters.empty() ) {
            Json::Value parameters( Json::objectValue );
            for ( auto const& parameter : sensor.parameters ) {
                parameters[parameter.key] = parameter.value;
            }
            root["parameters"] = parameters;
        }
        std::string json = writer.GetString( false );
        auto const first = json.find_first_not_of( " \t\r\n" );
        auto const last = json.find_last_not_of( " \t\r\n" );
        line += " " + ( first == std::string::npos ? std::string()
                                                   : json.substr( first, last - first + 1 ) );
        if ( m_logSensorExecutions ) {
            KORVEL_LOG_TO( 0, ::LogName::SensorHistory, 0, line );
        }
        KORVEL_LOG( 40, line );
    } catch ( ... ) {
    }
}

void SensorEvaluationInterface::SetEnableQuarantine( bool enable ) {
    bool changed = false;
    {
        MutexLock lock = LockMutex( *m_mutex );
        changed = m_quarantineEnabled != enable;
        m_quarantineEnabled = enable;
    }
    if ( changed ) {
        KORVEL_LOG( 0, "Sensor quarantine " << ( enable ? "enabled" : "disabled" ) );
    }
}

bool SensorEvaluationInterface::RemoveFromQuarantine( unsigned id ) {
    MutexLock lock = LockMutex( *m_mutex );
    return m_cache.RemoveFromQuarantine( id );
}

void SensorEvaluationInterface::ClearQuarantine() {
    MutexLock lock = LockMutex( *m_mutex );
    m_cache.ClearQuarantine();
}

std::vector<QuarantinedSensor> SensorEvaluationInterface::GetQuarantinedSensors() {
    MutexLock lock = LockMutex( *m_mutex );
    return m_cache.GetQuarantinedSensors();
}

std::vector<SensorHistoryItem> SensorEvaluationInterface::GetSensorHistory( unsigned count ) {
    MutexLock lock = LockMutex( *m_mutex );
    return m_cache.GetLastExecutions( count );
}

void SensorEvaluationInterface::PruneHistory( unsigned count ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_cache.PruneHistory( count );
}

void SensorEvaluationInterface::PruneStatistics( AbsoluteTime time ) {
    MutexLock lock = LockMutex( *m_mutex );
    m_cache.PruneStatistics( time );
}

Potential<std::pair<AbsoluteTime, QueryMessage314::SensorStats>>
SensorEvaluationInterface::GetStatistics( unsigned id ) {
    MutexLock lock = LockMutex( *m_mutex );
    return m_cache.GetStatistics( id );
}

// The id-range helpers over a map of definitions.

namespace {

bool InRange( unsigned id, unsigned low, unsigned high ) {
    unsigned const end = high == 0 ? TOP : high;
    return low <= id && id < end;
}

bool IsTempForCount( SensorEvaluationData const& sensor ) {
    return sensor.source_what_hash != 0;
}

template <typename Skip, typename Append>
void ListRange( SensorEvaluationInterface::SensorMap const& sensors,
                unsigned low,
                unsigned high,
                unsigned& before,
                unsigned& after,
                Skip skip,
                Append append ) {
    unsigned const end = high == 0 ? TOP : high;
    before = 0;
    after = TOP;
    for ( auto const& [id, sensor] : sensors ) {
        if ( skip( sensor ) ) {
            continue;
        }
        if ( id < low ) {
            before = id;
        } else if ( id < end ) {
            append( id, sensor );
        } else {
            after = id;
            return;
        }
    }
}

template <typename Skip>
unsigned CountRange( SensorEvaluationInterface::SensorMap const& sensors,
                     unsigned low,
                     unsigned high,
                     Skip skip ) {
    bool const toEnd = high == 0 || high == TOP;
    if ( !toEnd && high < low ) {
        return 0;
    }
    unsigned count = 0;
    for ( auto it = sensors.lower_bound( low ); it != sensors.end(); ++it ) {
        if ( !toEnd && it->first >= high ) {
            break;
        }
        if ( !skip( it->second ) ) {
            ++count;
        }
    }
    return count;
}

}  // namespace

unsigned SensorEvaluationInterface::NumberOfSensorsInRange( SensorMap const& sensors,
                                                            unsigned low,
                                                            unsigned high ) {
    return CountRange( sensors, low, high, []( SensorEvaluationData const& ) { return false; } );
}

unsigned SensorEvaluationInterface::NumberOfSensorsInRangeNoTemp( SensorMap const& sensors,
                                                                  unsigned low,
                                                                  unsigned high ) {
    return CountRange( sensors, low, high, IsTempForCount );
}

void SensorEvaluationInterface::GetCopyOfSensorHashesInRange( SensorMap const& sensors,
                                                              unsigned low,
                                                              unsigned high,
                                                              unsigned& before,
                                                              unsigned& after,
                                                              std::vector<unsigned>& ids ) {
    ListRange(
        sensors, low, high, before, after, []( SensorEvaluationData const& ) { return false; },
        [&]( unsigned id, SensorEvaluationData const& ) { ids.push_back( id ); } );
}

void SensorEvaluationInterface::GetCopyOfSensorHashesInRangeNoTemp( SensorMap const& sensors,
                                                                    unsigned low,
                                                                    unsigned high,
                                                                    unsigned& before,
                                                                    unsigned& after,
                                                                    std::vector<unsigned>& ids ) {
    ListRange( sensors, low, high, before, after, IsTempForCount,
               [&]( unsigned id, SensorEvaluationData const& ) { ids.push_back( id ); } );
}

void SensorEvaluationInterface::GetCopyOfSensorsInRange( SensorMap const& sensors,
                                                         unsigned low,
                                                         unsigned high,
                                                         unsigned& before,
                                                         unsigned& after,
                                                         std::vector<SensorEvaluationData>& out ) {
    ListRange(
        sensors, low, high, before, after, []( SensorEvaluationData const& ) { return false; },
        [&]( unsigned, SensorEvaluationData const& sensor ) { out.push_back( sensor ); } );
}

void SensorEvaluationInterface::GetCopyOfSensorsInRangeNoTemp(
    SensorMap const& sensors,
    unsigned low,
    unsigned high,
    unsigned& before,
    unsigned& after,
    std::vector<SensorEvaluationData>& out ) {
    ListRange( sensors, low, high, before, after, IsTempForCount,
               [&]( unsigned, SensorEvaluationData const& sensor ) { out.push_back( sensor ); } );
}

unsigned SensorEvaluationInterface::CalculateBucketHashNoTemp( SensorMap const& sensors,
                                                               unsigned low,
                                                               unsigned high ) {
    std::vector<unsigned> hashes;
    for ( auto const& [id, sensor] : sensors ) {
        if ( InRange( id, low, high ) && !sensor.IsTempSensor() ) {
            hashes.push_back( sensor.content_hash );
        }
    }
    return SensorHashSet::MakeHashOfHashes( hashes );
}
