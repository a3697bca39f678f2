// EvidenceStatistics.cpp - examination of a node's observations, implication evidence updates,
// the measures of evidence, the Beta-difference probability and the log forms.

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ostream>
#include <vector>

#include "Foundation/LogStream.h"
#include "Messages/Evidence.h"
#include "Runtime/TimeLine.h"

namespace {

bool IsEmpty( TimeLine const& line ) {
    return line.intervals.empty();
}

double Percent( double value ) {
    return 100 * value;
}

// The probability of one direction of an event correlation from its four counts, in that
// direction's order (the last smoothed by the prior, the others by one), and its terms.
double CorrelationP( std::uint32_t countA,
                     std::uint32_t countB,
                     std::uint32_t countC,
                     std::uint32_t countD,
                     double prior,
                     std::array<double, 4> const& p ) {
    double const a = double( countA ) + 1;
    double const b = double( countB ) + 1;
    double const c = double( countC ) + 1;
    double const d = double( countD ) + prior;
    return ( a * b * p[0] + a * c * p[1] + d * b * p[2] ) / ( ( d + a ) * ( b + c ) ) + p[3];
}

}  // namespace

// --- Examination ---

template <>
Datum<Prevalence> Examine( ObservationTimeLines const& node,
                           Identifier<Prevalence> const& identifier ) {
    Datum<Prevalence> datum;
    datum.valid = true;
    datum.present = !IsEmpty( node.ValuePresence( identifier.event ) );
    return datum;
}

template <>
Datum<EventCorrelation> Examine( ObservationTimeLines const& node,
                                 Identifier<EventCorrelation> const& identifier ) {
    TimeLine const cause = node.ValuePresence( identifier.cause );
    TimeLine const effect = node.ValuePresence( identifier.effect );
    TimeLine const notCause = node.KeyObservationTimes( identifier.cause.whatHash ) - cause;
    TimeLine const notEffect = node.KeyObservationTimes( identifier.effect.whatHash ) - effect;
    Datum<EventCorrelation> datum;
    datum.valid = true;
    if ( effect.Intersects( notCause ) ) {
        datum.effectPresent = true;
        return datum;
    }
    if ( effect.Intersects( cause ) ) {
        datum.causePresent = true;
        datum.effectPresent = true;
        return datum;
    }
    if ( !IsEmpty( effect ) ) {
        KORVEL_LOG( 90, "Cause invalidity caused some effects to be ignored " << identifier );
    }
    if ( notEffect.Intersects( cause ) ) {
        datum.causePresent = true;
        return datum;
    }
    if ( !IsEmpty( cause ) ) {
        KORVEL_LOG( 90, "Effect invalidity caused a potential cause to be ignored " << identifier );
    }
    if ( notEffect.Intersects( notCause ) ) {
        return datum;
    }
    KORVEL_LOG( 90, "Validity matching caused this node to be skipped entirely " << identifier );
    datum.valid = false;
    return datum;
}

template <>
Datum<Implication> Examine( ObservationTimeLines const& node,
                            Identifier<Implication> const& identifier ) {
    Datum<EventCorrelation> const correlation =
        Examine( node, Identifier<EventCorrelation>{ identifier.cause, identifier.effect } );
    Datum<Implication> datum;
    if ( !correlation.valid ) {
        return datum;
    }
    datum.valid = true;
    datum.causePresent = correlation.causePresent;
    datum.effectPresent = correlation.effectPresent;
    if ( datum.causePresent && datum.effectPresent ) {
        datum.delay = correlation.delay;
    }
    return datum;
}

// --- Implication evidence ---

Evidence<Implication>::Evidence( Interest<Implication> const& interest )
    : question( interest.question ),
      notCauseGivenEffect( question ),
      effectGivenNotCause( question ),
      causeGivenEffect( question ),
      effectGivenCause( question ),
      causePrevalence( question ),
      notCausePrevalence( question ) {}

