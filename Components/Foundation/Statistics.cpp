// Statistics.cpp - special functions, numeric helpers, comparison outcomes and prevalence
// estimators.

#include "Foundation/Statistics.h"

#include <math.h>

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <ostream>

#include "Foundation/NumericConversion.h"
#include "Runtime/Pseudorandomizer.h"

namespace RiemannZetaPrivate {

double const zetaValues[161] = {
    -0.5,
    HUGE_VAL,
    1.6449340668482264,
    1.2020569031595942,
    1.0823232337111381,
    1.03692775514337,
    1.0173430619844492,
    1.008349277381923,
    1.0040773561979444,
    1.0020083928260821,
    1.000994575127818,
    1.0004941886041194,
    1.000246086553308,
    1.0001227133475785,
    1.0000612481350588,
    1.000030588236307,
    1.0000152822594086,
    1.0000076371976379,
    1.000003817293265,
    1.0000019082127165,
    1.0000009539620338,
    1.0000004769329869,
    1.0000002384505027,
    1.000000119219926,
    1.000000059608189,
    1.0000000298035034,
    1.0000000149015549,
    1.0000000074507118,
    1.000000003725334,
    1.0000000018626598,
    1.0000000009313275,
    1.0000000004656628,
    1.000000000232831,
    1.0000000001164155,
    1.0000000000582077,
    1.0000000000291038,
    1.000000000014552,
    1.000000000007276,
    1.000000000003638,
    1.000000000001819,
    1.0000000000009095,
    1.0000000000004547,
    1.0000000000002274,
    1.0000000000001137,
    1.0000000000000568,
    1.0000000000000284,
    1.0000000000000142,
    1.000000000000007,
    1.0000000000000036,
    1.0000000000000018,
    1.0000000000000009,
    1.0000000000000004,
    1.0000000000000002,
    1.0000000000000002,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
    1.0,
};

}  // namespace RiemannZetaPrivate

namespace {

constexpr double EULER_GAMMA = 0.5772156649015329;
constexpr double PI = 3.141592653589793;

// lgamma_r rather than lgamma: lgamma stores the sign in a process-wide variable.
double LnAbsGamma( double x ) {
    int sign;
    return lgamma_r( x, &sign );
}

double LnBetaOf( std::initializer_list<double> arguments ) {
    double logs = 0;
    double sum = 0;
    for ( double a : arguments ) {
        logs += LnAbsGamma( a );
        sum += a;
    }
    return logs - LnAbsGamma( sum );
}

// Beyond this the argument shift of the series would take too long, and from 2^53 on it would
// never end (x - 1 == x); there the asymptotic expansion is exact to double precision.
constexpr double DIGAMMA_SHIFT_LIMIT = 1048576.0;

double AsymptoticDigamma( double x ) {
    double inverse = 1 / x;
    return std::log( x ) - 0.5 * inverse - inverse * inverse / 12;
}

}  // namespace

// --- Special functions ---

double Beta( double a1, double a2 ) {
    return std::exp( LnBetaOf( { a1, a2 } ) );
}

double Beta( double a1, double a2, double a3 ) {
    return std::exp( LnBetaOf( { a1, a2, a3 } ) );
}

double Beta( double a1, double a2, double a3, double a4 ) {
    return std::exp( LnBetaOf( { a1, a2, a3, a4 } ) );
}

double Beta( double a1, double a2, double a3, double a4, double a5 ) {
    return std::exp( LnBetaOf( { a1, a2, a3, a4, a5 } ) );
}

double Beta( double a1, double a2, double a3, double a4, double a5, double a6 ) {
    return std::exp( LnBetaOf( { a1, a2, a3, a4, a5, a6 } ) );
}

double LnBeta( double a1, double a2 ) {
    return LnBetaOf( { a1, a2 } );
}

double LnBeta( double a1, double a2, double a3 ) {
    return LnBetaOf( { a1, a2, a3 } );
}

double LnBeta( double a1, double a2, double a3, double a4 ) {
    return LnBetaOf( { a1, a2, a3, a4 } );
}

double LnBeta( double a1, double a2, double a3, double a4, double a5 ) {
    return LnBetaOf( { a1, a2, a3, a4, a5 } );
}

double LnBeta( double a1, double a2, double a3, double a4, double a5, double a6 ) {
    return LnBetaOf( { a1, a2, a3, a4, a5, a6 } );
}

