// UnixServiceSignals.cpp - SIGTERM and SIGHUP stop the daemon's main stop event.

#include "Runtime/Posix/UnixServiceSignals.h"

#include <signal.h>

#include <atomic>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/StopEvent.h"
#include "Runtime/ThreadModel.h"

namespace {

// Read by the signal handler, so both are lock-free atomics.
std::atomic<StopEvent*> g_mainStopper{ nullptr };
std::atomic<int> g_stopSignalReceived{ 0 };

static_assert( std::atomic<StopEvent*>::is_always_lock_free &&
               std::atomic<int>::is_always_lock_free );

void StopSignalHandler( int ) {
    g_stopSignalReceived.store( 1 );
    if ( StopEvent* const stopper = g_mainStopper.load() ) {
        stopper->RequestStop();
    }
}

}  // namespace

UnixServiceSignals::UnixServiceSignals( ThreadModel const& threadModel, StopEvent& stopEvent )
    : m_threadModel( threadModel ), m_stopEvent( stopEvent ) {
    KORVEL_ASSERT( g_mainStopper == nullptr );
    // A signal that arrived while no instance served it must not be taken for this one's stop.
    g_stopSignalReceived.store( 0 );
    g_mainStopper.store( &stopEvent );
    try {
        Posix::InstallSignalAction( SIGTERM, &StopSignalHandler );
        Posix::InstallSignalAction( SIGHUP, &StopSignalHandler );
        Posix::InstallEmptySignalAction( SIGPIPE );
        Posix::InstallEmptySignalAction( SIGUSR1 );
    } catch ( ... ) {
        g_mainStopper.store( nullptr );
        throw;
    }
}

UnixServiceSignals::~UnixServiceSignals() {
    m_stopEvent.RequestStop();
    g_mainStopper.store( nullptr );
    m_thread.Reset();
}

void UnixServiceSignals::LogOnStopRequest() {
    KORVEL_ASSERT( m_thread.Get() == nullptr );
    m_thread = m_threadModel.NewThread( [this] { LogStopRequestThread(); } );
}

void UnixServiceSignals::LogStopRequestThread() {
    m_stopEvent.Wait();
    if ( g_stopSignalReceived.load() != 0 ) {
        KORVEL_LOG( 0, "Received service stop request" << std::endl );
    }
}
