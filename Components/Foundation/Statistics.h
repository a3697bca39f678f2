// Statistics.h - special functions, numeric helpers, comparison outcomes and prevalence estimators.

#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

class Pseudorandomizer;

// All functions hold no state and are reentrant. Numerical functions do not throw: they return
// infinities or NaN as the arithmetic gives them.

// --- Special functions ---

// The multivariate beta function of two to six arguments, through the logarithm of |Γ|.
double Beta( double a1, double a2 );
double Beta( double a1, double a2, double a3 );
double Beta( double a1, double a2, double a3, double a4 );
double Beta( double a1, double a2, double a3, double a4, double a5 );
double Beta( double a1, double a2, double a3, double a4, double a5, double a6 );
double LnBeta( double a1, double a2 );
double LnBeta( double a1, double a2, double a3 );
double LnBeta( double a1, double a2, double a3, double a4 );
double LnBeta( double a1, double a2, double a3, double a4, double a5 );
double LnBeta( double a1, double a2, double a3, double a4, double a5, double a6 );

// ψ(x), the logarithmic derivative of Γ.
double Digamma( double x );

double BetaDistributionEntropy( double a, double b );

// A zero of f between a and b by bisection; f is expected to change sign there (not checked).
double FindZero( std::function<double( double )> f, double a, double b );

// The integral of f from a to b by the 10-point Gauss-Legendre rule.
double GaussianQuadrature( std::function<double( double )> f, double a, double b );

// The sum of values sorted ascending, adding negative and positive values alternately outwards
// from the first zero so the running sum stays small.
double PreciseTotal( Range<double const*> values );

namespace RiemannZetaPrivate {
// ζ(k) for k = 0 to 160, rounded to double; from k = 54 on every entry is exactly 1.
extern double const zetaValues[161];
}  // namespace RiemannZetaPrivate

// --- Small numeric helpers ---

// low below the interval, high above it, otherwise x (NaN included). The last argument is unused.
double ClampToInterval( double x, double low, double high, double tolerance );
double ClampToUnitInterval( double x, double tolerance );

// 1.0 when a and b are near, else 0.0: NaN is near only NaN, an infinity only itself, other values
// when they differ by strictly less than the tolerance.
double Near( double a, double b, double tolerance );

// Digit counts, as doubles: callers convert them with Nearby.
// 0 below 1, otherwise the number of digits before the point.
double NumberOfWholeDigits( double x );
// 0 from 1 up, otherwise the decimals needed to show a step of x (0.5 gives 1, 0.0095 gives 2).
double NumberOfFractionDigits( double x );
// The power of ten of the last of `digits` significant digits of x; 0 for 0.
double ExponentValue( double x, unsigned digits );
// The number of decimal digits of ExponentValue(x, digits), at least 1.
double NumberOfExponentDigits( double x, unsigned digits );

// --- Comparison outcomes ---

// Printing a ComparisonBits value outside 0 to 15.
class UnknownComparisonBits : public BasicException {};

namespace ComparisonBitNames {

// A set of possible outcomes of comparing a left value with a right one; every value from 0 (no
// outcome) to 15 (any outcome) is meaningful.
enum ComparisonBits : std::int32_t {
    falseComparison = 0,
    lessThan = 1,
    equalTo = 2,
    greaterThan = 4,
    incomparableTo = 8,
    trueComparison = 15,
};

// The outcomes seen from the right value: less and greater swap, the others stay.
ComparisonBits Reverse( ComparisonBits bits );

// Writes the name of the set ("less than or equal to"); outside 0 to 15 throws
// UnknownComparisonBits and writes nothing.
std::ostream& operator<<( std::ostream& stream, ComparisonBits bits );

}  // namespace ComparisonBitNames

using ComparisonBitNames::Reverse;

// --- Prevalence estimators ---

// The prior weight of not-found observations that puts the median of a beta prior with found
// weight 1 at p.
double CalculateBias( double p );

// Whether the prevalence exceeds a threshold, with the weights of a beta prior.
struct PrevalenceQuestion {
    // 0.5 with a uniform prior.
    PrevalenceQuestion();
    // p with a prior whose median is p.
    explicit PrevalenceQuestion( double p );
    PrevalenceQuestion( double p, double found, double notFound );

    double prevalence;
    double biasFound;
    double biasNotFound;
};

// The counts so far, including the observation being added.
struct PrevalenceData {
    std::uint32_t found;
    std::uint32_t notFound;
};

// The probability that the prevalence exceeds the question's threshold, kept up to date in
// constant time per observation. The caller counts the observation first and passes the counts.
struct PrevalenceAnswer {
    // The answer to the default question.
    PrevalenceAnswer();
    explicit PrevalenceAnswer( PrevalenceQuestion const& question );

    void IncrementFound( PrevalenceQuestion const& question, PrevalenceData const& data );
    void IncrementNotFound( PrevalenceQuestion const& question, PrevalenceData const& data );
    void Increment( PrevalenceQuestion const& question, bool found, PrevalenceData const& data );

    void Validate() const {}

    double probability;
    double term;
};

// The counts of two groups, including the observation being added.
struct ConditionalPrevalenceData {
    std::uint32_t leftFound;
    std::uint32_t leftNotFound;
    std::uint32_t rightFound;
    std::uint32_t rightNotFound;
};

// The probability that the left group's prevalence exceeds the right group's, under uniform
// priors, kept up to date in constant time per observation.
struct ConditionalPrevalenceAnswer {
    ConditionalPrevalenceAnswer();

    void IncrementLeftFound( ConditionalPrevalenceData const& data );
    void IncrementLeftNotFound( ConditionalPrevalenceData const& data );
    void IncrementRightFound( ConditionalPrevalenceData const& data );
    void IncrementRightNotFound( ConditionalPrevalenceData const& data );
    void Increment( bool left, bool found, ConditionalPrevalenceData const& data );

    void Validate() const {}

    double probability;
    double term;
};

// Numbers in the stream's current settings: "0.5(bias 1:1)", "3:4", "0.75 (0.375)", "1:0 :: 0:2".
std::ostream& operator<<( std::ostream& stream, PrevalenceQuestion const& question );
std::ostream& operator<<( std::ostream& stream, PrevalenceData const& data );
std::ostream& operator<<( std::ostream& stream, PrevalenceAnswer const& answer );
std::ostream& operator<<( std::ostream& stream, ConditionalPrevalenceData const& data );
std::ostream& operator<<( std::ostream& stream, ConditionalPrevalenceAnswer const& answer );

// --- Volunteering ---

// The probability with which each of `members` independent members volunteers so that nobody
// volunteers with probability `base`.
double VolunteeringProbability( double members, double base );

// A draw that is true with the volunteering probability times factor (at most 1; NaN counts as 1).
bool ShouldVolunteer( double members, double base, Pseudorandomizer& random, double factor );

// The volunteering probability times factor, at least minimum, rounded stochastically: 0 for a
// negative result, at most 4294967295; a NaN result throws ConversionLostNaN<unsigned, double>.
unsigned NumberOfTimesToVolunteer(
    double members, double base, Pseudorandomizer& random, double factor, double minimum );
