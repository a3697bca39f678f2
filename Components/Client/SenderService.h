// SenderService.h - the agent's service object: the supervisor and the roles of its children.

#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Runtime/AdjustableClock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/TimeDifference.h"

class AppConfig;
class ChildProcessModel;
class ChildProcessSource;
class DynamicLibrary;
class MainWorkSchedule;
class NetworkConfig;
class PublicKey;
class SQLiteAppConfigDB;
class SingleInstanceLock;
class ScopedBufferedLogOutput;
class StopEvent;
class Thread;
class UnixServiceSignals;
struct korvel_ext_buffer;

// Built by later parts of the agent; the service holds them empty until then.
class ConnectionFactories;
class KeyLoader;
class MainChild;
class MainChildServices;
class ClientRunComponentFactory;
class NodeCollection;
class NodeState;
class ProtocolNetworkConfig;
class ScriptChild;
class SensorDatabase;
class SensorEnvironment;
class SensorEvaluationInterface;
class StreamFileBufferCache;
class StringReporter;
class StringReporterDatabase;
class Topology;
class ValueSystem;

// The main child's and the monitor's reset intervals, before or after randomisation.
struct ResetTimes {
    TimeDifference client;
    TimeDifference monitor;
};

// How one child's run ended: its exit code (none when killed or not stoppable), whether the
// supervisor had asked it to stop, and how long it ran.
struct ChildRunOutcome {
    Potential<int> exitCode;
    bool askedToStop = false;
    TimeDifference ran;
};

// The object every agent process builds first: thread model, clock, child-process model and the
// role operations. One per process; it lives until the process ends.
class SenderService {
public:
    explicit SenderService( StopEvent& stopEvent );
    virtual ~SenderService();
    SenderService( SenderService const& ) = delete;
    SenderService& operator=( SenderService const& ) = delete;

    virtual int RunChild() = 0;
    virtual int RunScriptChild() = 0;
    virtual int RunQuarantine( std::string const& command, unsigned int sensorId ) = 0;
    virtual int RunScript( std::string const& engine, std::string const& file ) = 0;
    virtual void RefreshConfiguration( StopEvent& stopEvent ) = 0;
    virtual AppConfig& GetAppConfig() = 0;
    virtual int CallVexilLegacyMonitor() = 0;
    // 1 when the extension library and its signature file lie beside the executable, else 0.
    virtual std::int32_t GetMonitorMode() = 0;
    virtual std::string GetConfigFolderPath() = 0;
    virtual NetworkConfig* GetNetworkConfigPtr() = 0;
    // Fails its assertion when the network configuration is not built.
    virtual NetworkConfig& GetNetworkConfig();
    // True when the parent process runs this same executable.
    virtual bool IsLaunchedFromSameSenderProcess();
    // The monitor role: hosts the client-extension library until the supervisor stops it.
    virtual int RunMonitor();

    virtual void RestoreConfigIfCorrupt() {}

    virtual void BackupConfigIfValid() {}

    // Reset intervals as the settings give them, and randomised as the settings ask.
    ResetTimes GetResetTimes();
    ResetTimes MaybeRandomize( ResetTimes times );
    TimeDifference GetChildExitTimeout();

    // Returns when the supervisor closes this process's standard input (or dies), the limit
    // passes or the stop event is set; then sets the stop event.
    void WaitForParentStopRequest( TimeDifference limit,
                                   StopEvent& stopEvent,
                                   ChildProcessSource& standardInput );
    // The same, then ends the extension scheduler.
    void WaitForParentStopRequestForMonitor( TimeDifference limit,
                                             StopEvent& stopEvent,
                                             ChildProcessSource& standardInput );
    // Sets the local stop event once either it or the process's stop event is set.
    void RequestLocalStopOnGlobalStop( StopEvent& localStop );

    // Runs one child with the given arguments to its end: asked to stop (its standard input
    // closed) after runTime or when the stop event is set, killed after exitTimeout more.
    // Returns its exit code, or nothing when it was killed or could not be asked to stop.
    Potential<int> SpawnChild( std::string const& arguments,
                               TimeDifference runTime,
                               TimeDifference exitTimeout,
                               StopEvent& stopEvent,
                               ChildProcessModel& childProcessModel );

    ChildRunOutcome RunChildProcess( std::string const& arguments,
                                     TimeDifference runTime,
                                     TimeDifference exitTimeout,
                                     StopEvent& stopEvent,
                                     ChildProcessModel& childProcessModel );

    // Hosts the extension library once: 0 after a full start-run-stop cycle, else 1.
    int CallClientExtensions();
    // The host's receive function handed to the extension library.
    static int RecvFromCXFramework( void* context,
                                    korvel_ext_buffer const* in,
                                    korvel_ext_buffer* out );

    ThreadModel& GetThreadModel() { return m_threadModel; }

    Clock& GetClock() { return m_clock; }

    StopEvent& GetStopEvent() { return m_stopEvent; }

