// Evidence.cpp - observations added to evidence, empty evidence, and merging.

#include "Messages/Evidence.h"

#include <algorithm>
#include <cmath>

namespace {

// The first and fourth terms are probabilities; the middle two are recomputed from them when
// they left the range in which they are meaningful.
void Repair( std::array<double, 4>& v, double x, std::array<double, 4> const& k ) {
    double const l = k[0] + k[1] + k[2] + k[3];
    v[0] = std::clamp( v[0], 0.0, 1.0 );
    v[3] = std::clamp( v[3], 0.0, 1.0 );
    if ( v[1] < 0 || v[1] > v[0] ) {
        v[1] = ( ( v[2] - v[0] ) * x + v[0] ) * k[3] /
               ( ( l - k[3] ) * x + k[1] / ( k[1] + k[0] ) * l );
    }
    if ( v[2] < 0 || v[2] > v[0] ) {
        v[2] = ( ( v[1] - v[0] ) * x + v[0] ) * k[0] /
               ( ( l - k[0] ) * x + k[2] / ( k[3] + k[2] ) * l );
    }
}

void Repair( Evidence<EventCorrelation>& e ) {
    double const both = e.causeAndEffect;
    double const causeOnly = e.causeOnly;
    double const effectOnly = e.effectOnly;
    double const neither = e.neither;
    Repair( e.positiveTerms, e.interest,
            { both + 1, e.prior + causeOnly, effectOnly + 1, neither + 1 } );
    Repair( e.negatedTerms, e.interest,
            { causeOnly + 1, e.prior + both, neither + 1, effectOnly + 1 } );
}

}  // namespace

Evidence<Prevalence> NewEvidence( Prevalence, double interest ) {
    Evidence<Prevalence> e;
    e.interest = interest;
    e.confidence = 0.5;
    // (1 - interest) to the power of the bias is one half.
    e.bias = -std::log( 2.0 ) / std::log( 1 - interest );
    e.density =
        std::pow( 1 - interest, e.bias ) * interest / ( e.bias + 2 ) / Beta( 2, e.bias + 1 );
    return e;
}

Evidence<EventCorrelation> NewEvidence( EventCorrelation, double interest ) {
    Evidence<EventCorrelation> e;
    e.interest = interest;
    double const q = 1 - interest;
    e.prior = FindZero( [q]( double x ) { return std::pow( 0.5, x + 1 ) / ( x + 1 ) - q; }, 0, 2 );
    double const w = e.prior;
    auto& p = e.positiveTerms;
    p[3] = q * q * ( 1 + w ) / ( ( 2 + w ) * ( 3 + w ) );
    p[0] = ( 1 + w ) * ( 1 - ( 1 + w ) * q / ( 2 + w ) + q * q * w / ( ( 2 + w ) * ( 3 + w ) ) ) -
           p[3];
    p[1] = ( 1 - w * q / ( 3 + w ) ) * q * ( 1 + w ) / ( 2 + w ) - p[3];
    p[2] = ( 1 - q / ( 3 + w ) ) * q * ( 1 + w ) / ( 2 + w ) - p[3];
    e.negatedTerms = p;
    Repair( e );
    return e;
}

Evidence<Prevalence> operator+( Evidence<Prevalence> e, Datum<Prevalence> const& datum ) {
    if ( !datum.valid ) {
        return e;
    }
    double const g = double( e.found ) + 1;
    double const f = e.notFound;
    double const h = g + f + e.bias;
    double const step = e.density;
    if ( datum.present ) {
        ++e.found;
        e.density = step * e.interest * ( h + 1 ) / ( g + 1 );
        e.confidence += ( f + e.bias ) / h * step;
    } else {
        ++e.notFound;
        e.density = ( 1 - e.interest ) * step * ( h + 1 ) / ( 1 + f + e.bias );
        e.confidence -= g / h * step;
    }
    e.confidence = std::clamp( e.confidence, 0.0, 1.0 );
    return e;
}

