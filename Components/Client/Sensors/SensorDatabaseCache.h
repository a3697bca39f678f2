// SensorDatabaseCache.h - the sensor database with the temporary sensors kept in memory beside it.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Client/Sensors/SensorDatabase.h"

// Stands in front of one SensorDatabase (not owned) and adds the temporary sensors, which live
// only in memory: they answer Get before the stored sensors, and their time-outs and quarantine
// are their source sensor's. Everything else passes to the database. No lock: the owner
// serialises the calls.
class SensorDatabaseCache {
public:
    explicit SensorDatabaseCache( SensorDatabase& database ) : m_database( database ) {}

    // A temporary sensor into memory, any other into the database.
    void Add( SensorEvaluationData const& sensor );
    Potential<SensorEvaluationData> Get( std::uint32_t id ) const;
    // By the name hash of the name.
    Potential<SensorEvaluationData> Get( std::string const& name ) const;
    // Stored sensors, then temporary ones under ids not stored.
    std::map<std::uint32_t, SensorEvaluationData> GetAll() const;
    // Stored hashes, replaced by a temporary sensor's under the same id.
    std::map<std::uint32_t, std::uint32_t> GetHashes() const;
    std::map<std::uint32_t, std::uint32_t> GetHashesNoTemp() const;
    std::vector<std::uint32_t> GetHashesInRangeNoTemp( std::uint32_t start,
                                                       std::uint32_t end ) const;
    void Delete( std::uint32_t id );

    // The temporary sensor of that id alone; a stored one of the same id stays.
    void DeleteTemporary( std::uint32_t id ) { m_tempSensors.erase( id ); }

    bool DeleteInRange( std::uint32_t start, std::uint32_t end );
    void DeleteAll();

    // The source id of a temporary sensor; the id itself for any other.
    std::uint32_t GetSourceHash( std::uint32_t id ) const;
    int GetTimeoutCount( std::uint32_t id ) const;
    void IncrementTimeoutCount( std::uint32_t id );
    void ClearTimeoutCount( std::uint32_t id );
    bool IsQuarantined( std::uint32_t id ) const;
    // Quarantines the source of a temporary sensor; logs when the sensor is known.
    void AddToQuarantine( std::uint32_t id, AbsoluteTime time, std::string const& reason );
    bool RemoveFromQuarantine( std::uint32_t id );
    int ClearQuarantine();
    std::vector<QuarantinedSensor> GetQuarantinedSensors() const;

    void RecordExecution( AbsoluteTime time,
                          SensorEvaluationData const& sensor,
                          SensorEvaluationResult const& result );
    // Of the id itself, not mapped to a source.
    Potential<std::pair<AbsoluteTime, QueryMessage314::SensorStats>> GetStatistics(
        std::uint32_t id ) const;
    std::vector<SensorHistoryItem> GetLastExecutions( std::uint32_t count ) const;
    void PruneHistory( std::uint32_t count );
    void PruneStatistics( AbsoluteTime time );

    // The multi-platform (type 6) variant of a sensor, found under its name with " (L)" after it
    // or "Linux:" or "Multi:" before it; the sensor itself when there is none.
    Potential<SensorEvaluationData> GetPlatformMultiSensor( std::uint32_t id ) const;

private:
    SensorDatabase& m_database;
    std::map<std::uint32_t, SensorEvaluationData> m_tempSensors;
};