    ChildProcessModel& GetChildProcessModel() { return m_childProcessModel; }

    // Replaces (and so ends) the role's log output.
    void SetLogOutput( Owned<ScopedBufferedLogOutput*> output );

    // Called between the extension library's verification and its load; tests swap the file here.
    static void SetExtensionVerifiedHookForTesting( void ( *hook )() );

    // The extension library and its signature beside the executable.
    static std::string GetExtensionLibraryPath();
    static std::string GetExtensionSignaturePath();

    // The server's key as the main child loaded it; null before, or when there is none.
    PublicKey const* ServerPublicKey() const { return m_serverPublicKey.get(); }

protected:
    // The main child runs over the service's clock, threads, settings and log output.
    friend class MainChild;

    // Reads Path (default: the executable's folder) into the configuration folder and creates it;
    // with changeDirectory also makes it the working folder. Failures are ignored.
    std::string SetUpConfigFolder( bool changeDirectory );
    // Starts logging with the configuration over the settings and keeps its output.
    void StartLogging( bool monitor, std::string const& logsFolder );

    Posix::ThreadModel m_threadModel;
    AdjustableClock m_clock;
    std::shared_ptr<ConnectionFactories> m_connectionFactories;
    std::shared_ptr<PublicKey> m_serverPublicKey;
    std::shared_ptr<ProtocolNetworkConfig> m_protocolNetworkConfig;
    std::shared_ptr<SensorEnvironment> m_sensorEnvironment;
    std::shared_ptr<SensorEvaluationInterface> m_sensorEvaluation;
    Owned<ScopedBufferedLogOutput*, DisposeByDeleting> m_logOutput;
    StopEvent& m_stopEvent;
    Unix::ChildProcessModel m_childProcessModel;
    std::unique_ptr<MainWorkSchedule> m_CXScheduler;
    std::shared_ptr<KeyLoader> m_keyLoader;
    std::shared_ptr<SensorDatabase> m_sensorDatabase;
    std::map<std::string, std::string> m_lastWrittenSettings;
    std::uint32_t m_lastWrittenRegistrationCount = 0;
    Owned<Thread*, DisposeByDeleting> m_nodeStateSaveThread;
    std::string m_configFolder;
};

// The only service object: the supervisor (Run) and the roles the command line starts.
class UnixSenderService : public SenderService {
public:
    // runsAsService: the daemon or the foreground supervisor (its settings database is restored
    // from the backup when found corrupt); false for every command line. A service first takes
    // the folder's supervisor lock: with another supervisor running on the executable's folder it
    // throws DetailedException "Another KorvelClient supervisor is already running in <folder>".
    UnixSenderService( StopEvent& stopEvent, bool runsAsService );
    ~UnixSenderService() override;

    // The supervisor: keeps a main child and a monitor running until the stop event is set and
    // both have ended. The arguments are not used.
    void Run( int argc, char** argv );
    void LaunchMainChild( ChildProcessModel& childProcessModel, StopEvent& stopEvent );
    void LaunchMonitor();

    int RunChild() override;
    int RunScriptChild() override;
    int RunQuarantine( std::string const& command, unsigned int sensorId ) override;
    int RunScript( std::string const& engine, std::string const& file ) override;
    void RefreshConfiguration( StopEvent& stopEvent ) override;
    AppConfig& GetAppConfig() override;
    int CallVexilLegacyMonitor() override;
    std::int32_t GetMonitorMode() override;
    std::string GetConfigFolderPath() override;
    NetworkConfig* GetNetworkConfigPtr() override;
    void RestoreConfigIfCorrupt() override;
    void BackupConfigIfValid() override;

    // The main child's services of later parts and its run's components; set before RunChild.
    void SetMainChildServices( std::unique_ptr<MainChildServices> services );
    void SetClientRunComponentFactory( std::unique_ptr<ClientRunComponentFactory> components );

private:
    MainChild& GetMainChild();

    std::unique_ptr<SingleInstanceLock> m_instanceLock;
    std::unique_ptr<UnixServiceSignals> m_signals;
    std::unique_ptr<SQLiteAppConfigDB> m_settingsDatabase;
    AppConfig* m_settings = nullptr;
    std::unique_ptr<MainChild> m_mainChild;
    std::shared_ptr<ValueSystem> m_valueSystem;
    std::shared_ptr<NodeCollection> m_nodeCollection;
    std::shared_ptr<StringReporter> m_stringReporter;
    std::shared_ptr<NodeState> m_nodeState;
    std::shared_ptr<ScriptChild> m_scriptChild;
};

// Moves the agent's own old log files from the configuration folder into its logs folder and
// renames log_<n>.txt there to log<n>.txt; a name already taken in the target is deleted instead.
void MigrateClientLogs( std::string const& fromFolder, std::string const& toFolder );

// Records the executable's version text (dot-separated numbers) in the last four activity
// counters; missing parts are 0.
void RecordVersionInActivityCounters( std::string const& version );
