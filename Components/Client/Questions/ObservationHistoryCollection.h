// ObservationHistoryCollection.h - a node's observation histories by sensor, the events it knows
// and when it next needs cleaning.

#pragma once

#include <cstdint>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Client/Questions/Observations.h"
#include "Client/Questions/ValueSystem.h"

using ObservationHistories = HashedStringMap<ObservationHistory>;

// The element-wise minimum of the histories' next cleanings; (+infinity, +infinity) for none.
Interval<AbsoluteTime> NextCleaning( ObservationHistories const& histories );

// Cleans every history, drops those left without observations, returns the next cleaning.
Interval<AbsoluteTime> Clean( ObservationHistories& histories, AbsoluteTime now );

// Where reports addressed to a node land and what its questions are answered from. Keeps the
// sorted, unique events of every value reported, and the start of nextCleaning no later than any
// history falls due. Main work schedule only; copies are deep.
class ObservationHistoryCollection {
public:
    // Files the report under its sensor (a new sensor keeps the report's name); the report's
    // observations are consumed.
    void InsertBySwapping( ObservationReport& report );
    void InsertBySwapping( std::vector<ObservationReport>& reports );

    // Nothing before the start of nextCleaning; then cleans, drops emptied histories and
    // rebuilds the events.
    void Clean( AbsoluteTime now );

    // Takes the histories, then rebuilds the events and the next cleaning from them.
    void swap( ObservationHistories& otherHistories );
    void swap( ObservationHistoryCollection& other ) noexcept;
    void clear();

    ObservationHistories const& Histories() const { return m_histories; }

    EventSet const& Events() const { return m_events; }

    Interval<AbsoluteTime> const& NextCleaning() const { return m_nextCleaning; }

    friend bool operator==( ObservationHistoryCollection const& a,
                            ObservationHistoryCollection const& b ) {
        return a.m_histories == b.m_histories && a.m_events.items() == b.m_events.items() &&
               a.m_nextCleaning == b.m_nextCleaning;
    }

private:
    ObservationHistories m_histories;
    EventSet m_events;
    Interval<AbsoluteTime> m_nextCleaning = NeverCleaned();
};

ObservationHistory const* FindHistory( ObservationHistoryCollection const& c,
                                       std::uint32_t sensorHash );
TimeLine KeyObservationTimes( ObservationHistoryCollection const& c, std::uint32_t sensorHash );
TimeLine ValuePresence( ObservationHistoryCollection const& c, std::uint32_t sensorHash );
TimeLine ValuePresence( ObservationHistoryCollection const& c,
                        std::uint32_t sensorHash,
                        std::uint32_t valueHash );
// A how of 0 names the sensor as a whole.
TimeLine ValuePresence( ObservationHistoryCollection const& c, EventID const& event );
ObservedValue const* FindObservedValue( ObservationHistoryCollection const& c,
                                        EventID const& event );
Observation const* CurrentObservation( ObservationHistoryCollection const& c,
                                       std::uint32_t sensorHash,
                                       AbsoluteTime t );
Observation const* ClosestObservation( ObservationHistoryCollection const& c,
                                       std::uint32_t sensorHash,
                                       AbsoluteTime t );
Observation const* MostRecentObservation( ObservationHistoryCollection const& c,
                                          std::uint32_t sensorHash );

// The sensor's latest observation ended within [now - maxAge, now] and holds the value with a
// multiplicity above zero.
bool IsMostRecentlyObserved( ObservationHistoryCollection const& c,
                             EventID const& event,
                             AbsoluteTime now,
                             TimeDifference maxAge );
