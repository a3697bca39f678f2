// ServerNameSelection.h - the main child's choice of the server to register with, its failure
// counts, the check that the chosen name still resolves to the run's server address, and the
// backups of the first server name and port and of the last good server name.

#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

class AppConfig;
class ChildProcessModel;
class Clock;
class Network;
class SensorEnvironment;
class NetworkConfig;
class SocketAddress;
class StopEvent;
class StopInterface;
class TimeDifference;

// Failure counts by server name, ordered by byte comparison; a missing name counts as 0. The
// main child's process-wide counts are ServerNameFailureCount() (MainChild.h).
using ServerNameFailureCounts = std::map<std::string, unsigned>;

// Adds one failure to the name, creating its entry at 0 first.
void SetServerSelectionFailure( ServerNameFailureCounts& counts, std::string const& name );

// Drops every count after a successful registration; the main child also resets its initial
// registration retry then.
void ClearServerSelectionFailures( ServerNameFailureCounts& counts );

// Runs the server-name script and gives its output lines; a script that does not finish in time
// gives no lines. Throws when the script cannot be run at all.
class ServerNameScriptRunner {
public:
    virtual ~ServerNameScriptRunner() = default;
    virtual std::vector<std::string> Run( std::string const& script,
                                          TimeDifference timeout,
                                          StopEvent& stop,
                                          std::string const& folder ) = 0;
};

// Runs the script text as a shell sensor script in the folder, whose files it writes there: the
// lines of its output, none when it does not finish in time. A script that cannot be run throws
// its failure text.
class UnixServerNameScriptRunner : public ServerNameScriptRunner {
public:
    UnixServerNameScriptRunner( ChildProcessModel& childProcessModel,
                                Clock& clock,
                                SensorEnvironment const& environment )
        : m_childProcessModel( childProcessModel ),
          m_clock( clock ),
          m_environment( environment ) {}

    std::vector<std::string> Run( std::string const& script,
                                  TimeDifference timeout,
                                  StopEvent& stop,
                                  std::string const& folder ) override;

private:
    ChildProcessModel& m_childProcessModel;
    Clock& m_clock;
    SensorEnvironment const& m_environment;
};

// What the selection needs besides the settings: the folders, the script runner, a stop event
// for the "Sleep30" wait, and a name check that throws when the name does not resolve.
struct ServerSelectionContext {
    std::string configFolder;
    // Where "FILE:" scripts and nothing else are read from: the executable's folder.
    std::string executableFolder;
    ServerNameScriptRunner& scriptRunner;
    StopEvent& stop;
    ServerNameFailureCounts& failureCounts;
    std::function<void( std::string const& )> resolve;
};

// Throws when the name has no lookup result; used as the selection's name check.
void ResolveServerName( std::string const& name );

// Chooses the server and stores it into ServerName; with no candidate ServerName keeps its value.
// A "FILE:" script is read only from a plain file beside the executable, owned by root or this
// user and writable by nobody else; a refused name or file runs no script.
void SelectServerName( AppConfig& settings, ServerSelectionContext const& context );

// Resolves the host and port; throws what the resolver throws.
SocketAddress GetDNS( Network& network,
                      std::string const& host,
                      unsigned port,
                      StopInterface& stop );

// Resolves ServerName and ServerPort again; when the address differs from the one the network
// configuration was built with, or the lookup fails, logs and requests stop on the run's stop
// event. True when it requested stop.
bool CheckDNS( AppConfig& settings,
               Network& network,
               NetworkConfig const& networkConfig,
               StopInterface& runStop );

// The backup files in the folder "Backup" beside the executable.
std::string ServerNameBackupFile( std::string const& executableFolder );
std::string ServerPortBackupFile( std::string const& executableFolder );
std::string LastGoodServerNameBackupFile( std::string const& executableFolder );

// Restores ServerName, ServerPort and LastGoodServerName from their backups where the settings
// lack them. File errors propagate.
void RestoreServerNameIfNotExists( AppConfig& settings, std::string const& executableFolder );
// Writes the first server name and port once; existing backups are never changed.
void CreateServerNameBackupIfNotExists( AppConfig const& settings,
                                        std::string const& executableFolder );
// Writes LastGoodServerName when it is set and differs from its backup.
void BackupLastGoodServerNameIfChanged( AppConfig const& settings,
                                        std::string const& executableFolder );
