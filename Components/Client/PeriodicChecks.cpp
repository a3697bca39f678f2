// PeriodicChecks.cpp - cleaning times, the force-listen draw and the run-ending limits.

#include "Client/PeriodicChecks.h"

#include <algorithm>
#include <cmath>

#include "Client/Questions/NodeCollection.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Runtime/Pseudorandomizer.h"
#include "Topology/NetworkConfig.h"

namespace {

constexpr std::uint32_t SENDING_BLOCKED_BIT = 0x20;
constexpr unsigned MAX_ACCEPT_ERRORS = 10;

}  // namespace

void NoteSendingBlocked( bool blocked ) {
    auto& bits = TheActivityCounters()[ActivityCounters::UsingReflectionFlag];
    if ( blocked ) {
        bits.fetch_or( SENDING_BLOCKED_BIT );
    } else {
        bits.fetch_and( ~SENDING_BLOCKED_BIT );
    }
}

AbsoluteTime NextCleaningTime( AbsoluteTime now,
                               AbsoluteTime due,
                               TimeDifference minimum,
                               TimeDifference maximum ) {
    AbsoluteTime next = due;
    // A store with nothing to clean reports an infinite time; NaN is treated alike.
    if ( !( next <= now + maximum ) ) {
        next = now + maximum;
    }
    if ( next < now + minimum ) {
        next = now + minimum;
    }
    return next;
}

TimeDifference CleanNodeStore( NodeCollection& nodes,
                               NetworkConfig const& config,
                               AbsoluteTime now ) {
    KORVEL_LOG( 40, "Clean node store." << std::endl );
    nodes.Clean( now );
    // Cleaning is due by the end of the window the store reports.
    AbsoluteTime const next =
        NextCleaningTime( now, nodes.NextCleaning().end, config.minimumCleaningInterval.Get(),
                          config.maximumCleaningInterval.Get() );
    KORVEL_LOG( 40, "Next Cleaning of node store at " << next << std::endl );
    return next - now;
}

void DrawForceListen( NetworkConfig& config,
                      Pseudorandomizer& random,
                      MonotonicTime mono,
                      MonotonicTime& nextDraw ) {
    if ( !( mono > nextDraw ) ) {
        return;
    }
    nextDraw = mono + config.GetForceListenRefreshPeriod();
    unsigned const share = config.GetListenForReflection();
    if ( share == 0 ) {
        config.SetForceListenForReflectionFlag( false );
        return;
    }
    unsigned const q = config.GetGlobalNodeCount() / share;
    double const p = q < 1 ? 1.0 : 1.0 / q;
    config.SetForceListenForReflectionFlag( random.TrueWithProbability( p ) );
}

bool ClockDriftRequiresReset( TimeDifference drift, std::uint32_t maxDriftMinutes ) {
    double const minutes = std::fabs( drift.Seconds() / 60 );
    if ( !( minutes >= maxDriftMinutes ) ) {
        return false;
    }
    KORVEL_LOG( 0, "Requesting reset because clock differs from server clock by "
                       << minutes << " minutes" << std::endl );
    return true;
}

bool RegistrationFailuresExceeded( std::uint32_t failures, std::uint32_t limit ) {
    if ( limit == 0 || failures <= limit ) {
        return false;
    }
    KORVEL_LOG( 10,
                "RegistrationFailureCount exceeded, request reset and schedule stopper right "
                "away."
                    << std::endl );
    return true;
}

bool QuitDelayPassed( TimeDifference elapsed,
                      TimeDifference shutdownDelay,
                      bool ready,
                      bool sendingBlocked ) {
    if ( elapsed <= shutdownDelay && ready ) {
        KORVEL_LOG( 10,
                    "Quit Flag detected, but shutdown delay has not passed yet, return false and "
                    "check again in 1 second."
                        << std::endl );
        return false;
    }
    if ( sendingBlocked ) {
        KORVEL_LOG( 0,
                    "Quit Flag detected, and shutdown delay has passed, and sending is FAILING, "
                    "messages dropped."
                        << std::endl );
    }
    if ( ready ) {
        KORVEL_LOG( 10,
                    "Quit Flag detected, and shutdown delay has passed, return true to quit the "
                    "main thread."
                        << std::endl );
    } else {
        KORVEL_LOG( 10,
                    "Quit Flag detected, and nothing is waiting to be sent, so return true to quit "
                    "the main thread."
                        << std::endl );
    }
    return true;
}

bool AcceptErrorsExceeded( unsigned& count ) {
    ++count;
    KORVEL_LOG( 0, "ConnectionAcceptingPump has encountered " << count << " errors." << std::endl );
    if ( count <= MAX_ACCEPT_ERRORS ) {
        return false;
    }
    KORVEL_LOG( 0,
                "Too many ConnectionAcceptingPump errors encountered.  Requesting a reset from the "
                "StopInterface."
                    << std::endl );
    count = 0;
    return true;
}
