// StatisticsTest.cpp - special functions, numeric helpers, comparison names and prevalence
// estimators.

#include "Foundation/Statistics.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "Runtime/Pseudorandomizer.h"

namespace {

constexpr double GAMMA = 0.5772156649015329;
constexpr double INF = std::numeric_limits<double>::infinity();
double const NaN = std::numeric_limits<double>::quiet_NaN();

// Expects a and b to agree to about 15 significant digits.
void ExpectClose( double expected, double actual ) {
    EXPECT_NEAR( expected, actual, 4e-15 * std::max( 1.0, std::fabs( expected ) ) );
}

TEST( StatisticsTest, BetaFunctions ) {
    EXPECT_EQ( 1.0, Beta( 1, 1 ) );
    EXPECT_EQ( 0.0, LnBeta( 1, 1 ) );
    ExpectClose( 1.0 / 6, Beta( 2, 2 ) );
    ExpectClose( 0.5, Beta( 1, 1, 1 ) );
    // Γ(2)Γ(3)Γ(4)/Γ(9)
    ExpectClose( 0.00029761904761904765, Beta( 2, 3, 4 ) );
    ExpectClose( std::log( 0.00029761904761904765 ), LnBeta( 2, 3, 4 ) );
    ExpectClose( 1.0 / 120, Beta( 1, 1, 1, 1, 1, 1 ) );
    ExpectClose( std::log( 1.0 / 120 ), LnBeta( 1, 1, 1, 1, 1, 1 ) );
    ExpectClose( 1.0 / 24, Beta( 1, 1, 1, 1, 1 ) );
    ExpectClose( 1.0 / 6, Beta( 1, 1, 1, 1 ) );
    // The gamma function's poles give infinities, not failures.
    EXPECT_EQ( INF, Beta( 0, 1 ) );
    EXPECT_EQ( INF, Beta( -2, 5 ) );
}

TEST( StatisticsTest, Digamma ) {
    struct Case {
        double x;
        double expected;
    };

    Case const cases[] = {
        { 1, -GAMMA },
        { 2, 1 - GAMMA },
        { 0.5, -GAMMA - 2 * std::log( 2.0 ) },
        { 10, 2.251752589066721 },
        { 3.7, 1.1671535393615113 },
        { 0.1, -10.423754940411076 },
        { -0.5, 0.03648997397857652 },
        { -3.3, 3.620353460592126 },
        // Either side of the shift's limit, and beyond it where the shift alone would never end.
        { 1048576, 13.862943134361672 },
        { 1048577, 13.862944088035988 },
        { 1e7, 16.11809560095832 },
        { 2000000.25, 14.508657613524223 },
        { -1999999.75, 11.36706520993443 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.x );
        ExpectClose( c.expected, Digamma( c.x ) );
    }
    EXPECT_NEAR( std::log( 1e300 ), Digamma( 1e300 ), 1e-12 );
    EXPECT_EQ( INF, Digamma( INF ) );
    EXPECT_TRUE( std::isnan( Digamma( -INF ) ) );
    EXPECT_TRUE( std::isnan( Digamma( NaN ) ) );
    EXPECT_EQ( -INF, Digamma( -2 ) );
    EXPECT_EQ( -INF, Digamma( -1e18 ) );
}

TEST( StatisticsTest, ZetaTable ) {
    using RiemannZetaPrivate::zetaValues;
    EXPECT_EQ( -0.5, zetaValues[0] );
    EXPECT_EQ( INF, zetaValues[1] );
    EXPECT_EQ( 1.6449340668482264, zetaValues[2] );
    ExpectClose( M_PI * M_PI / 6, zetaValues[2] );
    EXPECT_EQ( 1.2020569031595942, zetaValues[3] );
    ExpectClose( std::pow( M_PI, 4 ) / 90, zetaValues[4] );
    EXPECT_EQ( 1.0000000000000002, zetaValues[53] );
    for ( int k = 54; k <= 160; ++k ) {
        EXPECT_EQ( 1.0, zetaValues[k] ) << k;
    }
}

TEST( StatisticsTest, BetaDistributionEntropy ) {
    EXPECT_EQ( 0.0, BetaDistributionEntropy( 1, 1 ) );
    ExpectClose( -0.12509280256138833, BetaDistributionEntropy( 2, 2 ) );
    ExpectClose( -0.6338062368507944, BetaDistributionEntropy( 2.5, 7 ) );
}

TEST( StatisticsTest, FindZeroBisects ) {
    int calls = 0;
    auto line = [&]( double x ) {
        ++calls;
        return x - 2;
    };
    EXPECT_EQ( 2.0, FindZero( line, 0, 4 ) );
    EXPECT_LE( calls, 107 );
    EXPECT_EQ( 2.0, FindZero( line, 4, 0 ) );
    EXPECT_NEAR( std::sqrt( 2.0 ), FindZero( []( double x ) { return x * x - 2; }, 0, 2 ),
                 4.5e-16 );
    // A decreasing function: the end where it is positive is the high end.
    EXPECT_EQ( 1.5, FindZero( []( double x ) { return 1.5 - x; }, 0, 8 ) );
    calls = 0;
    EXPECT_EQ( 3.0, FindZero( line, 3, 3 ) );
    EXPECT_EQ( 1, calls );
}

TEST( StatisticsTest, GaussianQuadrature ) {
    ExpectClose( 0.25, GaussianQuadrature( []( double x ) { return x * x * x; }, 0, 1 ) );
    // Exact for polynomials up to degree 19.
    ExpectClose( 2.0 / 19,
                 GaussianQuadrature( []( double x ) { return std::pow( x, 18 ); }, -1, 1 ) );
    ExpectClose( 2.0, GaussianQuadrature( []( double x ) { return std::sin( x ); }, 0, M_PI ) );
    // Each pair is evaluated above the centre first, innermost pair first.
    std::vector<double> points;
    GaussianQuadrature(
        [&]( double x ) {
            points.push_back( x );
            return 0.0;
        },
        -1, 1 );
    std::vector<double> const expected = {
        0.1488743389816312, -0.1488743389816312, 0.4333953941292472, -0.4333953941292472,
        0.6794095682990244, -0.6794095682990244, 0.8650633666889845, -0.8650633666889845,
        0.9739065285171717, -0.9739065285171717 };
    EXPECT_EQ( expected, points );
}

TEST( StatisticsTest, PreciseTotal ) {
    auto total = []( std::vector<double> const& values ) {
        return PreciseTotal( AllAsArray( values ) );
    };
    EXPECT_EQ( 0.0, total( {} ) );
    EXPECT_EQ( 3.0, total( { -3, -1, 0, 2, 5 } ) );
    EXPECT_EQ( 10.0, total( { 0, 1, 2, 3, 4 } ) );
    EXPECT_EQ( -6.0, total( { -3, -2, -1 } ) );
    // Adding outwards from the zero, small magnitudes first, gives the correctly rounded sum
    // that a left-to-right sum misses.
    double const big = 1e16;
    EXPECT_EQ( -10000000000000004.0, ( ( -big + -3.0 ) + 0.0 ) + 0.5 );
    EXPECT_EQ( -10000000000000002.0, total( { -big, -3, 0, 0.5 } ) );
}

TEST( StatisticsTest, ClampAndNear ) {
    EXPECT_EQ( 1.0, ClampToUnitInterval( 1.5, 1e-9 ) );
    EXPECT_EQ( 0.0, ClampToUnitInterval( -0.2, 1e-9 ) );
    EXPECT_EQ( 0.3, ClampToUnitInterval( 0.3, 1e-9 ) );
    EXPECT_TRUE( std::isnan( ClampToUnitInterval( NaN, 0 ) ) );
    EXPECT_EQ( 5.0, ClampToInterval( 7, 2, 5, 100 ) );
    EXPECT_EQ( 2.0, ClampToInterval( -INF, 2, 5, 0 ) );

    struct Case {
        double a;
        double b;
        double tolerance;
        double near;
    };

    Case const cases[] = {
        { 1.0, 1.05, 0.1, 1.0 }, { 1.0, 1.1, 0.1, 0.0 },  // strictly below the tolerance
        { 1.0, 1.0, 0.0, 0.0 },  { NaN, NaN, 0, 1.0 },     { NaN, 1.0, 10, 0.0 },
        { 1.0, NaN, 10, 0.0 },   { INF, INF, 0, 1.0 },     { INF, -INF, INF, 0.0 },
        { -INF, -INF, 0, 1.0 },  { 1e308, INF, INF, 0.0 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( std::to_string( c.a ) + " ~ " + std::to_string( c.b ) );
        EXPECT_EQ( c.near, Near( c.a, c.b, c.tolerance ) );
    }
}

TEST( StatisticsTest, DigitCounts ) {
    struct Case {
        double x;
        double whole;
        double fraction;
    };

    Case const cases[] = {
        { 0.5, 0, 1 },    { 1, 1, 0 },      { 999, 3, 0 },   { 1000, 4, 0 },  { 0.01, 0, 2 },
        { 0.0095, 0, 2 }, { 0.009, 0, 3 },  { 0.001, 0, 3 }, { 0.25, 0, 1 },  { 0.1, 0, 1 },
        { 0.0913, 0, 1 }, { 0.0911, 0, 2 }, { 1e-9, 0, 9 },  { 86400, 5, 0 }, { 0.999, 0, 0 },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.x );
        EXPECT_EQ( c.whole, NumberOfWholeDigits( c.x ) );
        EXPECT_EQ( c.fraction, NumberOfFractionDigits( c.x ) );
    }
    EXPECT_EQ( 2.0, ExponentValue( 12345, 3 ) );
    EXPECT_EQ( 1.0, NumberOfExponentDigits( 12345, 3 ) );
    EXPECT_EQ( 2.0, ExponentValue( -12345, 3 ) );
    EXPECT_EQ( 0.0, ExponentValue( 0, 3 ) );
    EXPECT_EQ( 1.0, NumberOfExponentDigits( 0, 3 ) );
    EXPECT_EQ( -4.0, ExponentValue( 0.00123, 2 ) );
    EXPECT_EQ( 1.0, NumberOfExponentDigits( 0.00123, 2 ) );
    EXPECT_EQ( 0.0, ExponentValue( 123, 3 ) );
    EXPECT_EQ( 1.0, NumberOfExponentDigits( 123, 3 ) );
    EXPECT_EQ( -102.0, ExponentValue( 1e-100, 3 ) );
    EXPECT_EQ( 3.0, NumberOfExponentDigits( 1e-100, 3 ) );
}

TEST( StatisticsTest, ComparisonOutcomes ) {
    using namespace ComparisonBitNames;
    char const* const names[16] = {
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
    int const reversed[16] = { 0, 4, 2, 6, 1, 5, 3, 7, 8, 12, 10, 14, 9, 13, 11, 15 };
    for ( int value = 0; value < 16; ++value ) {
        SCOPED_TRACE( value );
        std::ostringstream stream;
        stream << static_cast<ComparisonBits>( value );
        EXPECT_EQ( names[value], stream.str() );
        EXPECT_EQ( reversed[value], Reverse( static_cast<ComparisonBits>( value ) ) );
    }
    EXPECT_EQ( lessThan | equalTo, 3 );
    for ( int value : { 16, 255, -1 } ) {
        std::ostringstream stream;
        try {
            stream << static_cast<ComparisonBits>( value );
            ADD_FAILURE() << value;
        } catch ( UnknownComparisonBits const& e ) {
            EXPECT_STREQ( "UnknownComparisonBits", e.what() );
        }
        EXPECT_EQ( "", stream.str() );
    }
}

TEST( StatisticsTest, PrevalenceQuestionsAndPrinting ) {
    EXPECT_EQ( 1.0, CalculateBias( 0.5 ) );
    ExpectClose( 1.9433582098747315, CalculateBias( 0.3 ) );
    PrevalenceQuestion question( 0.3 );
    EXPECT_EQ( 0.3, question.prevalence );
    EXPECT_EQ( 1.0, question.biasFound );
    EXPECT_EQ( CalculateBias( 0.3 ), question.biasNotFound );

    std::ostringstream stream;
    stream << PrevalenceQuestion() << "|" << PrevalenceData{ 3, 4 } << "|" << PrevalenceAnswer()
           << "|" << ConditionalPrevalenceData{ 1, 0, 0, 2 } << "|"
           << ConditionalPrevalenceAnswer();
    EXPECT_EQ( "0.5(bias 1:1)|3:4|0.5 (0.5)|1:0 :: 0:2|0.5 (0.166667)", stream.str() );
}

TEST( StatisticsTest, PrevalenceAnswerFollowsTheBetaPosterior ) {
    PrevalenceQuestion const uniform;
    PrevalenceAnswer answer( uniform );
    EXPECT_EQ( 0.5, answer.probability );
    EXPECT_EQ( 0.5, answer.term );
    answer.Increment( uniform, true, { 1, 0 } );
    EXPECT_EQ( 0.75, answer.probability );
    EXPECT_EQ( 0.375, answer.term );

    // The probability that a prevalence drawn from the posterior Beta(found + a, notFound + b)
    // exceeds p, worked out independently.
    struct Case {
        PrevalenceQuestion question;
        double probability;
        double term;
    };

    Case const cases[] = {
        { PrevalenceQuestion(), 0.11328125, 0.120849609375 },
        { PrevalenceQuestion( 0.3 ), 0.49675882668342436, 0.23376914615572666 },
    };
    bool const observations[] = { true,  false, false, true,  false,
                                  false, false, true,  false, false };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.question.prevalence );
        PrevalenceAnswer estimate( c.question );
        PrevalenceData data{ 0, 0 };
        for ( bool found : observations ) {
            ++( found ? data.found : data.notFound );
            estimate.Increment( c.question, found, data );
        }
        ExpectClose( c.probability, estimate.probability );
        ExpectClose( c.term, estimate.term );
    }

