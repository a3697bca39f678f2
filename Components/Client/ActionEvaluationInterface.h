// ActionEvaluationInterface.h - the agent's store of actions, stops, statuses and wanted files,
// and the evaluation that takes one action a step further.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "Client/ActionEvaluationData.h"
#include "Download/DownloadIdentifier.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/MonotonicTime.h"

class ChildProcessModel;
class ClientSOAPServer;
class FileBufferCache;
class SensorEnvironment;
class ThreadModel;

// Where a completed action with a verification group goes to have that group evaluated.
class ActionVerificationScheduler {
public:
    virtual ~ActionVerificationScheduler() = default;
    virtual void ScheduleVerifyAction( ActionEvaluationData const& action ) = 0;
};

struct ActionStatusData {
    std::string status;
    AbsoluteTime time{ 0 };
    AbsoluteTime verifyStartTime{ 0 };
};

// One per agent. Three mutexes (table with queue, stops and wanted files; statuses; hashing),
// never two held together; copies are snapshots for other threads. The three flags are tested
// and cleared by their readers without the locks.
class ActionEvaluationInterface {
public:
    struct PollingTime {
        MonotonicTime time;
        std::uint32_t id = 0;
    };

    // Earliest time on top of the heap, then the lowest id.
    struct PollingTimeCompare {
        bool operator()( PollingTime const& a, PollingTime const& b ) const {
            return a.time > b.time || ( a.time == b.time && a.id > b.id );
        }
    };

    using FilesWanted = std::map<DownloadIdentifier, std::set<std::string>>;

    // environment may be null: commands then get only the action's own variables.
    ActionEvaluationInterface( ChildProcessModel& children,
                               ThreadModel& threadModel,
                               FileBufferCache& cache,
                               std::string const& folder,
                               bool logActionExecution,
                               SensorEnvironment const* environment );
    virtual ~ActionEvaluationInterface();
    ActionEvaluationInterface( ActionEvaluationInterface const& ) = delete;
    ActionEvaluationInterface& operator=( ActionEvaluationInterface const& ) = delete;

    void SetClientSOAPServer( ClientSOAPServer& server ) { m_soapServer = &server; }

    bool AddAction( ActionEvaluationData const& action );
    bool AddAction( ActionEvaluationData&& action );
    void GetActionToEvaluate( std::vector<ActionEvaluationData>& out, unsigned int id );
    MonotonicTime GetNextActionToEvaluate( std::vector<ActionEvaluationData>& out );
    bool SetRetrySeconds( unsigned int id, unsigned int seconds );
    bool ScheduleRetry( unsigned int id,
                        MonotonicTime now,
                        bool filesFailed,
                        bool verificationFailed );
    std::map<std::uint32_t, ActionEvaluationData> GetCopyOfAllActions() const;
    void Clear();

    bool AddStopAction( unsigned int id, AbsoluteTime expiration );
    bool IsActionStopped( unsigned int id );
    std::map<std::uint32_t, AbsoluteTime> GetCopyOfAllStoppedActions() const;

    void SetActionStatus( unsigned int id, std::string const& status, AbsoluteTime when );
    std::string GetActionStatus( unsigned int id ) const;
    bool IsActionStatusStoppable( unsigned int id );
    bool IsActionVerificationComplete( unsigned int id );
    bool IsActionPendingVerification( ActionEvaluationData const& action );
    void ScheduleVerifyAction( ActionEvaluationData const& action, AbsoluteTime now );
    bool VerificationExpired( ActionEvaluationData const& action, AbsoluteTime now );
    std::map<std::uint32_t, ActionStatusData> GetCopyOfAllActionStatuses() const;

    void SetFileWanted( DownloadIdentifier const& id, std::string const& path );
    void SetFilesWanted( DownloadIdentifier const& id, std::set<std::string> const& paths );
    void SetFilesWanted( FilesWanted const& table );
    void ClearFileWanted( DownloadIdentifier const& id, std::string const& path );
    void ClearFilesWanted( DownloadIdentifier const& id );
    std::set<std::string> GetFileWantedPaths( DownloadIdentifier const& id );
    FilesWanted GetFilesWanted();

    std::string GetActionFolderPath( unsigned int id );
    void WriteActionLog( unsigned int id, std::string const& text, AbsoluteTime when );
    void WriteActionLog( unsigned int id,
                         std::vector<std::string> const& lines,
                         AbsoluteTime when );

    bool VerifyAndCopyFiles( ActionEvaluationData const& action, AbsoluteTime now );
    void ClearFileChunksMissing( ActionEvaluationData const& action );
    void EvaluateAction( std::vector<ActionEvaluationData> const& actions,
                         std::vector<std::vector<std::string>>& messages,
                         std::vector<std::string>& failures,
                         AbsoluteTime now );
    bool EvaluateAndReport( std::vector<ActionEvaluationData>& actions,
                            AbsoluteTime now,
                            MonotonicTime monotonicNow );

    ActionVerificationScheduler* pollingSensorGroup = nullptr;
    // Set and cleared from different threads, so atomic; each is only ever overwritten.
    std::atomic<bool> statusesChanged{ false };
    std::atomic<bool> statusesReportPending{ true };
    std::atomic<bool> filesWantedChanged{ false };

private:
    // The action's folder below ours, or a failure when a package file name would leave it.
    std::string PackageFilePath( std::string const& dir, std::string const& name ) const;
    static bool IsStoppable( std::string const& status );

    ChildProcessModel& m_children;
    FileBufferCache& m_cache;
    SensorEnvironment const* m_environment;
    std::string m_folder;
    bool m_logActionExecution;
    AdjustableClock m_clock;
    ClientSOAPServer* m_soapServer = nullptr;

    mutable std::mutex m_tableMutex;
    mutable std::mutex m_statusMutex;
    std::mutex m_hashMutex;
    std::map<std::uint32_t, ActionEvaluationData> m_actions;
    std::vector<PollingTime> m_pollingQueue;
    std::map<std::uint32_t, AbsoluteTime> m_stopped;
    std::map<std::uint32_t, ActionStatusData> m_statuses;
    FilesWanted m_filesWanted;
};
