// Observations.cpp - inserting, linking, discarding and cleaning observations.

#include "Client/Questions/Observations.h"

#include <algorithm>
#include <limits>

#include "Foundation/Assertions.h"
#include "Foundation/LogStream.h"

namespace {

constexpr double INFINITE = std::numeric_limits<double>::infinity();

// Observations are kept ten minutes back from the latest one's start.
TimeDifference const RECENT_MARGIN( 600 );

Interval<AbsoluteTime> From( AbsoluteTime start ) {
    return Interval<AbsoluteTime>{ start, AbsoluteTime( INFINITE ) };
}

bool ObservedBefore( Observation const& a, Observation const& b ) {
    return a.observed < b.observed;
}

}  // namespace

void Normalize( ObservationValues& values ) {
    auto out = values.begin();
    for ( auto in = values.begin(); in != values.end(); ) {
        ValueWithMultiplicity merged = *in;
        for ( ++in; in != values.end() && in->hash == merged.hash; ++in ) {
            merged.multiplicity += in->multiplicity;
        }
        if ( merged.multiplicity != 0 ) {
            *out++ = merged;
        }
    }
    values.erase( out, values.end() );
}

bool IsLinked( Observation const& a, Observation const& b ) {
    return a.observed.start >= b.validity.start && a.validity.end >= b.observed.end;
}

Interval<AbsoluteTime> ExtrapolationInterval( Observation const& before,
                                              Observation const& x,
                                              Observation const& after ) {
    AbsoluteTime const end =
        x.observed.start >= after.validity.start && x.validity.end >= after.observed.end
            ? after.observed.end
            : x.observed.end;
    AbsoluteTime const start =
        before.observed.start >= x.validity.start && x.observed.end <= before.validity.end
            ? before.observed.start
            : x.observed.start;
    return Interval<AbsoluteTime>{ start, end };
}

// --- ObservationLine ---

ObservationLine::iterator ObservationLine::InsertBySwapping( Observation& observation ) {
    // Reports mostly bring observations in time order: then the place is the end.
    auto const position =
        m_items.empty() || !ObservedBefore( observation, m_items.back() )
            ? m_items.end()
            : std::upper_bound( m_items.begin(), m_items.end(), observation, ObservedBefore );
    auto const inserted = m_items.emplace( position );
    inserted->swap( observation );
    ::Normalize( inserted->values );
    return inserted;
}

ObservationLine::const_iterator ObservationLine::lower_bound( AbsoluteTime t ) const {
    return std::partition_point( m_items.begin(), m_items.end(),
                                 [t]( Observation const& o ) { return o.observed.end < t; } );
}

ObservationLine::iterator ObservationLine::lower_bound( AbsoluteTime t ) {
    return std::partition_point( m_items.begin(), m_items.end(),
                                 [t]( Observation const& o ) { return o.observed.end < t; } );
}

ObservationLine::const_iterator ObservationLine::upper_bound( AbsoluteTime t ) const {
    return std::partition_point( m_items.begin(), m_items.end(), [t]( Observation const& o ) {
        return !( o.observed.start > t );
    } );
}

ObservationLine::iterator ObservationLine::upper_bound( AbsoluteTime t ) {
    return std::partition_point( m_items.begin(), m_items.end(), [t]( Observation const& o ) {
        return !( o.observed.start > t );
    } );
}

Range<ObservationLine::const_iterator> ObservationLine::OverlappingRange(
    Interval<AbsoluteTime> const& interval ) const {
    auto const first = lower_bound( interval.start );
    auto const last = std::find_if(
        first, end(), [&]( Observation const& o ) { return o.observed.start > interval.end; } );
    return Range<const_iterator>( first, last );
}

Range<ObservationLine::iterator> ObservationLine::MutableOverlappingRange(
    Interval<AbsoluteTime> const& interval ) {
    auto const first = lower_bound( interval.start );
    auto const last = std::find_if(
        first, end(), [&]( Observation const& o ) { return o.observed.start > interval.end; } );
    return Range<iterator>( first, last );
}

ObservationLine& ObservationLine::operator&=( Interval<AbsoluteTime> const& interval ) {
    Range<iterator> const keep = MutableOverlappingRange( interval );
    m_items.erase( keep.end(), m_items.end() );
    m_items.erase( m_items.begin(), keep.begin() );
    return *this;
}

ObservationLine& ObservationLine::operator-=( Interval<AbsoluteTime> const& interval ) {
    Range<iterator> const drop = MutableOverlappingRange( interval );
    m_items.erase( drop.begin(), drop.end() );
    return *this;
}

void ObservationLine::Normalize() {
    for ( Observation& o : m_items ) {
        ::Normalize( o.values );
    }
    std::stable_sort( m_items.begin(), m_items.end(), ObservedBefore );
    for ( std::size_t i = 0; i + 1 < m_items.size(); ++i ) {
        if ( m_items[i].observed.end > m_items[i + 1].observed.start ) {
            m_items[i].observed.end = m_items[i + 1].observed.start;
        }
    }
}

