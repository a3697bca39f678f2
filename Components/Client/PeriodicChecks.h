// PeriodicChecks.h - the decisions of the client run's periodic checks that stand apart from the
// run's components: node-store cleaning times, the force-listen draw, the blocked-sending bit
// and the limits that end a run.

#pragma once

#include <cstdint>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"

class NetworkConfig;
class NodeCollection;
class Pseudorandomizer;

// Bit 0x20 of the reflection activity counter follows whether the schedule is blocked.
void NoteSendingBlocked( bool blocked );

// When the node store is next cleaned: when it is due, but no sooner than the minimum and no
// later than the maximum interval from now.
AbsoluteTime NextCleaningTime( AbsoluteTime now,
                               AbsoluteTime due,
                               TimeDifference minimum,
                               TimeDifference maximum );

// Cleans the node store at now and returns the delay to the next cleaning, logging both.
TimeDifference CleanNodeStore( NodeCollection& nodes,
                               NetworkConfig const& config,
                               AbsoluteTime now );

// Once its refresh period has passed, draws the force-listen flag anew: with the probability of
// one in (node count / ListenForReflection), always under one such share, never when
// ListenForReflection is 0.
void DrawForceListen( NetworkConfig& config,
                      Pseudorandomizer& random,
                      MonotonicTime mono,
                      MonotonicTime& nextDraw );

// True, with the log line, when the node's clock differs from the server's by the limit or more.
bool ClockDriftRequiresReset( TimeDifference drift, std::uint32_t maxDriftMinutes );

// True, with the log line, when more consecutive registrations failed than the limit allows; a
// limit of 0 never ends the run.
bool RegistrationFailuresExceeded( std::uint32_t failures, std::uint32_t limit );

// After the stop sequence: true, with the log lines, when the loop may end now: the shutdown
// delay has passed since quitting began, or nothing is ready to run.
bool QuitDelayPassed( TimeDifference elapsed,
                      TimeDifference shutdownDelay,
                      bool ready,
                      bool sendingBlocked );

// Counts one error of the accepting pump, with its log line; true, with the reset line and the
// count back at 0, when more than ten have been counted in this run.
bool AcceptErrorsExceeded( unsigned& count );
