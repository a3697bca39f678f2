// SensorDatabaseCache.cpp - temporary sensors in memory in front of the sensor database.

#include "Client/Sensors/SensorDatabaseCache.h"

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/SensorEvaluationResult.h"
#include "Foundation/LogStream.h"
#include "Protobuf/QueryMessage314.pb.h"

namespace {

// The type of a sensor defined for several platforms.
constexpr std::uint32_t MULTI_PLATFORM_TYPE = 6;

}  // namespace

void SensorDatabaseCache::Add( SensorEvaluationData const& sensor ) {
    if ( sensor.IsTempSensor() ) {
        m_tempSensors.insert_or_assign( sensor.what_hash, sensor );
    } else {
        m_database.Add( sensor );
    }
}

Potential<SensorEvaluationData> SensorDatabaseCache::Get( std::uint32_t id ) const {
    auto const found = m_tempSensors.find( id );
    if ( found != m_tempSensors.end() ) {
        return found->second;
    }
    return m_database.Get( id );
}

Potential<SensorEvaluationData> SensorDatabaseCache::Get( std::string const& name ) const {
    return Get( HashedString::Hash( name ) );
}

std::map<std::uint32_t, SensorEvaluationData> SensorDatabaseCache::GetAll() const {
    std::map<std::uint32_t, SensorEvaluationData> sensors = m_database.GetAll();
    for ( auto const& [id, sensor] : m_tempSensors ) {
        sensors.emplace( id, sensor );
    }
    return sensors;
}

std::map<std::uint32_t, std::uint32_t> SensorDatabaseCache::GetHashes() const {
    std::map<std::uint32_t, std::uint32_t> hashes = m_database.GetHashes();
    for ( auto const& [id, sensor] : m_tempSensors ) {
        hashes[sensor.what_hash] = sensor.content_hash;
    }
    return hashes;
}

std::map<std::uint32_t, std::uint32_t> SensorDatabaseCache::GetHashesNoTemp() const {
    return m_database.GetHashes();
}

std::vector<std::uint32_t> SensorDatabaseCache::GetHashesInRangeNoTemp( std::uint32_t start,
                                                                        std::uint32_t end ) const {
    return m_database.GetHashesInRange( start, end );
}

void SensorDatabaseCache::Delete( std::uint32_t id ) {
    m_database.Delete( id );
    m_tempSensors.erase( id );
}

bool SensorDatabaseCache::DeleteInRange( std::uint32_t start, std::uint32_t end ) {
    bool const deleted = m_database.DeleteInRange( start, end );
    if ( end < start ) {
        return deleted;
    }
    auto const first = m_tempSensors.lower_bound( start );
    auto const last = m_tempSensors.upper_bound( end );
    if ( first == last ) {
        return deleted;
    }
    m_tempSensors.erase( first, last );
    return true;
}

void SensorDatabaseCache::DeleteAll() {
    m_database.DeleteAll();
    m_tempSensors.clear();
}

std::uint32_t SensorDatabaseCache::GetSourceHash( std::uint32_t id ) const {
    auto const found = m_tempSensors.find( id );
    return found != m_tempSensors.end() ? found->second.source_what_hash : id;
}

int SensorDatabaseCache::GetTimeoutCount( std::uint32_t id ) const {
    return m_database.GetTimeoutCount( GetSourceHash( id ) );
}

void SensorDatabaseCache::IncrementTimeoutCount( std::uint32_t id ) {
    m_database.IncrementTimeoutCount( GetSourceHash( id ) );
}

void SensorDatabaseCache::ClearTimeoutCount( std::uint32_t id ) {
    m_database.ClearTimeoutCount( GetSourceHash( id ) );
}

bool SensorDatabaseCache::IsQuarantined( std::uint32_t id ) const {
    return m_database.IsQuarantined( GetSourceHash( id ) );
}

void SensorDatabaseCache::AddToQuarantine( std::uint32_t id,
                                           AbsoluteTime time,
                                           std::string const& reason ) {
    std::uint32_t const source = GetSourceHash( id );
    Potential<SensorEvaluationData> const sensor = Get( source );
    if ( sensor.Exists() ) {
        KORVEL_LOG( 0, "Adding sensor to quarantine: \"" << sensor.Get().name
                                                         << "\" Reason: " << reason << std::endl );
    }
    m_database.AddToQuarantine( source, time, reason );
}

bool SensorDatabaseCache::RemoveFromQuarantine( std::uint32_t id ) {
    return m_database.RemoveFromQuarantine( GetSourceHash( id ) );
}

int SensorDatabaseCache::ClearQuarantine() {
    return m_database.ClearQuarantine();
}

std::vector<QuarantinedSensor> SensorDatabaseCache::GetQuarantinedSensors() const {
    return m_database.GetQuarantinedSensors();
}

void SensorDatabaseCache::RecordExecution( AbsoluteTime time,
                                           SensorEvaluationData const& sensor,
                                           SensorEvaluationResult const& result ) {
    m_database.RecordExecution( time, sensor, result );
}

Potential<std::pair<AbsoluteTime, QueryMessage314::SensorStats>> SensorDatabaseCache::GetStatistics(
    std::uint32_t id ) const {
    return m_database.GetStatistics( id );
}

std::vector<SensorHistoryItem> SensorDatabaseCache::GetLastExecutions( std::uint32_t count ) const {
    return m_database.GetLastExecutions( count );
}

void SensorDatabaseCache::PruneHistory( std::uint32_t count ) {
    m_database.PruneHistory( count );
}

void SensorDatabaseCache::PruneStatistics( AbsoluteTime time ) {
    m_database.PruneStatistics( time );
}

Potential<SensorEvaluationData> SensorDatabaseCache::GetPlatformMultiSensor(
    std::uint32_t id ) const {
    Potential<SensorEvaluationData> sensor = Get( id );
    if ( !sensor.Exists() || sensor.Get().type == MULTI_PLATFORM_TYPE ) {
        return sensor;
    }
    std::string const& name = sensor.Get().name;
    for ( std::string const& candidate : { name + " (L)", "Linux:" + name, "Multi:" + name } ) {
        Potential<SensorEvaluationData> variant = Get( candidate );
        if ( variant.Exists() && variant.Get().type == MULTI_PLATFORM_TYPE ) {
            return variant;
        }
    }
    return sensor;
}
