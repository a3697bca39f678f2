// ServerRunLoop.h - the server's run body: the listening side, the periodic jobs and the
// maintenance loop that resets the networks and refreshes the configuration until the stop.

#pragma once

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class ClientSettings;
class IOCPNetwork;
class KorvelServer;

// The setting network_reset_interval in seconds, default 86400; a stored 0 also gives 86400.
TimeDifference GetNetworkResetInterval( ClientSettings const& settings );

// The seconds of GetNetworkResetInterval divided by divisor, narrowed to unsigned: NaN throws
// ConversionLostNaN, a negative value gives 0, values beyond 32 bits saturate, the rest truncates.
unsigned int GetNetworkResetIntervalPart( ClientSettings const& settings, unsigned int divisor );

// An immediate network reset moves the last reset back onto the grid of interval steps from
// 2013-01-01 UTC plus hour (modulo 24) and minute (modulo 60): the latest grid point at or before
// last, which the caller sets to now minus interval, so the next turn resets.
struct NetworkResetGrid {
    AbsoluteTime last;
    AbsoluteTime first;
    long long steps = 0;
    TimeDifference interval;
    AbsoluteTime result;
};

NetworkResetGrid AdjustLastTime( AbsoluteTime last,
                                 TimeDifference interval,
                                 unsigned hour,
                                 unsigned minute );

// The processor count the download settings are sized by: a fixed 10, not the machine's.
unsigned int GetNumberOfProcessors();

// Pauses (pause) or stops the network between log lines; a failure is logged and swallowed.
void StopOrPauseNetwork( IOCPNetwork& network, bool pause );

// Resumes (resume) or starts the network between log lines; a failure is logged and rethrown.
void StartOrResumeNetwork( IOCPNetwork& network, bool resume );

// The run body of the server role, on the calling thread (named "Main"): starts the listening
// side, the reflector, the API server and the periodic jobs, turns the maintenance loop ten times
// a second until the server's stop event is set, then stops the jobs and the listening side and
// saves the result cache. Returns at once when the listening address cannot be bound.
void RunServerLoop( KorvelServer& server );
