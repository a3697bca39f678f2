// ValueSystem.h - the server's volume controls and event values, the thresholds derived from
// them, their shared hash and text form, and the sorted event sets a node knows.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>

#include "Client/Questions/HashedString.h"
#include "Foundation/SortedVector.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/StringHashMessage.h"

class Pseudorandomizer;
struct ObservationHistory;
struct ObservationReport;

// Events ascending by what then how; the leading sorted_count() are sorted, the rest in arrival
// order. Kept free of duplicates.
using EventSet = SortedVector<EventID>;

// Controls and event values as the server set them. Main work schedule only.
class ValueSystem {
public:
    ValueSystem() = default;

    // Validates first; invalid controls fail the check and change nothing.
    void SetVolumeControls( HypothesisVolumeControls const& controls );

    HypothesisVolumeControls const& GetVolumeControls() const { return m_controls; }

    // 0 when the event has no value.
    double EventValue( EventID const& e ) const;

    void SetEventValue( EventID const& e, double value );

    std::map<EventID, double> const& EventValues() const { return m_values; }

    // Low 32 bits of FNV-1a over the controls' wire form and every non-zero event value.
    std::uint32_t GetValueSystemHash() const;

    friend bool operator==( ValueSystem const&, ValueSystem const& ) = default;

private:
    HypothesisVolumeControls m_controls;
    std::map<EventID, double> m_values;
};

double EventPropensityThreshold( ValueSystem const& v, EventID const& e );
double EventCauseThreshold( ValueSystem const& v, EventID const& e );
double ConfidenceRequiredForInvestigatingPrevalence( ValueSystem const& v, double x );
double ConfidenceRequiredForInvestigatingCause( ValueSystem const& v, double x );
double ConfidenceRequiredForReportingPrevalence( ValueSystem const& v, double x );
double ConfidenceRequiredForReportingCause( ValueSystem const& v, double x );

// The controls on one line, then one line per event value, then an empty line. The reader
// replaces the value system only when the closing empty line was read.
std::ostream& operator<<( std::ostream& stream, ValueSystem const& v );
std::istream& operator>>( std::istream& stream, ValueSystem& v );

// Adds every (sensor, value) of the histories and sorts; returns the size.
std::size_t AddEvents( EventSet& set, HashedStringMap<ObservationHistory> const& histories );

// Adds the (sensor, string) events of the report that the set lacks; the tail is sorted in only
// once it holds more than 250 events. Returns the size.
std::size_t AddEvents( EventSet& set, ObservationReport const& report );

// A uniformly drawn event of a set that is not empty.
EventID RandomEventID( EventSet const& set, Pseudorandomizer& random );
