// ObservationText.cpp - writing and reading the observation store in its two text forms.

#include "Client/Questions/ObservationText.h"

#include <istream>
#include <limits>
#include <ostream>

#include "Foundation/ContainerFormats.h"
#include "Foundation/InStream.h"
#include "Foundation/LogStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"

namespace {

constexpr UnsignedDecimal HASH_FORMAT{ 10 };
constexpr UnsignedDecimal COUNT_FORMAT{ 20 };
constexpr FloatingDecimal MULTIPLICITY_FORMAT{ 1, 16, 3 };
AbsoluteTimeFormat const TIME_FORMAT{ TimeDifference( 1 ) };
TimeDifferenceFormat const DURATION_FORMAT{ TimeDifference( 1 ), TimeDifference( 315569520000.0 ) };

// Writes each element of the container on its own line of a multi-line frame.
template <typename Container>
void WriteLines( OutStream& out, Container const& container ) {
    WriteFormatted( out, MultilineContainer(), container,
                    []( OutStream& o, auto const& element ) { o << element; } );
}

// Reads the elements of a multi-line frame, handing each to add.
template <typename Element, typename Add>
void ReadLines( InStream& in, Add&& add ) {
    ReadFormatted( in, MultilineContainer(), [&]( InStream& i ) {
        Element element;
        i >> element;
        add( element );
    } );
}

// Writes each entry of the map as "(key=>value)" on its own line of a multi-line frame.
template <typename Map>
void WriteEntryLines( OutStream& out, Map const& map ) {
    WriteFormatted( out, MultilineContainer(), map, []( OutStream& o, auto const& entry ) {
        o.WriteLiteral( "(" );
        o << entry.first;
        o.WriteLiteral( "=>" );
        o << entry.second;
        o.WriteLiteral( ")" );
    } );
}

// Reads the "(key=>value)" entries of a multi-line frame, handing each to add.
template <typename Key, typename Value, typename Add>
void ReadEntryLines( InStream& in, Add&& add ) {
    ReadFormatted( in, MultilineContainer(), [&]( InStream& i ) {
        Key key;
        Value value;
        i.MatchLiteral( "(" );
        i >> key;
        i.MatchLiteral( "=>" );
        i >> value;
        i.MatchLiteral( ")" );
        add( key, value );
    } );
}

// Reads `count` items with read( stream ) while the stream is good; the count sizes nothing.
template <typename Read>
void ReadCounted( std::istream& stream, Read&& read ) {
    std::uint64_t count = 0;
    if ( !( stream >> count ) ) {
        return;
    }
    for ( std::uint64_t i = 0; i < count && stream; ++i ) {
        read();
    }
}

// Reads `count` elements, handing each one read whole to add.
template <typename Element, typename Add>
void ReadCountedElements( std::istream& stream, Add&& add ) {
    ReadCounted( stream, [&] {
        Element element;
        if ( stream >> element ) {
            add( element );
        }
    } );
}

template <typename T>
void AssignIfGood( std::istream& stream, T& target, T& read ) {
    if ( !stream.fail() ) {
        using std::swap;
        swap( target, read );
    }
}

// The count, then each element on its own line.
template <typename Container>
std::ostream& WriteCountedLines( std::ostream& stream, Container const& container ) {
    stream << container.size() << '\n';
    for ( auto const& element : container ) {
        stream << element << '\n';
    }
    return stream;
}

template <typename Set>
std::istream& ReadSet( std::istream& stream, Set& set ) {
    Set read;
    ReadCountedElements<typename Set::value_type>(
        stream, [&]( auto& element ) { read.insert( std::move( element ) ); } );
    AssignIfGood( stream, set, read );
    return stream;
}

std::uint32_t ReadHash( InStream& in ) {
    return static_cast<std::uint32_t>(
        ReadFormattedUIntMax( in, HASH_FORMAT, std::numeric_limits<std::uint32_t>::max() ) );
}

Interval<AbsoluteTime> ReadInterval( InStream& in ) {
    Interval<AbsoluteTime> interval{};
    in >> interval;
    return interval;
}

}  // namespace

// --- Plain form ---

std::ostream& operator<<( std::ostream& stream, ObservedValueType const& ) {
    return stream;
}

std::istream& operator>>( std::istream& stream, ObservedValueType& ) {
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ObservedValue const& value ) {
    return stream << value.value << ' ' << value.type;
}

std::istream& operator>>( std::istream& stream, ObservedValue& value ) {
    ObservedValue read;
    stream >> read.value >> read.type;
    AssignIfGood( stream, value, read );
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ValueWithMultiplicity const& value ) {
    return stream << value.hash << ' ' << value.multiplicity;
}

std::istream& operator>>( std::istream& stream, ValueWithMultiplicity& value ) {
    ValueWithMultiplicity read;
    stream >> read.hash >> read.multiplicity;
    AssignIfGood( stream, value, read );
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ObservationValues const& values ) {
    return WriteCountedLines( stream, values );
}