    // A prior weight other than 1 takes the general initial term.
    PrevalenceQuestion const weighted( 0.4, 2, 3 );
    ExpectClose( std::pow( 0.4, 2 ) * std::pow( 0.6, 3 ) / 6 / Beta( 3, 4 ),
                 PrevalenceAnswer( weighted ).term );

    // The probability stays within [0, 1] however the counts are misused.
    PrevalenceAnswer clamped( uniform );
    for ( int i = 0; i < 5; ++i ) {
        clamped.IncrementFound( uniform, { 1, 0 } );
    }
    EXPECT_EQ( 1.0, clamped.probability );
}

TEST( StatisticsTest, ConditionalPrevalenceAnswerFollowsTwoBetaPosteriors ) {
    ConditionalPrevalenceAnswer answer;
    EXPECT_EQ( 0.5, answer.probability );
    EXPECT_EQ( 0.16666666666666666, answer.term );
    answer.IncrementLeftFound( { 1, 0, 0, 0 } );
    ExpectClose( 2.0 / 3, answer.probability );

    // P(X > Y) for X ~ Beta(4, 2) and Y ~ Beta(2, 4), worked out independently.
    ConditionalPrevalenceAnswer sequence;
    ConditionalPrevalenceData data{ 0, 0, 0, 0 };

    struct Observation {
        bool left;
        bool found;
    };

    Observation const observations[] = { { true, true }, { false, false }, { true, false },
                                         { true, true }, { false, true },  { false, false },
                                         { true, true }, { false, false } };
    for ( Observation const& o : observations ) {
        ++( o.left ? ( o.found ? data.leftFound : data.leftNotFound )
                   : ( o.found ? data.rightFound : data.rightNotFound ) );
        sequence.Increment( o.left, o.found, data );
    }
    ExpectClose( 0.8968253968253969, sequence.probability );
    ExpectClose( 0.14430014430014432, sequence.term );

    // The mirror image: the right group ahead.
    ConditionalPrevalenceAnswer mirrored;
    ConditionalPrevalenceData counts{ 0, 0, 0, 0 };
    for ( Observation const& o : observations ) {
        ++( !o.left ? ( o.found ? counts.leftFound : counts.leftNotFound )
                    : ( o.found ? counts.rightFound : counts.rightNotFound ) );
        mirrored.Increment( !o.left, o.found, counts );
    }
    ExpectClose( 1 - 0.8968253968253969, mirrored.probability );
}

