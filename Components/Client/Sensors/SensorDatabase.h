// SensorDatabase.h - the agent's SQLite store of sensors, quarantine marks, execution history and
// statistics ("sensors.db").

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Client/Sensors/SensorEvaluationData.h"
#include "Config/SQLiteDatabase.h"
#include "Config/SQLiteSchema.h"
#include "Foundation/Potential.h"
#include "Runtime/AbsoluteTime.h"

class SensorEvaluationResult;

namespace QueryMessage314 {
class SensorStats;
}  // namespace QueryMessage314

// The schema of "sensors.db" in the namespace "sensor": version 0 makes the three tables,
// version 1 adds the minimum and maximum elapsed times to the statistics.
class SensorDatabaseSchema : public SQLiteSchema {
public:
    std::string GetSchemaNamespace() const override;
    std::uint32_t GetLatestSchemaVersion() const override;
    // SQLiteSchemaMigrationFailed for a version above 1.
    std::string GetMigrationSQL( std::uint32_t version ) const override;
};

// One entry of the quarantine list.
struct QuarantinedSensor {
    QuarantinedSensor( std::uint32_t id, std::string name, AbsoluteTime time, std::string reason )
        : sensorId( id ),
          name( std::move( name ) ),
          quarantinedTime( time ),
          reason( std::move( reason ) ) {}

    std::uint32_t sensorId;
    std::string name;
    AbsoluteTime quarantinedTime;
    std::string reason;
};

// One recorded execution as read back; optional fields are absent where the column is null.
struct SensorHistoryItem {
    std::uint32_t sensorId = 0;
    std::uint32_t contentHash = 0;
    std::string name;
    Potential<std::uint32_t> sourceId;
    Potential<std::uint32_t> sourceContentHash;
    Potential<std::string> sourceName;
    Potential<std::vector<SensorParameterValue>> parameters;
    AbsoluteTime executedTime;
    int uniqueStringCount = 0;
    int totalStringBytes = 0;
    Potential<std::string> errorMessage;
    double elapsedTime = 0;
    double userTime = 0;
    double sysTime = 0;
    std::int64_t readBytes = 0;
    std::int64_t writeBytes = 0;
    std::int64_t otherBytes = 0;
};

// The sensor store of one process. Several processes open the same file, each with its own
// object; SQLite's locks in WAL mode order them, a busy file being waited out for 5 s (60 s while
// migrating). The object holds no lock: within a process its owner serialises the calls. Every
// SQLite failure is thrown, and the transactions of Add, AddAll and RecordExecution roll back.
class SensorDatabase : public SQLiteDatabase {
public:
    // Opens or creates the file (or ":memory:"), checks its integrity, switches to WAL, migrates
    // it and prepares the statements. A stored query this process cannot unprotect (another
    // user's key) is logged and kept.
    explicit SensorDatabase( std::string const& path );
    ~SensorDatabase();

    // Opens the file once to prove it. A file proven corrupt (a failed integrity check, or SQLite
    // calling it corrupt or not a database) is moved aside with its -wal, -journal and -shm files,
    // so the next open starts afresh; any other failure (a lock held elsewhere, a stop, I/O) is
    // logged and leaves the file as it is. A failure to move it aside is thrown.
    static void DeleteIfInvalid( std::string const& path );

    Potential<SensorEvaluationData> Get( std::uint32_t id );
    std::map<std::uint32_t, SensorEvaluationData> GetAll();
    std::map<std::uint32_t, std::uint32_t> GetHashes();
    // In ascending id order.
    std::vector<std::uint32_t> GetHashesInRange( std::uint32_t start, std::uint32_t end );

    // Replaces a row of the same id (its time-out count and quarantine mark reset) and drops the
    // id's statistics row.
    void Add( SensorEvaluationData const& sensor );
    // All in one transaction.
    void AddAll( std::vector<SensorEvaluationData> const& sensors );
    // Statistics and history of the id stay.
    void Delete( std::uint32_t id );
    // True when a row was deleted.
    bool DeleteInRange( std::uint32_t start, std::uint32_t end );
    void DeleteAll();

    int GetTimeoutCount( std::uint32_t id );
    void IncrementTimeoutCount( std::uint32_t id );
    void ClearTimeoutCount( std::uint32_t id );

    bool IsQuarantined( std::uint32_t id );
    // Also replaces the time and reason of a quarantined sensor; false when no row has the id.
    bool AddToQuarantine( std::uint32_t id, AbsoluteTime time, std::string const& reason );
    // True when the sensor was quarantined.
    bool RemoveFromQuarantine( std::uint32_t id );
    // The number of sensors released.
    int ClearQuarantine();
    std::vector<QuarantinedSensor> GetQuarantinedSensors();

    bool IsProtected( std::uint32_t id );
    // Rewrites each stored query whose protection differs from protectQueries, row by row.
    void MigrateProtectedQueries();
    // Deletes every row whose protected query this process cannot restore; for the process that
    // owns the key, so the server sends those sensors again.
    void DeleteUndecryptableSensors();

    // One history row; for a successful result also the statistics of the sensor and, for a
    // temporary sensor whose stored source is unchanged, of the source. One transaction.
    void RecordExecution( AbsoluteTime time,
                          SensorEvaluationData const& sensor,
                          SensorEvaluationResult const& result );
    void AddHistory( AbsoluteTime time,
                     SensorEvaluationData const& sensor,
                     SensorEvaluationResult const& result );
    void UpdateStatistics( AbsoluteTime time,
                           std::uint32_t id,
                           SensorEvaluationResult const& result );
    // The last successful execution's time and the statistics; absent without a row.
    Potential<std::pair<AbsoluteTime, QueryMessage314::SensorStats>> GetStatistics(
        std::uint32_t id ) const;
    // Drops the statistics of sensors last run successfully before the time.
    void PruneStatistics( AbsoluteTime time );
    // Newest first.
    std::vector<SensorHistoryItem> GetLastExecutions( std::uint32_t count ) const;
    // Keeps the newest count rows.
    void PruneHistory( std::uint32_t count );

    static std::string GetQuery();
    static std::string GetTimeoutQuery();
    static std::string ClearTimeoutQuery();
    static std::string IsQuarantinedQuery();
    static std::string AddToQuarantineQuery();
    static std::string RemoveFromQuarantineQuery();
    static std::string ClearQuarantineQuery();
    static std::string GetQuarantinedSensorsQuery();
    static std::string IncrementTimeoutCountQuery();
    static std::string GetAllQuery();
    static std::string GetHashesQuery();
    static std::string GetHashesInRangeQuery();
    static std::string DeleteFromSensorStatsQuery();
    static std::string DeleteQuery();
    static std::string DeleteInRangeQuery();
    static std::string UpdateStatisticsQuery();
    static std::string AddHistoryQuery();
    static std::string GetStatisticsQuery();
    static std::string PruneStatisticsQuery();
    static std::string IsProtectedQuery();

    // Written by the thread that applies the settings while another may be storing.
    std::atomic<bool> protectQueries{ false };

private:
    struct Statements;

    void StoreRow( SensorEvaluationData const& sensor );
    void DeleteStatistics( std::uint32_t id );
    // Logs the rows whose protected query cannot be restored; deletes them when asked.
    void CheckProtectedQueries( bool deleteUnreadable );

    std::unique_ptr<Statements> m_statements;
};
