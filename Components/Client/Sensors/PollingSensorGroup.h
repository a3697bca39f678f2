// PollingSensorGroup.h - the agent's sensor-running component: on-demand evaluation and history
// pruning on the sensor thread, the built-in sensors, parameterised sensors and the
// synchronisation of the sensor set with the server.

#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Client/Sensors/SensorThread.h"
#include "Foundation/IP6Address.h"
#include "Messages/SensorHashSet.h"
#include "Runtime/Pseudorandomizer.h"

class AddSensorMessageClear;
class AddSensorMessageSigned;
class Node;
class NodeCollection;
class ValueSystem;

namespace QueryMessage314 {
class SensorStatsRequest;
class SensorStatsResponse;
}  // namespace QueryMessage314

// What the built-in "Action Statuses" sensor reads of the action evaluator.
class ActionStatusSource {
public:
    struct Status {
        std::string text;
        AbsoluteTime time;
    };

    virtual ~ActionStatusSource() = default;
    // Set when the evaluator is built and whenever an action's status text changes.
    virtual bool GetStatusesChangedFlag() const = 0;
    virtual void ClearStatusesChangedFlag() = 0;
    virtual std::map<std::uint32_t, Status> GetCopyOfAllActionStatuses() const = 0;
};

// A sensor run on the sensor thread. It keeps its own copy of the node order taken at
// Initialize, so the main thread may change its collection meanwhile.
class Sensor {
public:
    virtual ~Sensor() = default;
    void Initialize( NodeCollection const& nodes, SensorInterface const& sensorInterface );

    virtual void NodesChanged( Range<unsigned const*>,
                               Range<unsigned const*>,
                               Range<unsigned const*> ) {}

protected:
    Range<unsigned const*> NodeAddresses() const;

    std::vector<unsigned> m_nodeAddresses;
    SensorInterface const* m_sensorInterface = nullptr;
};

// Evaluates sensors on demand and prunes the history, both as items of the sensor thread.
class PollingSensor : public Sensor {
public:
    PollingSensor( SensorEvaluationInterface& evaluator,
                   TimeDifference pruneInterval,
                   unsigned historyRowsToRetain,
                   unsigned statisticsDaysToRetain );

    void StartPeriodicPruning();
    WorkReply PruneHistory( WorkEvent const& event );
    WorkReply OnDemand( WorkEvent const& event, unsigned sensorHash );
    // Reports through the sensor interface, then backs off after a slow run.
    void EvaluateSensor( SensorEvaluationData const& sensor, AbsoluteTime time );

private:
    SensorEvaluationInterface& m_evaluator;
    TimeDifference m_pruneInterval;
    unsigned m_historyRowsToRetain;
    unsigned m_statisticsDaysToRetain;
};

// Used on the main thread, except the polling sensor's work, which runs on the sensor thread. No
// lock of its own: the pending hash sets, the random source and the built-in state are the main
// thread's; the evaluator guards itself.
class PollingSensorGroup {
public:
    PollingSensorGroup( ThreadModel& threadModel,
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
                        unsigned statisticsDaysToRetain );
    virtual ~PollingSensorGroup();
    PollingSensorGroup( PollingSensorGroup const& ) = delete;
    PollingSensorGroup& operator=( PollingSensorGroup const& ) = delete;

    // Virtual so that the run can trace its calls.
    virtual void Start( NodeCollection const& nodes );
    virtual void Stop();
    virtual bool IsStopped() const;

    void ScheduleOnDemand( unsigned sensorHash, double maxDelaySeconds );

    void SetSyncCompletedFlag( bool flag ) { m_evaluator.SetSyncCompletedFlag( flag ); }

    bool GetSyncCompletedFlag() const { return m_evaluator.GetSyncCompletedFlag(); }

    AbsoluteTime GetSensorEvaluationTime( unsigned hash, AbsoluteTime fallback ) const {
        return m_evaluator.GetSensorEvaluationTime( hash, fallback );
    }

    TimeDifference GetDefaultMaxAge( unsigned hash ) const {
        return m_evaluator.GetDefaultMaxAge( hash );
    }

    unsigned GetSuperHash() { return m_evaluator.GetSuperHash(); }

    unsigned GetSuperHashNoTemp() { return m_evaluator.GetSuperHashNoTemp(); }

