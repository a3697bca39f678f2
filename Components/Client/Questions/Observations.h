// Observations.h - observed values, observations, the time-ordered line of observations and the
// observation history of one sensor.

#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "Client/Questions/HashedString.h"
#include "Foundation/Range.h"
#include "Runtime/AbsoluteTime.h"
#include "Runtime/Interval.h"
#include "Runtime/TimeLine.h"

// One value of an observation: its text's hash and how often it occurred.
struct ValueWithMultiplicity {
    std::uint32_t hash = 0;
    double multiplicity = 0;

    friend bool operator==( ValueWithMultiplicity const&, ValueWithMultiplicity const& ) = default;
};

// A marker with no content; its text forms write and read nothing.
struct ObservedValueType {
    friend bool operator==( ObservedValueType const&, ObservedValueType const& ) = default;
};

// A value's hash and text, ordered by the hash alone.
struct ObservedValue {
    HashedString value;
    ObservedValueType type;

    std::uint32_t GetHash() const { return value.GetHash(); }

    friend bool operator==( ObservedValue const&, ObservedValue const& ) = default;
};

// A probe for lookups: the hash with an empty text.
inline ObservedValue ObservedValueForHashComparison( std::uint32_t hash ) {
    return ObservedValue{ HashedString( hash, std::string_view() ), {} };
}

using ObservedValueSet = std::set<ObservedValue, HashOrder>;

// Per value, when it is taken to have been present; the key keeps the value's text.
using ValuePresenceMap = std::map<ObservedValue, TimeLine, HashOrder>;

using ObservationValues = std::vector<ValueWithMultiplicity>;

// Merges runs of adjacent entries with one hash (summing multiplicities) and drops entries whose
// multiplicity is exactly zero; the order is kept.
void Normalize( ObservationValues& values );

// When values were observed, the window over which they may be taken to hold, and the values in
// the producer's order.
struct Observation {
    Interval<AbsoluteTime> observed{};
    Interval<AbsoluteTime> validity{};
    ObservationValues values;

    void swap( Observation& other ) noexcept {
        std::swap( observed, other.observed );
        std::swap( validity, other.validity );
        values.swap( other.values );
    }

    friend bool operator==( Observation const&, Observation const& ) = default;
};

// a stands before b and each lies within the other's validity window; false with a NaN time.
bool IsLinked( Observation const& a, Observation const& b );

// The interval over which x's values hold given its neighbours; pass x for a missing neighbour.
Interval<AbsoluteTime> ExtrapolationInterval( Observation const& before,
                                              Observation const& x,
                                              Observation const& after );

// How long a history is kept: due for cleaning at age.lower old; count-driven cleaning above
// valueCount.upper distinct values keeps the valueCount.lower most recent.
struct ObservationLongevity {
    Interval<TimeDifference> age{};
    Interval<std::uint64_t> valueCount{};

    friend bool operator==( ObservationLongevity const& a, ObservationLongevity const& b ) {
        return a.age == b.age && a.valueCount == b.valueCount;
    }
};

// The observations of one sensor at one node, with the texts of every value they hold.
struct ObservationReport {
    ObservationReport() = default;

    ObservationReport( std::uint32_t nodeAddress,
                       HashedString sensor,
                       ObservationLongevity const& longevity,
                       bool stringsReported )
        : nodeAddress( nodeAddress ),
          sensor( std::move( sensor ) ),
          longevity( longevity ),
          stringsReported( stringsReported ) {}

    void swap( ObservationReport& other ) noexcept {
        std::swap( nodeAddress, other.nodeAddress );
        sensor.swap( other.sensor );
        std::swap( longevity, other.longevity );
        std::swap( stringsReported, other.stringsReported );
        observations.swap( other.observations );
        strings.swap( other.strings );
    }

    std::uint32_t nodeAddress = 0;
    HashedString sensor;
    ObservationLongevity longevity;
    bool stringsReported = false;
    std::vector<Observation> observations;
    ObservedValueSet strings;
};

// Observations in ascending (observed.start, observed.end); equal keys keep insertion order.
class ObservationLine {
public:
    using iterator = std::vector<Observation>::iterator;
    using const_iterator = std::vector<Observation>::const_iterator;

    // Exchanges the observation into place, leaving the caller's empty, and normalises its values.
    iterator InsertBySwapping( Observation& observation );

    iterator Insert( Observation observation ) { return InsertBySwapping( observation ); }

    // The first observation whose observed.end is not less than t.
    const_iterator lower_bound( AbsoluteTime t ) const;
    iterator lower_bound( AbsoluteTime t );