double Digamma( double x ) {
    if ( x > DIGAMMA_SHIFT_LIMIT ) {
        return AsymptoticDigamma( x );  // +inf gives +inf
    }
    if ( x < -DIGAMMA_SHIFT_LIMIT ) {
        // Reflection, ψ(x) = ψ(1 - x) - π cot(πx), with the period of cot taken exactly; poles
        // give -inf as the shift below does, and -inf gives NaN.
        double fraction = x - std::floor( x );
        if ( fraction == 0 ) {
            return -HUGE_VAL;
        }
        return AsymptoticDigamma( 1 - x ) - PI / std::tan( PI * fraction );
    }
    // Shift x into [0.5, 1.5] by the recurrence ψ(x + 1) = ψ(x) + 1/x.
    double correction = 0;
    while ( x > 1.5 ) {
        x -= 1;
        correction += 1 / x;
    }
    while ( x < 0.5 ) {
        correction -= 1 / x;
        x += 1;
    }
    // ψ(1 - t) = -γ - Σ ζ(k) t^(k-1), by Horner's scheme from the highest term.
    double t = 1 - x;
    double series = 0;
    for ( int k = 59; k >= 2; --k ) {
        series = ( series + RiemannZetaPrivate::zetaValues[k] ) * t;
    }
    return correction - ( series + EULER_GAMMA );
}

double BetaDistributionEntropy( double a, double b ) {
    double psiSum = Digamma( a + b );
    return LnAbsGamma( a ) + LnAbsGamma( b ) - LnAbsGamma( a + b ) +
           ( a - 1 ) * ( psiSum - Digamma( a ) ) + ( b - 1 ) * ( psiSum - Digamma( b ) );
}

double FindZero( std::function<double( double )> f, double a, double b ) {
    double low = a;
    double high = b;
    if ( !( f( a ) <= 0 ) ) {
        std::swap( low, high );
    }
    if ( low == high ) {
        return low;
    }
    for ( int i = 0; i < 106 && low != high; ++i ) {
        double middle = ( low + high ) * 0.5;
        if ( f( middle ) <= 0 ) {
            low = middle;
        } else {
            high = middle;
        }
    }
    return ( low + high ) * 0.5;
}

double GaussianQuadrature( std::function<double( double )> f, double a, double b ) {
    static constexpr double abscissas[5] = {
        0.1488743389816312, 0.4333953941292472, 0.6794095682990244,
        0.8650633666889845, 0.9739065285171717,
    };
    static constexpr double weights[5] = {
        0.2955242247147529, 0.2692667193099963, 0.2190863625159821,
        0.1494513491505806, 0.0666713443086881,
    };
    double centre = ( a + b ) / 2;
    double half = ( b - a ) / 2;
    double sum = 0;
    for ( int i = 0; i < 5; ++i ) {
        double above = f( centre + half * abscissas[i] );
        double below = f( centre - half * abscissas[i] );
        sum += weights[i] * ( above + below );
    }
    return half * sum;
}

double PreciseTotal( Range<double const*> values ) {
    double const* first = values.begin();
    double const* last = values.end();
    double const* zero = std::find( first, last, 0.0 );
    double sum = 0;
    if ( zero == last ) {
        for ( double const* p = last; p != first; ) {
            sum += *--p;
        }
        return sum;
    }
    if ( zero == first ) {
        for ( double const* p = first; p != last; ++p ) {
            sum += *p;
        }
        return sum;
    }
    // Take from the non-negative side while the negative side could pull the sum below -sum.
    double const* forward = zero;
    double const* backward = zero;
    while ( forward != last && backward != first ) {
        double withForward = sum + *forward;
        double withBackward = sum + backward[-1];
        if ( -withBackward >= withForward ) {
            sum = withForward;
            ++forward;
        } else {
            sum = withBackward;
            --backward;
        }
    }
    while ( backward != first ) {
        sum += *--backward;
    }
    while ( forward != last ) {
        sum += *forward++;
    }
    return sum;
}

// --- Small numeric helpers ---

double ClampToInterval( double x, double low, double high, double /*tolerance*/ ) {
    if ( x < low ) {
        return low;
    }
    if ( high < x ) {
        return high;
    }
    return x;
}

double ClampToUnitInterval( double x, double tolerance ) {
    return ClampToInterval( x, 0, 1, tolerance );
}

