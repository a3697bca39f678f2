// SOAPSystemStatusCache.h - the latest status of every agent that reported to this server, in
// memory.

#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "Runtime/TimeDifference.h"
#include "SOAP/Content/ClientStatus.h"

class Clock;
class LastReportMessage;
class ReadWriteLock;
class ServerDiagnosticData;
class StopInterface;
class ThreadModel;

// One row per agent, keyed by its lower-cased host name; a later report replaces the row. Rows
// are never removed while the server runs. Safe from any thread: readers share the lock, Update
// holds it alone, and every read hands out copies. Loaded once constructed.
class SOAPSystemStatusCache {
public:
    // Without a status file: Save writes nothing.
    SOAPSystemStatusCache( ThreadModel& threadModel, Clock& clock );
    // Save writes the rows to the file at path; nothing is saved once stop is set.
    SOAPSystemStatusCache( ThreadModel& threadModel,
                           Clock& clock,
                           std::string path,
                           StopInterface& stop );
    ~SOAPSystemStatusCache();

    SOAPSystemStatusCache( SOAPSystemStatusCache const& ) = delete;
    SOAPSystemStatusCache& operator=( SOAPSystemStatusCache const& ) = delete;

    // Enters or replaces the row of the reporting agent.
    void Update( LastReportMessage const& report );

    // The rows whose last registration lies after now or less than days x 86,400 s before it, in
    // host-name order.
    std::vector<ClientStatus> GetClientStatusVector( unsigned days ) const;

    std::size_t Size() const;

    // Logs "SOAPSystemStatusCache not loaded yet." at level 80 when not.
    bool IsLoaded() const;

    // How long a registration counts as active in the diagnostics; whole seconds, 240 at first.
    void SetMaxRegistrationAge( TimeDifference age );

    double GetMaxRegistrationAgeSeconds() const { return m_maxRegistrationAge.load(); }

    // "System Count": the rows registered within the maximum registration age.
    void GetDiagnostics( ServerDiagnosticData& data ) const;

    // Writes every row to the status file through a temporary file beside it; a failure is
    // logged and the temporary file removed. A save while another runs returns at once.
    void Save();

private:
    Clock& m_clock;
    std::string m_path;
    StopInterface* m_stop = nullptr;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    // The host name lives in the key alone; the row's own stays empty.
    std::map<std::string, ClientStatus> m_statusMap;
    std::atomic<unsigned> m_saveInProgress{ 0 };
    std::atomic<unsigned> m_loaded{ 0 };
    std::atomic<std::int32_t> m_maxRegistrationAge{ 240 };
};