Evidence<Implication>& Evidence<Implication>::operator+=( Datum<Implication> const& datum ) {
    if ( !datum.valid ) {
        return *this;
    }
    bool const cause = datum.causePresent;
    bool const effect = datum.effectPresent;
    ++( cause ? ( effect ? causeAndEffect : causeOnly ) : ( effect ? effectOnly : neither ) );
    std::uint32_t const withCause = causeAndEffect + causeOnly;
    std::uint32_t const withoutCause = effectOnly + neither;
    if ( effect ) {
        causeGivenEffect.Increment( question, cause, { causeAndEffect, effectOnly } );
        notCauseGivenEffect.Increment( question, !cause, { effectOnly, causeAndEffect } );
    }
    if ( cause ) {
        effectGivenCause.Increment( question, effect, { causeAndEffect, causeOnly } );
    } else {
        effectGivenNotCause.Increment( question, effect, { effectOnly, neither } );
    }
    causePrevalence.Increment( question, cause, { withCause, withoutCause } );
    notCausePrevalence.Increment( question, !cause, { withoutCause, withCause } );
    positive.Increment( cause, effect, { causeAndEffect, causeOnly, effectOnly, neither } );
    if ( cause && effect ) {
        double const oldMean = delayMean;
        delayMean += ( datum.delay - oldMean ) / causeAndEffect;
        delaySquares += ( datum.delay - delayMean ) * ( datum.delay - oldMean );
    }
    return *this;
}

double Evidence<Implication>::EffectImpliesCause() const {
    return std::min( { positive.probability, 1 - effectGivenNotCause.probability,
                       1 - notCauseGivenEffect.probability } );
}

double Evidence<Implication>::EffectImpliesNoCause() const {
    return std::min( { 1 - positive.probability, 1 - effectGivenCause.probability,
                       1 - causeGivenEffect.probability } );
}

double Evidence<Implication>::EffectImpliesSomething() const {
    return std::max( EffectImpliesCause(), EffectImpliesNoCause() );
}

double Evidence<Implication>::CausePrevalenceIsExtreme() const {
    return std::max( 1 - notCausePrevalence.probability, 1 - causePrevalence.probability );
}

std::uint64_t Evidence<Implication>::TotalCount() const {
    return std::uint64_t( causeAndEffect ) + causeOnly + effectOnly + neither;
}

// --- Event-correlation evidence ---

double Evidence<EventCorrelation>::PositiveP() const {
    return CorrelationP( causeAndEffect, neither, effectOnly, causeOnly, prior, positiveTerms );
}

double Evidence<EventCorrelation>::NegatedP() const {
    return CorrelationP( causeOnly, effectOnly, neither, causeAndEffect, prior, negatedTerms );
}

double Evidence<EventCorrelation>::P() const {
    return std::max( PositiveP(), NegatedP() );
}

// --- Measures ---

Evidence<Prevalence> NewEvidence( Interest<Prevalence> const& interest ) {
    return NewEvidence( Prevalence(), interest.level );
}

Evidence<EventCorrelation> NewEvidence( Interest<EventCorrelation> const& interest ) {
    return NewEvidence( EventCorrelation(), interest.level );
}

double ObservedPrevalence( Evidence<Prevalence> const& evidence ) {
    return double( evidence.found ) / ( double( evidence.found ) + double( evidence.notFound ) );
}

double ExpectedInterestLevel( Evidence<Prevalence> const& evidence ) {
    double const present = evidence.found;
    return ( present + 1 ) / ( double( evidence.notFound ) + evidence.bias + present + 1 ) /
           evidence.interest;
}

double ObservedPrevalence( Evidence<Implication> const& evidence ) {
    return ( double( evidence.causeAndEffect ) + double( evidence.effectOnly ) ) /
           double( evidence.TotalCount() );
}

double ObservedPropensityDifference( Evidence<EventCorrelation> const& evidence ) {
    double const both = evidence.causeAndEffect;
    double const causeOnly = evidence.causeOnly;
    double const effectOnly = evidence.effectOnly;
    double const neither = evidence.neither;
    return both / ( causeOnly + both ) - effectOnly / ( neither + effectOnly );
}

double ObservedCorreleationCoefficient( Evidence<EventCorrelation> const& evidence ) {
    double const both = evidence.causeAndEffect;
    double const causeOnly = evidence.causeOnly;
    double const effectOnly = evidence.effectOnly;
    double const neither = evidence.neither;
    return ( both * neither - effectOnly * causeOnly ) /
           std::sqrt( ( both + causeOnly ) * ( effectOnly + neither ) * ( both + effectOnly ) *
                      ( causeOnly + neither ) );
}

double TimeDifferenceMean( Evidence<EventCorrelation> const& evidence ) {
    return evidence.delayMean;
}

