// SOAPPluginScheduler.h - the schedules of the plug-ins that run by themselves, and the thread that
// runs them.

#pragma once

#include <atomic>

#include "SOAP/Caches/SOAPRefreshingCache.h"

class SOAPServer;

// Its schedules refresh like a cache; the plug-in thread runs between StartPluginThread and
// StopPluginThread. No plug-in is scheduled yet, so the thread has nothing to run and none is
// made.
class SOAPPluginScheduler : public SOAPRefreshingCache {
public:
    SOAPPluginScheduler( ThreadModel& threadModel,
                         Clock& clock,
                         StopInterface& stop,
                         SOAPServer& server )
        : SOAPRefreshingCache( "SOAPPluginScheduler", stop, clock, threadModel ),
          m_server( server ) {}

    void StartPluginThread() { m_pluginThreadRunning.exchange( 1 ); }

    void StopPluginThread() { m_pluginThreadRunning.exchange( 0 ); }

    bool IsPluginThreadRunning() const { return m_pluginThreadRunning.load() != 0; }

private:
    [[maybe_unused]] SOAPServer& m_server;
    std::atomic<unsigned> m_pluginThreadRunning{ 0 };
};
