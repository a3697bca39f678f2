// ServerDiagnostics.h - the collector of a server role's diagnostic groups and its files.

#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <boost/filesystem/fstream.hpp>

#include "Logging/StatusRecorder.h"
#include "Foundation/ServerDiagnosticData.h"
#include "Runtime/TimeDifference.h"

class Clock;
class StopInterface;
class ThreadModel;

// Runs the registered handlers into a list of groups, adds the activity counters, and writes
// such lists into "diagnostics_" files of an export folder, expiring old ones. Registration
// happens while the role starts, before any collection; collection may run on several threads.
class ServerDiagnostics {
public:
    using Handler = std::function<void( ServerDiagnosticData& )>;
    using BatchHandler = std::function<void( std::vector<ServerDiagnosticData>& )>;
    using Serializer = std::function<void( boost::filesystem::basic_ofstream<char>&,
                                           std::vector<ServerDiagnosticData> const& )>;

    ServerDiagnostics( Clock& clock,
                       ThreadModel& threads,
                       AppConfig const& config,
                       unsigned int dataVerbosity );

    ServerDiagnostics( ServerDiagnostics const& ) = delete;
    ServerDiagnostics& operator=( ServerDiagnostics const& ) = delete;

    StatusRecorderConfiguration& GetStatusRecorderConfiguration() { return m_configuration; }

    void SetDataVerbosity( unsigned int verbosity );
    unsigned int GetDataVerbosity() const { return m_dataVerbosity.load(); }
    void Refresh( StopInterface& stop );
    void RegisterHandler( std::string const& name, Handler handler );
    void RegisterBatchHandler( BatchHandler handler );

    // Appends behind what out already holds; a failing handler is logged and skipped.
    void GetAllDiagnosticData( std::vector<ServerDiagnosticData>& out ) const;

    // Never throws; failures are logged.
    void WriteDiagnosticDataToDisk( StopInterface& stop,
                                    std::string const& folder,
                                    std::string const& extension,
                                    TimeDifference maxAge,
                                    Serializer serializer ) const;

private:
    Clock& m_clock;
    StatusRecorderConfiguration m_configuration;
    std::map<std::string, Handler> m_handlers;
    std::vector<BatchHandler> m_batchHandlers;
    std::atomic<unsigned int> m_dataVerbosity;
};

// Appends the "Counters" group: every non-zero activity counter.
void AddDiagnosticCounters( std::vector<ServerDiagnosticData>& out );
// The standard allocator keeps no figures, so this appends nothing.
void AddMemoryInformation( std::vector<ServerDiagnosticData>& out );

// The name of a diagnostics file written at time (":" removed from its text).
std::string DiagnosticsFileStem( AbsoluteTime time );