double Near( double a, double b, double tolerance ) {
    if ( std::isnan( a ) ) {
        return std::isnan( b ) ? 1.0 : 0.0;
    }
    if ( std::isinf( a ) ) {
        return b == a ? 1.0 : 0.0;
    }
    return std::fabs( a - b ) < tolerance ? 1.0 : 0.0;
}

double NumberOfWholeDigits( double x ) {
    if ( x < 1 ) {
        return 0;
    }
    return std::floor( std::log10( x ) ) + 1;
}

double NumberOfFractionDigits( double x ) {
    if ( x >= 1 ) {
        return 0;
    }
    // The 0.04 lets a step down to about 0.912 of a power of ten still count as that power.
    return -std::floor( std::log10( x ) + 0.04 );
}

double ExponentValue( double x, unsigned digits ) {
    if ( x == 0 ) {
        return 0;
    }
    return std::floor( std::log10( std::fabs( x ) ) ) + 1 - static_cast<double>( digits );
}

double NumberOfExponentDigits( double x, unsigned digits ) {
    double exponent = ExponentValue( x, digits );
    if ( x == 0 || exponent == 0 ) {
        return 1;
    }
    return std::floor( std::log10( std::fabs( exponent ) ) ) + 1;
}

// --- Comparison outcomes ---

namespace ComparisonBitNames {

ComparisonBits Reverse( ComparisonBits bits ) {
    std::int32_t value = bits;
    std::int32_t swapped = ( value & ~( lessThan | greaterThan ) ) |
                           ( value & lessThan ? greaterThan : 0 ) |
                           ( value & greaterThan ? lessThan : 0 );
    return static_cast<ComparisonBits>( swapped );
}

std::ostream& operator<<( std::ostream& stream, ComparisonBits bits ) {
    static char const* const names[16] = {
        "(false comparison)",
        "less than",
        "equal to",
        "less than or equal to",
        "greater than",
        "less than or greater than",
        "greater than or equal to",
        "comparable to",
        "incomparable to",
        "neither greater than nor equal to",
        "neither less than nor greater than",
        "not greater than",
        "neither less than nor equal to",
        "not equal to",
        "not less than",
        "(true comparison)",
    };
    auto value = static_cast<std::uint32_t>( bits );
    if ( value > 15 ) {
        throw UnknownComparisonBits();
    }
    return stream << names[value];
}

}  // namespace ComparisonBitNames

// --- Prevalence estimators ---

double CalculateBias( double p ) {
    return -0.6931471805599453 / std::log( 1 - p );
}

PrevalenceQuestion::PrevalenceQuestion()
    : prevalence( 0.5 ), biasFound( 1.0 ), biasNotFound( 1.0 ) {}

PrevalenceQuestion::PrevalenceQuestion( double p )
    : prevalence( p ), biasFound( 1.0 ), biasNotFound( CalculateBias( p ) ) {}

PrevalenceQuestion::PrevalenceQuestion( double p, double found, double notFound )
    : prevalence( p ), biasFound( found ), biasNotFound( notFound ) {}

PrevalenceAnswer::PrevalenceAnswer() : PrevalenceAnswer( PrevalenceQuestion() ) {}

PrevalenceAnswer::PrevalenceAnswer( PrevalenceQuestion const& question ) : probability( 0.5 ) {
    double p = question.prevalence;
    double a = question.biasFound;
    double b = question.biasNotFound;
    if ( a == 1 ) {
        term = std::pow( 1 - p, b ) * p * ( 1 + b );
    } else {
        term = std::pow( p, a ) * std::pow( 1 - p, b ) / ( a + b + 1 ) / Beta( a + 1, b + 1 );
    }
}

void PrevalenceAnswer::IncrementFound( PrevalenceQuestion const& question,
                                       PrevalenceData const& data ) {
    double a = data.found + question.biasFound;
    double b = data.notFound + question.biasNotFound;
    probability += b / ( a + b - 1 ) * term;
    term *= question.prevalence * ( a + b ) / a;
    probability = ClampToUnitInterval( probability, 0 );
}

void PrevalenceAnswer::IncrementNotFound( PrevalenceQuestion const& question,
                                          PrevalenceData const& data ) {
    double a = data.found + question.biasFound;
    double b = data.notFound + question.biasNotFound;
    probability -= a / ( a + b - 1 ) * term;
    term *= ( 1 - question.prevalence ) * ( a + b ) / b;
    probability = ClampToUnitInterval( probability, 0 );
}

