// SensorEvaluationInterface.h - the agent's one door to its sensors: the sensor set and its
// hashes, evaluation with quarantine and history, reporting, and the id-range helpers.

#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Client/Sensors/SensorDatabaseCache.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Client/Sensors/SensorEvaluationResult.h"
#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Messages/SensorHashSet.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Mutex.h"

class Clock;
class SensorDatabase;
struct SensorInterface;
class ThreadModel;

// 0 a normal evaluation, 1 a script run from the command line.
enum class SensorEvaluationMode : std::uint32_t { Normal = 0, CommandLine = 1 };

// Abstract: the platform supplies DoEvaluateSensor. Any thread may call any operation; one mutex
// serialises the store, the flags and the hash caches, and is not held while a script runs, so a
// script may evaluate further sensors through the same object.
class SensorEvaluationInterface {
public:
    SensorEvaluationInterface( ThreadModel& threadModel,
                               Clock& clock,
                               SensorDatabase& database,
                               unsigned maxSensorCallDepth,
                               bool logSensorExecutions );
    virtual ~SensorEvaluationInterface();
    SensorEvaluationInterface( SensorEvaluationInterface const& ) = delete;
    SensorEvaluationInterface& operator=( SensorEvaluationInterface const& ) = delete;

    virtual SensorEvaluationResult DoEvaluateSensor( SensorEvaluationData const& sensor,
                                                     unsigned callDepth,
                                                     SensorEvaluationMode mode ) = 0;

    virtual void SetSyncCompletedFlag( bool flag );
    virtual bool GetSyncCompletedFlag() const;
    // False when a sensor of this id and content hash is stored already.
    virtual bool AddSensor( SensorEvaluationData const& sensor );
    virtual void DeleteSensor( unsigned id );
    // The sensors strictly between the two ids; 0 and 4294967295 stand for the ends of the space.
    virtual bool DeleteSensorsBetween( unsigned low, unsigned high );
    virtual void Clear();
    virtual std::string GetNameFromHash( unsigned id ) const;
    virtual TimeDifference GetDefaultMaxAge( unsigned id ) const;
    // Ids from low up to, not including, high; high 0 is the top of the space.
    virtual unsigned CalculateBucketHashNoTemp( unsigned low, unsigned high ) const;
    virtual std::map<unsigned, SensorEvaluationData> GetCopyOfAllSensors() const;
    // Nothing before the sensor set is synchronised.
    virtual bool GetSensorToEvaluate( SensorEvaluationData& out, unsigned id );
    virtual void EvaluateAndReport( SensorEvaluationData const& sensor,
                                    SensorInterface const& sensorInterface,
                                    Range<unsigned const*> const& nodeIds,
                                    AbsoluteTime time );
    virtual void ReportSensorResults( SensorEvaluationData const& sensor,
                                      std::vector<std::string> const& strings,
                                      SensorInterface const& sensorInterface,
                                      Range<unsigned const*> const& nodeIds,
                                      AbsoluteTime time );
    virtual AbsoluteTime GetSensorEvaluationTime( unsigned id, AbsoluteTime fallback ) const;
    virtual unsigned GetSuperHash();
    virtual unsigned GetSuperHashNoTemp();

    SensorEvaluationResult EvaluateSensor( SensorEvaluationData const& sensor,
                                           unsigned callDepth,
                                           SensorEvaluationMode mode );
    void LogSensorExecution( SensorEvaluationData const& sensor,
                             SensorEvaluationResult const& result ) const;
    SensorHashSet GetSensorHashesNoTemp();
    void ResetCachedSuperHashes();
    // A temporary sensor whose question has gone; a stored sensor of the same id stays.
    void DeleteTemporarySensor( unsigned id );
    void SetEnableQuarantine( bool enable );
    bool RemoveFromQuarantine( unsigned id );
    void ClearQuarantine();
    std::vector<QuarantinedSensor> GetQuarantinedSensors();
    std::vector<SensorHistoryItem> GetSensorHistory( unsigned count );
    void PruneHistory( unsigned count );
    void PruneStatistics( AbsoluteTime time );
    Potential<std::pair<AbsoluteTime, QueryMessage314::SensorStats>> GetStatistics( unsigned id );

    Clock& GetClock() const { return m_clock; }

    // Read directly by the script engines to bound nested evaluations.
    unsigned maxSensorCallDepth;

    // The server side's view of a map of definitions by id range; no lock, nothing changed but
    // the outputs. An entry is in (low, high) when low <= id < high, high 0 meaning 4294967295.
    using SensorMap = std::map<unsigned, SensorEvaluationData>;
    static unsigned NumberOfSensorsInRange( SensorMap const& sensors, unsigned low, unsigned high );
    static unsigned NumberOfSensorsInRangeNoTemp( SensorMap const& sensors,
                                                  unsigned low,
                                                  unsigned high );
    static void GetCopyOfSensorHashesInRange( SensorMap const& sensors,
                                              unsigned low,
                                              unsigned high,
                                              unsigned& before,
                                              unsigned& after,
                                              std::vector<unsigned>& ids );
    static void GetCopyOfSensorHashesInRangeNoTemp( SensorMap const& sensors,
                                                    unsigned low,
                                                    unsigned high,
                                                    unsigned& before,
                                                    unsigned& after,
                                                    std::vector<unsigned>& ids );
    static void GetCopyOfSensorsInRange( SensorMap const& sensors,
                                         unsigned low,
                                         unsigned high,
                                         unsigned& before,
                                         unsigned& after,
                                         std::vector<SensorEvaluationData>& out );
    static void GetCopyOfSensorsInRangeNoTemp( SensorMap const& sensors,
                                               unsigned low,
                                               unsigned high,
                                               unsigned& before,
                                               unsigned& after,
                                               std::vector<SensorEvaluationData>& out );
    static unsigned CalculateBucketHashNoTemp( SensorMap const& sensors,
                                               unsigned low,
                                               unsigned high );

private:
    struct CachedHash {
        bool valid = false;
        unsigned value = 0;
    };

    void InvalidateSuperHashes();

    Clock& m_clock;
    bool m_syncCompleted = false;
    Owned<Mutex*, DisposeByDeleting> m_mutex;
    SensorDatabaseCache m_cache;
    std::map<unsigned, AbsoluteTime> m_evaluationTimes;
    CachedHash m_superHash;
    CachedHash m_superHashNoTemp;
    bool m_quarantineEnabled = false;
    bool m_logSensorExecutions;
};

// Four buckets by the top two bits of the id, each the hash of its content hashes in id order.
SensorHashSet MakeSensorHashSet( std::string const& label,
                                 std::map<std::uint32_t, std::uint32_t> const& contentHashes );

// period + min(max(period / 2, 300 s), 3600 s).
TimeDifference SensorValidityWindow( TimeDifference period );