ObservationLine operator&( ObservationLine const& line, Interval<AbsoluteTime> const& interval ) {
    ObservationLine copy = line;
    copy &= interval;
    return copy;
}

ObservationLine operator-( ObservationLine const& line, Interval<AbsoluteTime> const& interval ) {
    ObservationLine copy = line;
    copy -= interval;
    return copy;
}

Observation const* CurrentObservation( ObservationLine const& line, AbsoluteTime t ) {
    if ( line.empty() ) {
        return nullptr;
    }
    Observation const& last = line.back();
    return last.observed.start <= t && t <= last.validity.end ? &last : nullptr;
}

Observation const* ClosestObservation( ObservationLine const& line, AbsoluteTime t ) {
    if ( line.empty() ) {
        return nullptr;
    }
    auto const q = line.lower_bound( t );
    Observation const* candidate = nullptr;
    if ( q == line.begin() ) {
        candidate = &*q;
    } else if ( q == line.end() ) {
        candidate = &line.back();
    } else {
        Observation const& before = *( q - 1 );
        candidate = ( q->observed.start - t ) > ( t - before.observed.end ) ? &before : &*q;
    }
    return candidate->validity.start <= t && t <= candidate->validity.end ? candidate : nullptr;
}

// --- Presence maps ---

void Restrict( ValuePresenceMap& map, Interval<AbsoluteTime> const& interval ) {
    for ( auto i = map.begin(); i != map.end(); ) {
        i->second &= interval;
        i = i->second.intervals.empty() ? map.erase( i ) : std::next( i );
    }
}

ValuePresenceMap::iterator FindOrCreateEntry( ValuePresenceMap& map,
                                              std::uint32_t valueHash,
                                              ObservedValueSet const& strings ) {
    auto const entry = map.lower_bound( valueHash );
    if ( entry != map.end() && entry->first.GetHash() == valueHash ) {
        return entry;
    }
    auto const foundString = strings.find( valueHash );
    KORVEL_ASSERT( foundString != strings.end() );
    return map.emplace_hint( entry, *foundString, TimeLine() );
}

void AddValue( ValuePresenceMap& map,
               Interval<AbsoluteTime> const& interval,
               std::uint32_t valueHash,
               ObservedValueSet const& strings ) {
    FindOrCreateEntry( map, valueHash, strings )->second |= interval;
}

void AddValues( ValuePresenceMap& map,
                Interval<AbsoluteTime> const& interval,
                ObservationValues const& values,
                ObservedValueSet const& strings ) {
    for ( ValueWithMultiplicity const& v : values ) {
        AddValue( map, interval, v.hash, strings );
    }
}

// --- ObservationHistory ---

void ObservationHistory::InsertBySwapping( Observation& observation,
                                           ObservationLongevity const& newLongevity,
                                           ObservedValueSet const& strings ) {
    auto const x = observations.InsertBySwapping( observation );
    std::size_t const intervalCount = keyObservationTimes.intervals.size();
    Observation const* const p = x == observations.begin() ? nullptr : &*( x - 1 );
    Observation const* const n = x + 1 == observations.end() ? nullptr : &*( x + 1 );
    bool const pLinked = p != nullptr && IsLinked( *p, *x );
    bool const nLinked = n != nullptr && IsLinked( *x, *n );

    if ( n == nullptr ) {
        longevity = newLongevity;
        if ( !pLinked ) {
            KORVEL_LOG( 90,
                        "An in-order observation created a validity gap.  Number of intervals = "
                            << intervalCount << std::endl );
        }
    } else {
        char const* text =
            nLinked && pLinked ? "An out-of-order observation filled in a validity gap."
            : nLinked          ? "An out-of-order observation shortened a validity gap at the end."
            : pLinked ? "An out-of-order observation shortened a validity gap at the start."
                      : "An out-of-order observation split a valitity gap.";
        KORVEL_LOG( 80, text << "  Number of intervals = " << intervalCount << std::endl );
    }

    Interval<AbsoluteTime> const e =
        ExtrapolationInterval( p != nullptr ? *p : *x, *x, n != nullptr ? *n : *x );
    keyObservationTimes |= e;
    if ( !x->values.empty() ) {
        anyValuePresence |= e;
    }
    AddValues( valuePresence, e, x->values, strings );
    if ( pLinked ) {
        Interval<AbsoluteTime> const i{ p->observed.start, x->observed.end };
        if ( !p->values.empty() ) {
            anyValuePresence |= i;
        }
        AddValues( valuePresence, i, p->values, strings );
    }
    if ( nLinked ) {
        Interval<AbsoluteTime> const i{ x->observed.start, n->observed.end };
        if ( !n->values.empty() ) {
            anyValuePresence |= i;
        }
        AddValues( valuePresence, i, n->values, strings );
    }
    DiscardOldObservations();
}

void ObservationHistory::InsertBySwapping( ObservationReport& report ) {
    for ( Observation& o : report.observations ) {
        InsertBySwapping( o, report.longevity, report.strings );
    }
    report.observations.clear();
}

