// SOAPSystemStatusCache.h - the latest status of every agent that reported to this server, in
// memory.

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "Foundation/Owned.h"
#include "SOAP/Content/ClientStatus.h"

class Clock;
class LastReportMessage;
class ReadWriteLock;
class ThreadModel;

// One row per agent, keyed by its lower-cased host name; a later report replaces the row. Rows
// are never removed while the server runs. Safe from any thread: readers share the lock, Update
// holds it alone, and every read hands out copies.
class SOAPSystemStatusCache {
public:
    SOAPSystemStatusCache( ThreadModel& threadModel, Clock& clock );
    ~SOAPSystemStatusCache();

    SOAPSystemStatusCache( SOAPSystemStatusCache const& ) = delete;
    SOAPSystemStatusCache& operator=( SOAPSystemStatusCache const& ) = delete;

    // Enters or replaces the row of the reporting agent.
    void Update( LastReportMessage const& report );

    // The rows whose last registration lies after now or less than days x 86,400 s before it, in
    // host-name order.
    std::vector<ClientStatus> GetClientStatusVector( unsigned days ) const;

    std::size_t Size() const;

private:
    Clock& m_clock;
    Owned<ReadWriteLock*, DisposeByDeleting> m_lock;
    // The host name lives in the key alone; the row's own stays empty.
    std::map<std::string, ClientStatus> m_statusMap;
};
