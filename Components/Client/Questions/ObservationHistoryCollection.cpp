// ObservationHistoryCollection.cpp - filing reports, cleaning and queries by event.

#include "Client/Questions/ObservationHistoryCollection.h"

#include <algorithm>

Interval<AbsoluteTime> NextCleaning( ObservationHistories const& histories ) {
    Interval<AbsoluteTime> next = NeverCleaned();
    for ( auto const& [sensor, history] : histories ) {
        next = EarlierCleaning( next, history.NextCleaning() );
    }
    return next;
}

Interval<AbsoluteTime> Clean( ObservationHistories& histories, AbsoluteTime now ) {
    Interval<AbsoluteTime> next = NeverCleaned();
    for ( auto i = histories.begin(); i != histories.end(); ) {
        i->second.Clean( now );
        if ( i->second.observations.empty() ) {
            i = histories.erase( i );
        } else {
            next = EarlierCleaning( next, i->second.NextCleaning() );
            ++i;
        }
    }
    return next;
}

void ObservationHistoryCollection::InsertBySwapping( ObservationReport& report ) {
    auto history = m_histories.lower_bound( report.sensor.GetHash() );
    if ( history == m_histories.end() || history->first.GetHash() != report.sensor.GetHash() ) {
        history = m_histories.emplace_hint( history, report.sensor, ObservationHistory() );
    }
    history->second.InsertBySwapping( report );
    m_nextCleaning = EarlierCleaning( m_nextCleaning, history->second.NextCleaning() );
    AddEvents( m_events, report );
}

void ObservationHistoryCollection::InsertBySwapping( std::vector<ObservationReport>& reports ) {
    for ( ObservationReport& report : reports ) {
        InsertBySwapping( report );
    }
}

void ObservationHistoryCollection::Clean( AbsoluteTime now ) {
    if ( m_nextCleaning.start > now ) {
        return;
    }
    m_nextCleaning = ::Clean( m_histories, now );
    m_events.clear();
    AddEvents( m_events, m_histories );
}

void ObservationHistoryCollection::swap( ObservationHistories& otherHistories ) {
    m_histories.swap( otherHistories );
    m_events.clear();
    AddEvents( m_events, m_histories );
    m_nextCleaning = ::NextCleaning( m_histories );
}

void ObservationHistoryCollection::swap( ObservationHistoryCollection& other ) noexcept {
    m_histories.swap( other.m_histories );
    m_events.swap( other.m_events );
    std::swap( m_nextCleaning, other.m_nextCleaning );
}

void ObservationHistoryCollection::clear() {
    m_histories.clear();
    m_events.clear();
    m_nextCleaning = NeverCleaned();
}

ObservationHistory const* FindHistory( ObservationHistoryCollection const& c,
                                       std::uint32_t sensorHash ) {
    auto const found = c.Histories().find( sensorHash );
    return found == c.Histories().end() ? nullptr : &found->second;
}

TimeLine KeyObservationTimes( ObservationHistoryCollection const& c, std::uint32_t sensorHash ) {
    ObservationHistory const* h = FindHistory( c, sensorHash );
    return h == nullptr ? TimeLine() : h->keyObservationTimes;
}

TimeLine ValuePresence( ObservationHistoryCollection const& c, std::uint32_t sensorHash ) {
    ObservationHistory const* h = FindHistory( c, sensorHash );
    return h == nullptr ? TimeLine() : h->anyValuePresence;
}

TimeLine ValuePresence( ObservationHistoryCollection const& c,
                        std::uint32_t sensorHash,
                        std::uint32_t valueHash ) {
    ObservationHistory const* h = FindHistory( c, sensorHash );
    return h == nullptr ? TimeLine() : ValuePresence( *h, valueHash );
}

TimeLine ValuePresence( ObservationHistoryCollection const& c, EventID const& event ) {
    return event.valueHash == 0 ? ValuePresence( c, event.whatHash )
                                : ValuePresence( c, event.whatHash, event.valueHash );
}

ObservedValue const* FindObservedValue( ObservationHistoryCollection const& c,
                                        EventID const& event ) {
    ObservationHistory const* h = FindHistory( c, event.whatHash );
    return h == nullptr ? nullptr : FindObservedValue( *h, event.valueHash );
}

Observation const* CurrentObservation( ObservationHistoryCollection const& c,
                                       std::uint32_t sensorHash,
                                       AbsoluteTime t ) {
    ObservationHistory const* h = FindHistory( c, sensorHash );
    return h == nullptr ? nullptr : CurrentObservation( *h, t );
}

Observation const* ClosestObservation( ObservationHistoryCollection const& c,
                                       std::uint32_t sensorHash,
                                       AbsoluteTime t ) {
    ObservationHistory const* h = FindHistory( c, sensorHash );
    return h == nullptr ? nullptr : ClosestObservation( *h, t );
}

Observation const* MostRecentObservation( ObservationHistoryCollection const& c,
                                          std::uint32_t sensorHash ) {
    ObservationHistory const* h = FindHistory( c, sensorHash );
    return h == nullptr ? nullptr : MostRecentObservation( *h );
}

bool IsMostRecentlyObserved( ObservationHistoryCollection const& c,
                             EventID const& event,
                             AbsoluteTime now,
                             TimeDifference maxAge ) {
    Observation const* o = MostRecentObservation( c, event.whatHash );
    if ( o == nullptr || !( now - maxAge <= o->observed.end && o->observed.end <= now ) ) {
        return false;
    }
    return std::any_of( o->values.begin(), o->values.end(), [&]( ValueWithMultiplicity const& v ) {
        return v.hash == event.valueHash && v.multiplicity > 0;
    } );
}
