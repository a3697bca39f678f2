// SOAPRequestCache.h - the result snapshots that API requests create and read back.

#pragma once

#include <atomic>
#include <cstdint>

class Clock;
class ServerDiagnosticData;
class StopInterface;
class ThreadModel;

// Holds no snapshots yet: none exists, and a clean-up removes nothing. The maximum number of
// snapshots starts unlimited (4294967295). Safe from any thread.
class SOAPRequestCache {
public:
    SOAPRequestCache( Clock& clock, ThreadModel& threadModel, StopInterface& stop );

    SOAPRequestCache( SOAPRequestCache const& ) = delete;
    SOAPRequestCache& operator=( SOAPRequestCache const& ) = delete;

    bool ExistsSnapshot( std::uint32_t id ) const;
    // Logs "SOAPRequestCache Cleanup running." at level 50.
    void CleanSnapshots();

    unsigned GetMaxSnapshots() const { return m_maxSnapshots.load(); }

    void SetMaxSnapshots( unsigned maximum ) { m_maxSnapshots.exchange( maximum ); }

    // "Snapshot Count" and "Max Snapshots".
    void GetDiagnostics( ServerDiagnosticData& data ) const;

private:
    std::atomic<unsigned> m_maxSnapshots{ 4294967295u };
};