    // The first observation whose observed.start is greater than t.
    const_iterator upper_bound( AbsoluteTime t ) const;
    iterator upper_bound( AbsoluteTime t );

    // The observations whose observed interval meets the closed interval.
    Range<const_iterator> OverlappingRange( Interval<AbsoluteTime> const& interval ) const;
    Range<iterator> MutableOverlappingRange( Interval<AbsoluteTime> const& interval );

    ObservationLine& operator&=( Interval<AbsoluteTime> const& interval );
    ObservationLine& operator-=( Interval<AbsoluteTime> const& interval );

    // Normalises every observation's values, sorts stably and cuts each observed end that runs
    // past the next observation's start.
    void Normalize();

    const_iterator begin() const { return m_items.begin(); }

    const_iterator end() const { return m_items.end(); }

    iterator begin() { return m_items.begin(); }

    iterator end() { return m_items.end(); }

    std::size_t size() const { return m_items.size(); }

    bool empty() const { return m_items.empty(); }

    Observation const& back() const { return m_items.back(); }

    Observation const& operator[]( std::size_t i ) const { return m_items[i]; }

    void clear() { m_items.clear(); }

    void swap( ObservationLine& other ) noexcept { m_items.swap( other.m_items ); }

    friend bool operator==( ObservationLine const&, ObservationLine const& ) = default;

private:
    std::vector<Observation> m_items;
};

ObservationLine operator&( ObservationLine const& line, Interval<AbsoluteTime> const& interval );
ObservationLine operator-( ObservationLine const& line, Interval<AbsoluteTime> const& interval );

// The last observation when observed.start <= t <= validity.end, else null.
Observation const* CurrentObservation( ObservationLine const& line, AbsoluteTime t );

// The observation nearest t (the later one on a tie) when t lies in its validity, else null.
Observation const* ClosestObservation( ObservationLine const& line, AbsoluteTime t );

// Intersects every time line with the interval and drops the entries left empty.
void Restrict( ValuePresenceMap& map, Interval<AbsoluteTime> const& interval );

// The entry of the hash, made with the text from strings when absent: a hash that strings lacks
// fails the check 'foundString != strings.end()'.
ValuePresenceMap::iterator FindOrCreateEntry( ValuePresenceMap& map,
                                              std::uint32_t valueHash,
                                              ObservedValueSet const& strings );
void AddValue( ValuePresenceMap& map,
               Interval<AbsoluteTime> const& interval,
               std::uint32_t valueHash,
               ObservedValueSet const& strings );
void AddValues( ValuePresenceMap& map,
                Interval<AbsoluteTime> const& interval,
                ObservationValues const& values,
                ObservedValueSet const& strings );

// The memory of one sensor at one node: its observations and the time lines derived from them.
// Main work schedule only; copies are deep.
struct ObservationHistory {
    // Inserts, links to the neighbours, extends the time lines and discards what is old.
    void InsertBySwapping( Observation& observation,
                           ObservationLongevity const& longevity,
                           ObservedValueSet const& strings );

    // Every observation of the report in order; the report is left without observations.
    void InsertBySwapping( ObservationReport& report );

    void DiscardOldObservations();

    // (+infinity, +infinity) without key times.
    Interval<AbsoluteTime> NextCleaning() const;

    AbsoluteTime CleaningCutoffTime( AbsoluteTime now ) const;

    void Clean( AbsoluteTime now );

    void swap( ObservationHistory& other ) noexcept;

    void swap( ObservationLongevity& otherLongevity,
               ObservationLine& otherObservations,
               TimeLine& otherKeyObservationTimes,
               TimeLine& otherAnyValuePresence,
               ValuePresenceMap& otherValuePresence ) noexcept;

    friend bool operator==( ObservationHistory const&, ObservationHistory const& ) = default;

    ObservationLongevity longevity;
    ObservationLine observations;
    TimeLine keyObservationTimes;
    TimeLine anyValuePresence;
    ValuePresenceMap valuePresence;
};

TimeLine ValuePresence( ObservationHistory const& history, std::uint32_t valueHash );
ObservedValue const* FindObservedValue( ObservationHistory const& history,
                                        std::uint32_t valueHash );
Observation const* CurrentObservation( ObservationHistory const& history, AbsoluteTime t );
Observation const* ClosestObservation( ObservationHistory const& history, AbsoluteTime t );
Observation const* MostRecentObservation( ObservationHistory const& history );

// The element-wise minimum of two next-cleaning intervals.
Interval<AbsoluteTime> EarlierCleaning( Interval<AbsoluteTime> const& a,
                                        Interval<AbsoluteTime> const& b );

// (+infinity, +infinity).
Interval<AbsoluteTime> NeverCleaned();
