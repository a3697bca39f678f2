// BadConnection.h - a model of unreliable links between nodes for simulations: nodes that go up
// and down, and links that lose, delay and duplicate messages.

#pragma once

#include <vector>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/TimeDifference.h"

class Pseudorandomizer;

// An exponentially distributed duration with the mean: -ln(u) × mean for one uniform fraction u.
TimeDifference RandomDuration( TimeDifference mean, Pseudorandomizer& random );

struct BadUptimeBehavior {
    // The long-run share of time up, in (0, 1].
    double upFraction = 1;
    // Seconds.
    double meanUpTime = 0;
};

// A node that is up and down at random, its periods exponentially distributed. Every draw comes
// from the caller's generator, so a run repeats from its seed.
class BadUptime {
public:
    // The opposite of upAtStart before start; the first change, at start, makes it upAtStart.
    BadUptime( BadUptimeBehavior const& behavior, bool upAtStart, AbsoluteTime start );

    // Makes every change up to now, each with a period length of its own.
    bool Up( AbsoluteTime now, Pseudorandomizer& random );

    AbsoluteTime NextChange() const { return m_nextChange; }

private:
    double m_upFraction;
    double m_meanUpTime;
    bool m_up;
    AbsoluteTime m_nextChange;
};

// A link that loses, delays and duplicates messages while its uptime is up.
struct BadConnection {
    double lossProbability = 0;
    // The mean number of extra copies (0: exactly one copy).
    double duplication = 0;
    TimeDifference meanDelay;
    BadUptime uptime;

    // The ascending arrival times of the copies of a message sent at now; none while down or when
    // lost (loss drawn only when lossy).
    std::vector<AbsoluteTime> MessageTimes( AbsoluteTime now,
                                            Pseudorandomizer& random,
                                            bool lossy );
};

// The same over two links in a row; the second link's uptime is asked only while the first is up.
std::vector<AbsoluteTime> MessageTimes( BadConnection& first,
                                        BadConnection& second,
                                        AbsoluteTime now,
                                        Pseudorandomizer& random,
                                        bool lossy );