std::istream& operator>>( std::istream& stream, ObservationValues& values ) {
    ObservationValues read;
    ReadCountedElements<ValueWithMultiplicity>(
        stream, [&]( ValueWithMultiplicity& v ) { read.push_back( v ); } );
    AssignIfGood( stream, values, read );
    return stream;
}

std::ostream& operator<<( std::ostream& stream, Observation const& observation ) {
    return stream << observation.observed << ' ' << observation.validity << '\n'
                  << observation.values << '\n';
}

std::istream& operator>>( std::istream& stream, Observation& observation ) {
    Observation read;
    stream >> read.observed >> read.validity >> read.values;
    if ( !stream.fail() ) {
        observation.swap( read );
    }
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ObservationLine const& line ) {
    stream << line.size() << '\n';
    for ( Observation const& o : line ) {
        stream << o;
    }
    return stream;
}

std::istream& operator>>( std::istream& stream, ObservationLine& line ) {
    ObservationLine read;
    ReadCountedElements<Observation>( stream,
                                      [&]( Observation& o ) { read.InsertBySwapping( o ); } );
    AssignIfGood( stream, line, read );
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ObservationLongevity const& longevity ) {
    return stream << longevity.age << ' ' << longevity.valueCount.start << ' '
                  << longevity.valueCount.end;
}

std::istream& operator>>( std::istream& stream, ObservationLongevity& longevity ) {
    ObservationLongevity read;
    stream >> read.age >> read.valueCount.start >> read.valueCount.end;
    AssignIfGood( stream, longevity, read );
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ValuePresenceMap const& map ) {
    stream << map.size() << '\n';
    for ( auto const& [value, line] : map ) {
        stream << value << '\n' << line << '\n';
    }
    return stream;
}

std::istream& operator>>( std::istream& stream, ValuePresenceMap& map ) {
    ValuePresenceMap read;
    ReadCounted( stream, [&] {
        ObservedValue value;
        TimeLine line;
        if ( stream >> value >> line ) {
            // A repeated hash keeps its first text and takes the later time line.
            read.emplace( std::move( value ), TimeLine() ).first->second = std::move( line );
        }
    } );
    AssignIfGood( stream, map, read );
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ObservationHistory const& history ) {
    return stream << history.longevity << '\n'
                  << history.observations << '\n'
                  << history.keyObservationTimes << '\n'
                  << history.anyValuePresence << '\n'
                  << history.valuePresence << '\n';
}

std::istream& operator>>( std::istream& stream, ObservationHistory& history ) {
    ObservationLongevity longevity;
    ObservationLine observations;
    TimeLine keyTimes;
    TimeLine anyValue;
    ValuePresenceMap presence;
    stream >> longevity >> observations >> keyTimes >> anyValue >> presence;
    if ( !stream.fail() ) {
        history.swap( longevity, observations, keyTimes, anyValue, presence );
    }
    return stream;
}

std::ostream& operator<<( std::ostream& stream, ObservationHistoryCollection const& c ) {
    stream << c.Histories().size() << '\n';
    for ( auto const& [sensor, history] : c.Histories() ) {
        stream << sensor << '\n' << history << '\n';
    }
    return stream;
}

std::istream& operator>>( std::istream& stream, ObservationHistoryCollection& c ) {
    ObservationHistories read;
    ReadCounted( stream, [&] {
        HashedString sensor;
        ObservationHistory history;
        if ( stream >> sensor >> history ) {
            // A repeated sensor keeps its first name and takes the later history.
            read.emplace( std::move( sensor ), ObservationHistory() ).first->second.swap( history );
        }
    } );
    if ( !stream.fail() ) {
        c.swap( read );
    }
    return stream;
}

std::ostream& operator<<( std::ostream& stream, HashedStringSet const& set ) {
    return WriteCountedLines( stream, set );
}

std::istream& operator>>( std::istream& stream, HashedStringSet& set ) {
    return ReadSet( stream, set );
}

std::ostream& operator<<( std::ostream& stream, ObservedValueSet const& set ) {
    return WriteCountedLines( stream, set );
}

std::istream& operator>>( std::istream& stream, ObservedValueSet& set ) {
    return ReadSet( stream, set );
}

LogStream& operator<<( LogStream& stream, ObservedValue const& value ) {
    return stream << value.value << " ";
}

// --- Versioned form ---

OutStream& operator<<( OutStream& out, ObservedValueType const& ) {
    return out;
}

InStream& operator>>( InStream& in, ObservedValueType& ) {
    return in;
}

OutStream& operator<<( OutStream& out, ObservedValue const& value ) {
    return out << value.value << value.type;
}

InStream& operator>>( InStream& in, ObservedValue& value ) {
    ObservedValue read;
    in >> read.value >> read.type;
    value = std::move( read );
    return in;
}

OutStream& operator<<( OutStream& out, ValueWithMultiplicity const& value ) {
    WriteFormattedUIntMax( out, HASH_FORMAT, value.hash );
    WriteFormattedLongDouble( out, MULTIPLICITY_FORMAT, value.multiplicity );
    return out;
}