    std::string GetSensorNameFromHash( unsigned hash ) const;
    static bool IsBuiltInSensor( unsigned hash );

    // The synchronisation of the sensor set.
    bool HasSensorHashSetPending() const { return !m_pendingHashSets.empty(); }

    void SensorHashHandler( SensorHashMessage const& message );
    SensorHashSet GetNextSensorHashSet();
    bool AddSensorHandler( std::pair<AddSensorMessageClear, AddSensorMessageSigned>& message );

    // Builds and adds the temporary sensor the text names; throws on every failure.
    void AddSensorWithParams( std::string const& text );
    // The same for a question that expires then: the sensor goes when it does.
    void AddSensorWithParams( std::string const& text, AbsoluteTime expiration );
    // Removes the temporary sensors whose questions have expired.
    void DeleteExpiredTemporarySensors( AbsoluteTime now );

    // The built-in sensors; each pushes at most one report onto the main schedule.
    void GetComputerName( unsigned const& nodeAddress, Node& node, AbsoluteTime now );
    void GetComputerID( unsigned const& nodeAddress, Node& node, AbsoluteTime now );
    void GetIPAddress( unsigned const& nodeAddress, Node& node, AbsoluteTime now );
    void GetActionStatuses( unsigned const& nodeAddress, Node& node, AbsoluteTime now );
    void GetDownloadStatuses( unsigned const& nodeAddress, Node& node, AbsoluteTime now );
    void GetManualGroupMembership( unsigned const& nodeAddress,
                                   Node& node,
                                   AbsoluteTime now,
                                   ValueSystem const& values );

    void MergeSensorStatistics( QueryMessage314::SensorStatsRequest const& request,
                                QueryMessage314::SensorStatsResponse& response );

    // Where progress files are read from: the folder followed by "/logs".
    std::string ProgressFolder() const { return m_folder + "/logs"; }

    // The sensor thread's schedule, for tests that drive its items.
    MainWorkSchedule& SensorScheduleForTesting() { return m_thread.GetSchedule(); }

private:
    unsigned MakeParameterisedSensor( std::string const& text );
    void PushBuiltInReport( unsigned nodeAddress,
                            std::uint32_t sensorHash,
                            char const* sensorName,
                            std::vector<std::string> const& values,
                            AbsoluteTime now );
    std::string ReadProgress( std::string const& key, std::string const& path ) const;

    Clock& m_clock;
    SensorThread m_thread;
    std::string m_folder;
    MainWorkSchedule& m_mainSchedule;
    ObservationReportProcessor m_processor;
    Pseudorandomizer m_random;
    std::list<SensorHashSet> m_pendingHashSets;
    SensorEvaluationInterface& m_evaluator;
    PollingSensor m_pollingSensor;
    ActionStatusSource& m_actions;
    TimeDifference m_actionStatusSensorInterval;

    AbsoluteTime m_lastComputerNameTime{ 0 };
    AbsoluteTime m_lastComputerIDTime{ 0 };
    AbsoluteTime m_lastIPAddressTime{ 0 };
    bool m_manualGroupsFirstCall = true;
    AbsoluteTime m_lastManualGroupsTime{ 0 };
    bool m_actionStatusesFirstCall = true;
    AbsoluteTime m_lastActionStatusesTime{ 0 };
    std::map<std::string, AbsoluteTime> m_progressReadTimes;
    std::map<std::string, std::string> m_progressValues;
    std::string m_computerName;
    std::string m_computerIDText;
    std::vector<IP6Address> m_localAddresses;

    // Temporary sensors by id, with the latest expiry of the questions that made them.
    std::map<unsigned, AbsoluteTime> m_temporarySensorExpiry;
};

// The fixed hashes of the built-in sensors.
namespace BuiltInSensorHash {
constexpr std::uint32_t DownloadStatuses = 322086833;
constexpr std::uint32_t ManualGroupMembership = 487883112;
constexpr std::uint32_t ActionStatuses = 1792443391;
constexpr std::uint32_t IPAddress = 3209138996;
constexpr std::uint32_t ComputerName = 3409330187;
constexpr std::uint32_t ComputerID = 3556221173;
}  // namespace BuiltInSensorHash

// The value text of a progress file's content: key + ":" + the percentage rounded down to tens.
std::string ProgressValueText( std::string const& key, std::string const& content );
