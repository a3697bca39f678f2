// BadConnection.cpp - random uptimes and message arrival times of unreliable links.

#include "Download/BadConnection.h"

#include <algorithm>
#include <cmath>

#include "Runtime/Pseudorandomizer.h"

namespace {

// At least one copy, then another while the draw says so; ascending.
std::vector<AbsoluteTime> Copies( AbsoluteTime now,
                                  double duplication,
                                  TimeDifference meanDelay,
                                  Pseudorandomizer& random ) {
    double const another = duplication / ( 1 + duplication );
    std::vector<AbsoluteTime> times;
    do {
        times.push_back( now + RandomDuration( meanDelay, random ) );
    } while ( random.TrueWithProbability( another ) );
    std::sort( times.begin(), times.end() );
    return times;
}

}  // namespace

TimeDifference RandomDuration( TimeDifference mean, Pseudorandomizer& random ) {
    return TimeDifference( -std::log( random.UniformFraction() ) * mean.Seconds() );
}

BadUptime::BadUptime( BadUptimeBehavior const& behavior, bool upAtStart, AbsoluteTime start )
    : m_upFraction( behavior.upFraction ),
      m_meanUpTime( behavior.meanUpTime ),
      m_up( !upAtStart ),
      m_nextChange( start ) {}

bool BadUptime::Up( AbsoluteTime now, Pseudorandomizer& random ) {
    while ( now >= m_nextChange ) {
        m_up = !m_up;
        double const mean =
            m_up ? m_meanUpTime : m_meanUpTime * ( 1 - m_upFraction ) / m_upFraction;
        m_nextChange += RandomDuration( TimeDifference( mean ), random );
    }
    return m_up;
}

std::vector<AbsoluteTime> BadConnection::MessageTimes( AbsoluteTime now,
                                                       Pseudorandomizer& random,
                                                       bool lossy ) {
    if ( !uptime.Up( now, random ) ) {
        return {};
    }
    if ( lossy && random.TrueWithProbability( lossProbability ) ) {
        return {};
    }
    return Copies( now, duplication, meanDelay, random );
}

std::vector<AbsoluteTime> MessageTimes( BadConnection& first,
                                        BadConnection& second,
                                        AbsoluteTime now,
                                        Pseudorandomizer& random,
                                        bool lossy ) {
    if ( !first.uptime.Up( now, random ) || !second.uptime.Up( now, random ) ) {
        return {};
    }
    double const loss = 1 - ( 1 - first.lossProbability ) * ( 1 - second.lossProbability );
    if ( lossy && random.TrueWithProbability( loss ) ) {
        return {};
    }
    double const k = ( 1 + first.duplication ) * ( 1 + second.duplication ) - 1;
    return Copies( now, k, first.meanDelay + second.meanDelay, random );
}
