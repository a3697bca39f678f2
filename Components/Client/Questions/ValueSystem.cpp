// ValueSystem.cpp - event values, thresholds, the value system hash and text, and event sets.

#include "Client/Questions/ValueSystem.h"

#include <algorithm>
#include <cmath>
#include <iomanip>
#include <istream>
#include <limits>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "Client/Questions/EventIdentifiers.h"
#include "Client/Questions/Observations.h"
#include "Foundation/Assertions.h"
#include "Foundation/FieldCodecs.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Pseudorandomizer.h"

namespace {

// Events from reports wait unsorted until this many sit after the sorted part.
constexpr std::size_t UNSORTED_EVENT_LIMIT = 250;

double Haste( double x, double haste ) {
    return std::min( x * haste / 1000, 1.0 );
}

void AppendBigEndian( std::vector<std::uint8_t>& bytes, std::uint64_t value, int octets ) {
    for ( int shift = ( octets - 1 ) * 8; shift >= 0; shift -= 8 ) {
        bytes.push_back( static_cast<std::uint8_t>( value >> shift ) );
    }
}

}  // namespace

void ValueSystem::SetVolumeControls( HypothesisVolumeControls const& controls ) {
    controls.Validate();
    m_controls = controls;
}

double ValueSystem::EventValue( EventID const& e ) const {
    auto const found = m_values.find( e );
    return found == m_values.end() ? 0.0 : found->second;
}

void ValueSystem::SetEventValue( EventID const& e, double value ) {
    m_values[e] = value;
}

std::uint32_t ValueSystem::GetValueSystemHash() const {
    std::vector<std::uint8_t> bytes( 136 );
    SplitRange<std::uint8_t*> const rest =
        HypothesisFields::Put( SplitRange<std::uint8_t*>( Range<std::uint8_t*>(
                                   bytes.data(), bytes.data() + bytes.size() ) ),
                               m_controls );
    bytes.resize( rest.Fore().size() );
    for ( auto const& [event, value] : m_values ) {
        if ( value != 0.0 || std::isnan( value ) ) {
            AppendBigEndian( bytes, event.whatHash, 4 );
            AppendBigEndian( bytes, event.valueHash, 4 );
            AppendBigEndian( bytes, DoubleToIEC559Bits( value ), 8 );
        }
    }
    std::uint32_t h = 0x84222325u;
    for ( std::uint8_t b : bytes ) {
        h = ( h ^ b ) * 435u;
    }
    return h;
}

double EventPropensityThreshold( ValueSystem const& v, EventID const& e ) {
    double const m = std::max( std::fabs( v.EventValue( EventID{ e.whatHash, 0 } ) ),
                               std::fabs( v.EventValue( e ) ) );
    double const threshold = v.GetVolumeControls().valueThreshold;
    return threshold > m ? 1.0 : threshold / m;
}

double EventCauseThreshold( ValueSystem const& v, EventID const& e ) {
    return EventPropensityThreshold( v, e ) * v.GetVolumeControls().correlationThresholdMultiplier;
}

double ConfidenceRequiredForInvestigatingPrevalence( ValueSystem const& v, double x ) {
    HypothesisVolumeControls const& c = v.GetVolumeControls();
    return Haste( x, c.prevalenceDecisionHaste ) * c.prevalenceRequiredConfidence;
}

double ConfidenceRequiredForInvestigatingCause( ValueSystem const& v, double x ) {
    HypothesisVolumeControls const& c = v.GetVolumeControls();
    return Haste( x, c.correlationDecisionHaste ) * c.correlationRequiredConfidence;
}

double ConfidenceRequiredForReportingPrevalence( ValueSystem const& v, double x ) {
    HypothesisVolumeControls const& c = v.GetVolumeControls();
    return 1 - ( 1 - c.prevalenceRequiredConfidence ) * Haste( x, c.prevalenceDecisionHaste );
}

double ConfidenceRequiredForReportingCause( ValueSystem const& v, double x ) {
    HypothesisVolumeControls const& c = v.GetVolumeControls();
    return 1 - ( 1 - c.correlationRequiredConfidence ) * Haste( x, c.correlationDecisionHaste );
}

std::ostream& operator<<( std::ostream& stream, ValueSystem const& v ) {
    {
        // Every digit of the controls, so that they read back equal.
        std::ostringstream controls;
        controls << std::setprecision( std::numeric_limits<double>::max_digits10 )
                 << v.GetVolumeControls();
        stream << controls.str() << '\n';
    }
    for ( auto const& [event, value] : v.EventValues() ) {
        stream << event << ' ' << std::setw( 12 ) << value << '\n';
    }
    return stream << '\n';
}

std::istream& operator>>( std::istream& stream, ValueSystem& v ) {
    ValueSystem read;
    std::string line;
    if ( std::getline( stream, line ) ) {
        std::istringstream controlsLine( line );
        HypothesisVolumeControls controls;
        controlsLine >> controls;
        read.SetVolumeControls( controls );
    }
    while ( std::getline( stream, line ) && !line.empty() ) {
        std::istringstream entry( line );
        EventID event;
        double value = 0;
        entry >> event >> value;
        read.SetEventValue( event, value );
    }
    if ( !stream.fail() ) {
        v = std::move( read );
    }
    return stream;
}

std::size_t AddEvents( EventSet& set, HashedStringMap<ObservationHistory> const& histories ) {
    for ( auto const& [sensor, history] : histories ) {
        for ( auto const& [value, line] : history.valuePresence ) {
            set.push_back( EventID{ sensor.GetHash(), value.GetHash() } );
        }
    }
    set.sort_unique();
    return set.size();
}

std::size_t AddEvents( EventSet& set, ObservationReport const& report ) {
    // Only absent events go in, so the set stays unique between sorts too: a hypothesis drawing
    // events until one differs must never face a set of one event repeated.
    for ( ObservedValue const& s : report.strings ) {
        set.push_back_unique( EventID{ report.sensor.GetHash(), s.GetHash() } );
    }
    if ( set.size() - set.sorted_count() > UNSORTED_EVENT_LIMIT ) {
        set.sort_unique();
    }
    return set.size();
}

EventID RandomEventID( EventSet const& set, Pseudorandomizer& random ) {
    KORVEL_ASSERT( !set.empty() );
    double const drawn = random.UniformDouble( 0, static_cast<double>( set.size() ) );
    std::uint64_t const i = Nearby<std::uint64_t>( std::floor( drawn ) );
    // UniformDouble may reach its upper bound by rounding.
    return set[std::min<std::uint64_t>( i, set.size() - 1 )];
}