void ObservationHistory::DiscardOldObservations() {
    if ( observations.empty() ) {
        return;
    }
    Observation const& last = observations.back();
    AbsoluteTime const cutoff =
        std::min( last.observed.start - RECENT_MARGIN, last.validity.start );
    Interval<AbsoluteTime> const kept = From( cutoff );
    observations &= kept;
    keyObservationTimes &= kept;
    anyValuePresence &= kept;
    Restrict( valuePresence, kept );
}

Interval<AbsoluteTime> ObservationHistory::NextCleaning() const {
    if ( keyObservationTimes.intervals.empty() ) {
        return NeverCleaned();
    }
    AbsoluteTime const s = keyObservationTimes.intervals.front().start;
    return Interval<AbsoluteTime>{ s + longevity.age.start, s + longevity.age.end };
}

AbsoluteTime ObservationHistory::CleaningCutoffTime( AbsoluteTime now ) const {
    AbsoluteTime cutoff = now - longevity.age.start;
    if ( !observations.empty() ) {
        cutoff = std::max( cutoff, observations.back().observed.start - RECENT_MARGIN );
    }
    if ( valuePresence.size() > longevity.valueCount.end ) {
        std::vector<AbsoluteTime> lastSeen;
        lastSeen.reserve( valuePresence.size() );
        for ( auto const& [value, line] : valuePresence ) {
            if ( !line.intervals.empty() ) {
                lastSeen.push_back( line.intervals.back().end );
            }
        }
        std::uint64_t const keep = longevity.valueCount.start;
        if ( lastSeen.size() > keep ) {
            // The time with exactly `keep` times after it.
            auto const nth =
                lastSeen.begin() + static_cast<std::ptrdiff_t>( lastSeen.size() - keep - 1 );
            std::nth_element( lastSeen.begin(), nth, lastSeen.end() );
            cutoff = std::max( cutoff, *nth + TimeDifference( 1 ) );
        }
    }
    return cutoff;
}

void ObservationHistory::Clean( AbsoluteTime now ) {
    bool const dueByAge = !keyObservationTimes.intervals.empty() &&
                          now >= keyObservationTimes.intervals.front().start + longevity.age.start;
    bool const dueByCount = valuePresence.size() > longevity.valueCount.end;
    if ( !dueByAge && !dueByCount ) {
        return;
    }
    Interval<AbsoluteTime> const kept = From( CleaningCutoffTime( now ) );
    keyObservationTimes &= kept;
    if ( keyObservationTimes.intervals.empty() ) {
        observations.clear();
        anyValuePresence.intervals.clear();
        valuePresence.clear();
        return;
    }
    observations &= kept;
    anyValuePresence &= kept;
    Restrict( valuePresence, kept );
}

void ObservationHistory::swap( ObservationHistory& other ) noexcept {
    swap( other.longevity, other.observations, other.keyObservationTimes, other.anyValuePresence,
          other.valuePresence );
}

void ObservationHistory::swap( ObservationLongevity& otherLongevity,
                               ObservationLine& otherObservations,
                               TimeLine& otherKeyObservationTimes,
                               TimeLine& otherAnyValuePresence,
                               ValuePresenceMap& otherValuePresence ) noexcept {
    std::swap( longevity, otherLongevity );
    observations.swap( otherObservations );
    keyObservationTimes.intervals.swap( otherKeyObservationTimes.intervals );
    anyValuePresence.intervals.swap( otherAnyValuePresence.intervals );
    valuePresence.swap( otherValuePresence );
}

TimeLine ValuePresence( ObservationHistory const& history, std::uint32_t valueHash ) {
    auto const entry = history.valuePresence.find( valueHash );
    return entry == history.valuePresence.end() ? TimeLine() : entry->second;
}

ObservedValue const* FindObservedValue( ObservationHistory const& history,
                                        std::uint32_t valueHash ) {
    auto const entry = history.valuePresence.find( valueHash );
    return entry == history.valuePresence.end() ? nullptr : &entry->first;
}

Observation const* CurrentObservation( ObservationHistory const& history, AbsoluteTime t ) {
    return CurrentObservation( history.observations, t );
}

Observation const* ClosestObservation( ObservationHistory const& history, AbsoluteTime t ) {
    return ClosestObservation( history.observations, t );
}

Observation const* MostRecentObservation( ObservationHistory const& history ) {
    return history.observations.empty() ? nullptr : &history.observations.back();
}

Interval<AbsoluteTime> EarlierCleaning( Interval<AbsoluteTime> const& a,
                                        Interval<AbsoluteTime> const& b ) {
    return Interval<AbsoluteTime>{ std::min( a.start, b.start ), std::min( a.end, b.end ) };
}

Interval<AbsoluteTime> NeverCleaned() {
    return Interval<AbsoluteTime>{ AbsoluteTime( INFINITE ), AbsoluteTime( INFINITE ) };
}