InStream& operator>>( InStream& in, ValueWithMultiplicity& value ) {
    ValueWithMultiplicity read;
    read.hash = ReadHash( in );
    read.multiplicity = static_cast<double>( ReadFormattedLongDouble( in, MULTIPLICITY_FORMAT ) );
    value = read;
    return in;
}

OutStream& operator<<( OutStream& out, ObservationValues const& values ) {
    WriteLines( out, values );
    return out;
}

InStream& operator>>( InStream& in, ObservationValues& values ) {
    ObservationValues read;
    ReadLines<ValueWithMultiplicity>( in,
                                      [&]( ValueWithMultiplicity& v ) { read.push_back( v ); } );
    values.swap( read );
    return in;
}

OutStream& operator<<( OutStream& out, Interval<AbsoluteTime> const& interval ) {
    out.WriteLiteral( "(" );
    WriteFormatted( out, TIME_FORMAT, interval.start );
    out.WriteLiteral( "..." );
    WriteFormatted( out, TIME_FORMAT, interval.end );
    out.WriteLiteral( ")" );
    return out;
}

OutStream& operator<<( OutStream& out, Observation const& observation ) {
    return out << observation.observed << observation.validity << observation.values;
}

InStream& operator>>( InStream& in, Observation& observation ) {
    Observation read;
    read.observed = ReadInterval( in );
    read.validity = ReadInterval( in );
    in >> read.values;
    observation.swap( read );
    return in;
}

OutStream& operator<<( OutStream& out, ObservationLine const& line ) {
    WriteLines( out, line );
    return out;
}

InStream& operator>>( InStream& in, ObservationLine& line ) {
    ObservationLine read;
    ReadLines<Observation>( in, [&]( Observation& o ) { read.InsertBySwapping( o ); } );
    line.swap( read );
    return in;
}

InStream& operator>>( InStream& in, Interval<std::uint64_t>& interval ) {
    constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
    Interval<std::uint64_t> read{};
    in.MatchLiteral( "(" );
    read.start = ReadFormattedUIntMax( in, COUNT_FORMAT, MAX );
    in.MatchLiteral( "..." );
    read.end = ReadFormattedUIntMax( in, COUNT_FORMAT, MAX );
    in.MatchLiteral( ")" );
    interval = read;
    return in;
}

OutStream& operator<<( OutStream& out, ObservationLongevity const& longevity ) {
    out.WriteLiteral( "(" );
    WriteFormatted( out, DURATION_FORMAT, longevity.age.start );
    out.WriteLiteral( "..." );
    WriteFormatted( out, DURATION_FORMAT, longevity.age.end );
    out.WriteLiteral( ")" );
    out.WriteLiteral( "(" );
    WriteFormattedUIntMax( out, COUNT_FORMAT, longevity.valueCount.start );
    out.WriteLiteral( "..." );
    WriteFormattedUIntMax( out, COUNT_FORMAT, longevity.valueCount.end );
    out.WriteLiteral( ")" );
    return out;
}

InStream& operator>>( InStream& in, ObservationLongevity& longevity ) {
    ObservationLongevity read;
    in.MatchLiteral( "(" );
    ReadFormatted( in, DURATION_FORMAT, read.age.start );
    in.MatchLiteral( "..." );
    ReadFormatted( in, DURATION_FORMAT, read.age.end );
    in.MatchLiteral( ")" );
    in >> read.valueCount;
    longevity = read;
    return in;
}

OutStream& operator<<( OutStream& out, ValuePresenceMap const& map ) {
    WriteEntryLines( out, map );
    return out;
}

InStream& operator>>( InStream& in, ValuePresenceMap& map ) {
    ValuePresenceMap read;
    ReadEntryLines<ObservedValue, TimeLine>( in, [&]( ObservedValue& value, TimeLine& line ) {
        read.emplace( std::move( value ), std::move( line ) );
    } );
    map.swap( read );
    return in;
}

OutStream& operator<<( OutStream& out, ObservationHistory const& history ) {
    return out << history.longevity << history.observations << history.keyObservationTimes
               << history.anyValuePresence << history.valuePresence;
}

InStream& operator>>( InStream& in, ObservationHistory& history ) {
    ObservationLongevity longevity;
    ObservationLine observations;
    TimeLine keyTimes;
    TimeLine anyValue;
    ValuePresenceMap presence;
    in >> longevity >> observations >> keyTimes >> anyValue >> presence;
    history.swap( longevity, observations, keyTimes, anyValue, presence );
    return in;
}

OutStream& operator<<( OutStream& out, ObservationHistoryCollection const& c ) {
    WriteEntryLines( out, c.Histories() );
    return out;
}

InStream& operator>>( InStream& in, ObservationHistoryCollection& c ) {
    ObservationHistories read;
    ReadEntryLines<HashedString, ObservationHistory>( in, [&]( HashedString& sensor,
                                                               ObservationHistory& history ) {
        auto const [entry, inserted] = read.emplace( std::move( sensor ), ObservationHistory() );
        if ( inserted ) {
            entry->second.swap( history );
        }
    } );
    c.swap( read );
    return in;
}