Evidence<EventCorrelation> operator+( Evidence<EventCorrelation> e,
                                      Datum<EventCorrelation> const& datum ) {
    if ( !datum.valid ) {
        return e;
    }
    Repair( e );
    if ( datum.causePresent && datum.effectPresent ) {
        ++e.causeAndEffect;
        double const oldMean = e.delayMean;
        e.delayMean += ( datum.delay - oldMean ) / e.causeAndEffect;
        e.delaySquares += ( datum.delay - e.delayMean ) * ( datum.delay - oldMean );
    } else if ( datum.causePresent ) {
        ++e.causeOnly;
    } else if ( datum.effectPresent ) {
        ++e.effectOnly;
    } else {
        ++e.neither;
    }
    // The terms are kept against the new counts.
    Repair( e );
    return e;
}

Evidence<Prevalence> Merge( Evidence<Prevalence> const& first,
                            Evidence<Prevalence> const& second ) {
    Evidence<Prevalence> result = first;
    std::uint64_t const f = second.found;
    std::uint64_t const n = second.notFound;
    std::uint64_t rf = f;
    std::uint64_t rn = n;
    Datum<Prevalence> const found{ true, true };
    Datum<Prevalence> const notFound{ true, false };
    // Interleaved so that the running mix follows the second's proportion; ties favour found.
    while ( rf >= 1 && rn >= 1 ) {
        if ( n * rf >= f * rn ) {
            result = result + found;
            --rf;
        } else {
            result = result + notFound;
            --rn;
        }
    }
    for ( ; rf != 0; --rf ) {
        result = result + found;
    }
    for ( ; rn != 0; --rn ) {
        result = result + notFound;
    }
    return result;
}

Evidence<EventCorrelation> Merge( Evidence<EventCorrelation> const& first,
                                  Evidence<EventCorrelation> const& second ) {
    Evidence<EventCorrelation> result = first;
    double const w11 = double( second.causeAndEffect ) + 1;
    double const w10 = double( second.causeOnly ) + 1;
    double const w01 = double( second.effectOnly ) + 1;
    double const w00 = double( second.neither ) + 1;
    std::uint64_t r11 = second.causeAndEffect;
    std::uint64_t r10 = second.causeOnly;
    std::uint64_t r01 = second.effectOnly;
    std::uint64_t r00 = second.neither;
    while ( r11 + r10 + r01 + r00 != 0 ) {
        Datum<EventCorrelation> datum{ true, false, false, 0 };
        if ( double( r11 + r10 ) / ( w11 + w10 ) >= double( r01 + r00 ) / ( w01 + w00 ) ) {
            datum.causePresent = true;
            if ( double( r11 ) / w11 >= double( r10 ) / w10 ) {
                datum.effectPresent = true;
                --r11;
            } else {
                --r10;
            }
        } else if ( double( r01 ) / w01 >= double( r00 ) / w00 ) {
            datum.effectPresent = true;
            --r01;
        } else {
            --r00;
        }
        result = result + datum;
    }
    // The replay adds zero delays; the delay statistics are those of both samples pooled.
    double const a = first.causeAndEffect;
    double const b = second.causeAndEffect;
    if ( b == 0 ) {
        result.delayMean = first.delayMean;
        result.delaySquares = first.delaySquares;
    } else {
        double const difference = second.delayMean - first.delayMean;
        result.delayMean = first.delayMean + difference * b / ( a + b );
        result.delaySquares =
            first.delaySquares + second.delaySquares + difference * difference * a * b / ( a + b );
    }
    return result;
}

namespace {

template <typename Hypothesis>
Message<Hypothesis> MergeMessages( Message<Hypothesis> const& first,
                                   Message<Hypothesis> const& second ) {
    Message<Hypothesis> result;
    result.identifier = first.identifier;
    result.evidence = Merge( first.evidence, second.evidence );
    result.descendants = first.descendants + second.descendants;
    result.hopBudget = std::min( first.hopBudget, second.hopBudget );
    return result;
}

}  // namespace

Message<Prevalence> Merge( Message<Prevalence> const& first, Message<Prevalence> const& second ) {
    return MergeMessages( first, second );
}

Message<EventCorrelation> Merge( Message<EventCorrelation> const& first,
                                 Message<EventCorrelation> const& second ) {
    return MergeMessages( first, second );
}
