// ObservationText.h - the plain and versioned text forms of the observation store.

#pragma once

#include <iosfwd>

#include "Client/Questions/ObservationHistoryCollection.h"
#include "Client/Questions/Observations.h"

class InStream;
class LogStream;
class OutStream;

// Plain form (standard streams): numbers in decimal, times and durations as seconds with 15
// significant digits, texts percent-encoded. Every reader builds a fresh value and assigns it
// only when the whole value was read and the stream is still good; counts are never trusted for
// allocation.
std::ostream& operator<<( std::ostream& stream, ObservedValueType const& );
std::istream& operator>>( std::istream& stream, ObservedValueType& );
std::ostream& operator<<( std::ostream& stream, ObservedValue const& value );
std::istream& operator>>( std::istream& stream, ObservedValue& value );
std::ostream& operator<<( std::ostream& stream, ValueWithMultiplicity const& value );
std::istream& operator>>( std::istream& stream, ValueWithMultiplicity& value );
std::ostream& operator<<( std::ostream& stream, ObservationValues const& values );
std::istream& operator>>( std::istream& stream, ObservationValues& values );
std::ostream& operator<<( std::ostream& stream, Observation const& observation );
std::istream& operator>>( std::istream& stream, Observation& observation );
std::ostream& operator<<( std::ostream& stream, ObservationLine const& line );
std::istream& operator>>( std::istream& stream, ObservationLine& line );
std::ostream& operator<<( std::ostream& stream, ObservationLongevity const& longevity );
std::istream& operator>>( std::istream& stream, ObservationLongevity& longevity );
std::ostream& operator<<( std::ostream& stream, ValuePresenceMap const& map );
std::istream& operator>>( std::istream& stream, ValuePresenceMap& map );
std::ostream& operator<<( std::ostream& stream, ObservationHistory const& history );
std::istream& operator>>( std::istream& stream, ObservationHistory& history );
std::ostream& operator<<( std::ostream& stream, ObservationHistoryCollection const& c );
std::istream& operator>>( std::istream& stream, ObservationHistoryCollection& c );
std::ostream& operator<<( std::ostream& stream, HashedStringSet const& set );
std::istream& operator>>( std::istream& stream, HashedStringSet& set );
std::ostream& operator<<( std::ostream& stream, ObservedValueSet const& set );
std::istream& operator>>( std::istream& stream, ObservedValueSet& set );

// The log form of an observed value: its hashed string's log form and a blank.
LogStream& operator<<( LogStream& stream, ObservedValue const& value );

// Versioned form: explicit delimiters and fixed-width fields; times and durations to the second.
// A mismatch throws InStream::ReadFailed (or the field readers' exceptions) and leaves the
// target unchanged; of repeated hashes the first entry remains.
OutStream& operator<<( OutStream& out, ObservedValueType const& );
InStream& operator>>( InStream& in, ObservedValueType& );
OutStream& operator<<( OutStream& out, ObservedValue const& value );
InStream& operator>>( InStream& in, ObservedValue& value );
OutStream& operator<<( OutStream& out, ValueWithMultiplicity const& value );
InStream& operator>>( InStream& in, ValueWithMultiplicity& value );
OutStream& operator<<( OutStream& out, ObservationValues const& values );
InStream& operator>>( InStream& in, ObservationValues& values );
OutStream& operator<<( OutStream& out, Interval<AbsoluteTime> const& interval );
OutStream& operator<<( OutStream& out, Observation const& observation );
InStream& operator>>( InStream& in, Observation& observation );
OutStream& operator<<( OutStream& out, ObservationLine const& line );
InStream& operator>>( InStream& in, ObservationLine& line );
InStream& operator>>( InStream& in, Interval<std::uint64_t>& interval );
OutStream& operator<<( OutStream& out, ObservationLongevity const& longevity );
InStream& operator>>( InStream& in, ObservationLongevity& longevity );
OutStream& operator<<( OutStream& out, ValuePresenceMap const& map );
InStream& operator>>( InStream& in, ValuePresenceMap& map );
OutStream& operator<<( OutStream& out, ObservationHistory const& history );
InStream& operator>>( InStream& in, ObservationHistory& history );
OutStream& operator<<( OutStream& out, ObservationHistoryCollection const& c );
InStream& operator>>( InStream& in, ObservationHistoryCollection& c );