double TimeDifferenceStandardDeviation( Evidence<EventCorrelation> const& evidence ) {
    return std::sqrt( evidence.delaySquares / double( evidence.causeAndEffect ) );
}

int AlternateSign( int i ) {
    return i % 2 != 0 ? -1 : 1;
}

double P( int n, double a, int m, int k, double c ) {
    // The terms alternate in sign and nearly cancel, so they are summed smallest first.
    std::vector<double> terms;
    for ( int i = 0; i < n; ++i ) {
        for ( int j = 0; j < k; ++j ) {
            for ( int l = 0; l <= m + j; ++l ) {
                double const denominator = n * Beta( i + 1, n - i ) * k * Beta( j + 1, k - j ) *
                                           ( j + m ) * ( m + j + 1 ) *
                                           Beta( l + 1, m + j - l + 1 ) * ( l + i + a );
                terms.push_back( AlternateSign( i + j + l ) * std::pow( 1 - c, j + m + i + a ) /
                                 denominator );
            }
        }
    }
    std::sort( terms.begin(), terms.end() );
    return PreciseTotal( AllAsArray( terms ) ) / ( Beta( n, a ) * Beta( m, k ) );
}

// --- Log forms ---

LogStream& operator<<( LogStream& stream, Identifier<Prevalence> const& identifier ) {
    return stream << "prevalence of " << identifier.event;
}

LogStream& operator<<( LogStream& stream, Identifier<EventCorrelation> const& identifier ) {
    return stream << "influence on " << identifier.effect << " by " << identifier.cause;
}

LogStream& operator<<( LogStream& stream, Identifier<Implication> const& identifier ) {
    stream << identifier.effect << " implies or refutes " << identifier.cause;
    if ( identifier.considering[0].Empty() ) {
        return stream;
    }
    stream << "(considering ";
    for ( std::size_t i = 0;
          i < identifier.considering.size() && !identifier.considering[i].Empty(); ++i ) {
        if ( i > 0 ) {
            stream << ", ";
        }
        stream << identifier.considering[i];
    }
    return stream << ")";
}

LogStream& operator<<( LogStream& stream, Evidence<Prevalence> const& evidence ) {
    return stream << evidence.found << ":" << evidence.notFound << "    "
                  << "threshold " << Percent( evidence.interest ) << "%   "
                  << "observed " << Percent( ObservedPrevalence( evidence ) ) << "%   "
                  << "confidence " << Percent( evidence.confidence ) << "%";
}

LogStream& operator<<( LogStream& stream, Evidence<Implication> const& evidence ) {
    return stream << evidence.causeAndEffect << "ce " << evidence.causeOnly << "c "
                  << evidence.effectOnly << "e " << evidence.neither << "n "
                  << Percent( evidence.causePrevalence.probability ) << "%c  "
                  << Percent( evidence.notCausePrevalence.probability ) << "%-c  "
                  << Percent( evidence.causeGivenEffect.probability ) << "%c|e  "
                  << Percent( evidence.notCauseGivenEffect.probability ) << "%-c|e  "
                  << Percent( evidence.effectGivenCause.probability ) << "%e|c  "
                  << Percent( evidence.effectGivenNotCause.probability ) << "%e|-c  "
                  << Percent( evidence.positive.probability ) << "%positive  "
                  << Percent( evidence.EffectImpliesCause() ) << "%e->c  "
                  << Percent( evidence.EffectImpliesNoCause() ) << "%e->-c  "
                  << Percent( evidence.EffectImpliesSomething() ) << "%e->?";
}

std::ostream& operator<<( std::ostream& stream, Evidence<EventCorrelation> const& evidence ) {
    return stream << evidence.causeAndEffect << ":" << evidence.causeOnly
                  << " :: " << evidence.effectOnly << ":" << evidence.neither << "   "
                  << "cc " << Percent( ObservedCorreleationCoefficient( evidence ) ) << "%   "
                  << "threshold " << Percent( evidence.interest ) << "%   "
                  << "observed " << Percent( ObservedPropensityDifference( evidence ) ) << "%   "
                  << "confidence " << Percent( evidence.P() ) << "%   "
                  << "delay " << TimeDifferenceMean( evidence ) << " +/- "
                  << TimeDifferenceStandardDeviation( evidence ) << "s";
}
