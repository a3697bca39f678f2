// ActionManager.h - keeps received actions and stops, spreads their starts, evaluates them on
// the action thread and keeps them across restarts in state files.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "Client/ActionEvaluationInterface.h"
#include "Client/ActionThread.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/TimeDifference.h"

class Clock;
class InStream;
struct MultilineContainer;
class NetworkConfig;
class OutStream;
class StopEvent;
class ThreadModel;
struct WorkEvent;
struct WorkReply;

// The main thread adds actions and stops and saves; the action thread runs one evaluation per
// work item and schedules at most one further item. State files are written to a synced
// temporary file renamed over the old one, so a crash leaves the old or the new state; a failed
// save keeps its dirty flag and is tried again.
class ActionManager {
public:
    ActionManager( ThreadModel& threadModel,
                   Clock& clock,
                   StopEvent const& stop,
                   NetworkConfig& config,
                   std::string const& actionFolder,
                   TimeDifference cleanExpiredInterval,
                   TimeDifference statusHistoryInterval,
                   TimeDifference actionLogAgeLimit,
                   ActionEvaluationInterface& evaluation,
                   unsigned int seed );
    virtual ~ActionManager();
    ActionManager( ActionManager const& ) = delete;
    ActionManager& operator=( ActionManager const& ) = delete;

    // Virtual so that a run's trace can wrap the calls it makes.
    virtual void Start();
    virtual void Stop();
    bool IsStopped() const;

    void SetDistributeOverTimeInSeconds( unsigned seconds ) { m_minimumDistribution = seconds; }

    unsigned GetDistributeOverTimeInSeconds() const { return m_minimumDistribution; }

    void MakeActionHappen( ActionEvaluationData const& action, AbsoluteTime now );
    void MakeActionStop( unsigned int actionId, AbsoluteTime stopExpiration, MonotonicTime now );
    void ScheduleAction( unsigned int actionId, MonotonicTime at );
    WorkReply RunAction( WorkEvent const& event, unsigned int actionId );
    bool IsActionStopped( unsigned int actionId );
    ActionEvaluationInterface::FilesWanted GetFilesWanted();

    virtual void SaveIfDirty();
    virtual void SaveStatusesIfDirty();

    void SaveToFile();
    void SaveToFile1();
    void SaveToFile2();
    void SaveStatusesToFile();
    void LoadFromFile( AbsoluteTime now, MonotonicTime monotonicNow );
    void LoadFromFile1( AbsoluteTime now, MonotonicTime monotonicNow );
    void LoadFromFile2();
    void LoadStatusesFromFile( AbsoluteTime now );
    void CleanActionLogFiles( AbsoluteTime now );

    bool IsDirtyForTesting() const { return m_dirty; }

    MainWorkSchedule& ScheduleForTesting() { return m_thread.Schedule(); }

private:
    void LoadLegacyStatuses( AbsoluteTime now );

    StopEvent const& m_stop;
    NetworkConfig& m_config;
    ActionThread m_thread;
    std::string m_actionFolder;
    std::string m_configFolder;
    TimeDifference m_cleanExpiredInterval;
    TimeDifference m_statusHistoryInterval;
    TimeDifference m_actionLogAgeLimit;
    Pseudorandomizer m_random;
    std::atomic<unsigned> m_minimumDistribution{ 0 };
    std::mutex m_mutex;
    std::atomic<bool> m_dirty{ false };
    ActionEvaluationInterface& m_evaluation;
};

using FilesWantedTable = std::map<DownloadIdentifier, std::set<std::string>>;

// The files-wanted form of the state file: a multi-line container of ( identifier => paths ).
void WriteFormatted( OutStream& out, MultilineContainer const& format, FilesWantedTable const& t );
void WriteFormatted( OutStream& out,
                     MultilineContainer const& format,
                     std::set<std::string> const& paths );
// Fill a new container and swap it in only when all was read.
void ReadFormatted( InStream& in, MultilineContainer const& format, FilesWantedTable& t );
void ReadFormatted( InStream& in, MultilineContainer const& format, std::set<std::string>& paths );