TEST( StatisticsTest, Volunteering ) {
    EXPECT_EQ( 0.5, VolunteeringProbability( 1, 0.5 ) );
    EXPECT_EQ( 0.5, VolunteeringProbability( 2, 0.25 ) );
    ExpectClose( 1 - std::pow( 0.1, 0.01 ), VolunteeringProbability( 100, 0.1 ) );

    Pseudorandomizer random;
    random.Reset( 42 );
    for ( int i = 0; i < 200; ++i ) {
        ASSERT_TRUE( ShouldVolunteer( 100, 0.1, random, 1000 ) );  // product above 1
        ASSERT_TRUE( ShouldVolunteer( 100, 0.1, random, NaN ) );   // NaN counts as 1
        ASSERT_FALSE( ShouldVolunteer( 100, 0.1, random, 0 ) );
        ASSERT_EQ( 3u, NumberOfTimesToVolunteer( 1000, 0.5, random, 1, 3 ) );
        ASSERT_EQ( 3u, NumberOfTimesToVolunteer( 1000, 0.5, random, NaN, 3 ) );
        ASSERT_EQ( 0u, NumberOfTimesToVolunteer( 1000, 0.5, random, -5, -2 ) );
        ASSERT_EQ( 4294967295u, NumberOfTimesToVolunteer( 1, 0.5, random, 1e12, 0 ) );
    }
    // Each answer takes one word of the generator, so a twin stays in step.
    Pseudorandomizer twin;
    twin.Reset( 7 );
    random.Reset( 7 );
    ShouldVolunteer( 3, 0.5, random, 1 );
    NumberOfTimesToVolunteer( 3, 0.5, random, 10, 0 );
    twin.GetWord();
    twin.GetWord();
    EXPECT_EQ( twin.GetWord(), random.GetWord() );

    try {
        NumberOfTimesToVolunteer( 1, 0.5, random, NaN, NaN );
        FAIL();
    } catch ( ConversionLostNaN<unsigned, double> const& e ) {
        EXPECT_STREQ( "ConversionLostNaN<unsigned int, double>", e.what() );
    }
}

}  // namespace