void PrevalenceAnswer::Increment( PrevalenceQuestion const& question,
                                  bool found,
                                  PrevalenceData const& data ) {
    if ( found ) {
        IncrementFound( question, data );
    } else {
        IncrementNotFound( question, data );
    }
}

ConditionalPrevalenceAnswer::ConditionalPrevalenceAnswer() : probability( 0.5 ), term( 1.0 / 6 ) {}

namespace {

// The sum of the four beta parameters before the observation: each count plus one, less the one
// just counted.
double ParameterTotal( ConditionalPrevalenceData const& data ) {
    return double( data.leftFound ) + data.leftNotFound + data.rightFound + data.rightNotFound + 3;
}

}  // namespace

void ConditionalPrevalenceAnswer::IncrementLeftFound( ConditionalPrevalenceData const& data ) {
    double a = data.leftFound, b = data.leftNotFound, c = data.rightFound;
    double g = term;
    probability += g / a;
    term = g * ( a + c + 1 ) * ( a + b + 1 ) / ( ParameterTotal( data ) * a );
    probability = ClampToUnitInterval( probability, 0 );
}

void ConditionalPrevalenceAnswer::IncrementLeftNotFound( ConditionalPrevalenceData const& data ) {
    double a = data.leftFound, b = data.leftNotFound, d = data.rightNotFound;
    double g = term;
    probability -= g / b;
    term = g * ( b + d + 1 ) * ( b + a + 1 ) / ( ParameterTotal( data ) * b );
    probability = ClampToUnitInterval( probability, 0 );
}

void ConditionalPrevalenceAnswer::IncrementRightFound( ConditionalPrevalenceData const& data ) {
    double a = data.leftFound, c = data.rightFound, d = data.rightNotFound;
    double g = term;
    probability -= g / c;
    term = g * ( c + d + 1 ) * ( c + a + 1 ) / ( ParameterTotal( data ) * c );
    probability = ClampToUnitInterval( probability, 0 );
}

void ConditionalPrevalenceAnswer::IncrementRightNotFound( ConditionalPrevalenceData const& data ) {
    double b = data.leftNotFound, c = data.rightFound, d = data.rightNotFound;
    double g = term;
    probability += g / d;
    term = g * ( d + b + 1 ) * ( d + c + 1 ) / ( ParameterTotal( data ) * d );
    probability = ClampToUnitInterval( probability, 0 );
}

void ConditionalPrevalenceAnswer::Increment( bool left,
                                             bool found,
                                             ConditionalPrevalenceData const& data ) {
    if ( left ) {
        found ? IncrementLeftFound( data ) : IncrementLeftNotFound( data );
    } else {
        found ? IncrementRightFound( data ) : IncrementRightNotFound( data );
    }
}

std::ostream& operator<<( std::ostream& stream, PrevalenceQuestion const& question ) {
    return stream << question.prevalence << "(bias " << question.biasFound << ":"
                  << question.biasNotFound << ")";
}

std::ostream& operator<<( std::ostream& stream, PrevalenceData const& data ) {
    return stream << data.found << ":" << data.notFound;
}

std::ostream& operator<<( std::ostream& stream, PrevalenceAnswer const& answer ) {
    return stream << answer.probability << " (" << answer.term << ")";
}

std::ostream& operator<<( std::ostream& stream, ConditionalPrevalenceData const& data ) {
    return stream << data.leftFound << ":" << data.leftNotFound << " :: " << data.rightFound << ":"
                  << data.rightNotFound;
}

std::ostream& operator<<( std::ostream& stream, ConditionalPrevalenceAnswer const& answer ) {
    return stream << answer.probability << " (" << answer.term << ")";
}

// --- Volunteering ---

double VolunteeringProbability( double members, double base ) {
    return 1 - std::pow( base, 1 / members );
}

bool ShouldVolunteer( double members, double base, Pseudorandomizer& random, double factor ) {
    double product = VolunteeringProbability( members, base ) * factor;
    double p = std::isnan( product ) ? 1.0 : std::min( product, 1.0 );
    return random.TrueWithProbability( p );
}

unsigned NumberOfTimesToVolunteer(
    double members, double base, Pseudorandomizer& random, double factor, double minimum ) {
    double product = VolunteeringProbability( members, base ) * factor;
    double times = std::isnan( product ) ? minimum : std::max( product, minimum );
    return Nearby<unsigned>( random.Round( times ) );
}
