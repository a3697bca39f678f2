// EvidenceStatisticsTest.cpp - examination of observation time lines, implication evidence
// against Beta posteriors, the measures, the Beta-difference probability and the log forms.

#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/LogStream.h"
#include "Messages/Evidence.h"
#include "Runtime/TimeLine.h"
#include "TestSupport/CapturedLog.h"

namespace {

// A node's history as two tables: presence per value, observation per sensor.
class History : public ObservationTimeLines {
public:
    TimeLine ValuePresence( EventID const& event ) const override {
        auto const found = presence.find( event );
        return found == presence.end() ? TimeLine() : found->second;
    }

    TimeLine KeyObservationTimes( std::uint32_t whatHash ) const override {
        auto const found = observed.find( whatHash );
        return found == observed.end() ? TimeLine() : found->second;
    }

    std::map<EventID, TimeLine> presence;
    std::map<std::uint32_t, TimeLine> observed;
};

TimeLine Line( std::vector<std::pair<double, double>> const& spans ) {
    TimeLine line;
    for ( auto const& [start, end] : spans ) {
        line.intervals.push_back( { AbsoluteTime( start ), AbsoluteTime( end ) } );
    }
    return line;
}

using Spans = std::vector<std::pair<double, double>>;

EventID const kCause{ 1, 10 };
EventID const kEffect{ 2, 20 };

// The text of a log form.
template <typename T>
std::string LogText( T const& value ) {
    LogStream stream( 100, LogName::General, 0 );
    stream << value;
    return stream.Text();
}

// The density of Beta(a, b).
double Density( double x, double a, double b ) {
    return std::pow( x, a - 1 ) * std::pow( 1 - x, b - 1 ) / Beta( a, b );
}

// Pr(X > p) for X ~ Beta(a, b).
double UpperTail( double p, double a, double b ) {
    return GaussianQuadrature( [&]( double x ) { return Density( x, a, b ); }, p, 1 );
}

// Pr(X - Y > c) for X ~ Beta(a1, b1) and Y ~ Beta(a2, b2), by nested quadrature.
double DifferenceAbove( double c, double a1, double b1, double a2, double b2 ) {
    return GaussianQuadrature(
        [&]( double x ) {
            double const below =
                GaussianQuadrature( [&]( double y ) { return Density( y, a2, b2 ); }, 0, x - c );
            return Density( x, a1, b1 ) * below;
        },
        c, 1 );
}

TEST( EvidenceStatisticsTest, ExaminationMatchesTheTimesBothSensorsWereObserved ) {
    struct Case {
        char const* name;
        Spans causeObserved;
        Spans causePresent;
        Spans effectObserved;
        Spans effectPresent;
        bool valid;
        bool cause;
        bool effect;
        std::string logged;
    };

    std::string const id = "influence on 2 20 by 1 10";
    Case const cases[] = {
        { "effect while the cause was absent",
          { { 0, 10 } },
          { { 0, 4 } },
          { { 0, 10 } },
          { { 6, 8 } },
          true,
          false,
          true,
          "" },
        { "effect with the cause",
          { { 0, 10 } },
          { { 0, 10 } },
          { { 0, 10 } },
          { { 2, 3 } },
          true,
          true,
          true,
          "" },
        { "cause without the effect",
          { { 0, 10 } },
          { { 0, 10 } },
          { { 0, 10 } },
          {},
          true,
          true,
          false,
          "" },
        // Observed at overlapping times, neither present.
        { "neither", { { 0, 10 } }, {}, { { 5, 15 } }, {}, true, false, false, "" },
        { "effect sensor never observed",
          { { 0, 10 } },
          { { 0, 5 } },
          {},
          {},
          false,
          false,
          false,
          "Effect invalidity caused a potential cause to be ignored " + id +
              "Validity matching caused this node to be skipped entirely " + id },
        { "observed at separate times",
          { { 0, 4 } },
          {},
          { { 6, 10 } },
          { { 6, 8 } },
          false,
          false,
          false,
          "Cause invalidity caused some effects to be ignored " + id +
              "Validity matching caused this node to be skipped entirely " + id },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.name );
        History history;
        history.observed[kCause.whatHash] = Line( c.causeObserved );
        history.observed[kEffect.whatHash] = Line( c.effectObserved );
        history.presence[kCause] = Line( c.causePresent );
        history.presence[kEffect] = Line( c.effectPresent );
        CapturedLog log;
        Datum<EventCorrelation> const datum =
            Examine( history, Identifier<EventCorrelation>{ kCause, kEffect } );
        EXPECT_EQ( c.logged, log.AllText() );
        EXPECT_EQ( c.valid, datum.valid );
        EXPECT_EQ( c.cause, datum.causePresent );
        EXPECT_EQ( c.effect, datum.effectPresent );
        EXPECT_EQ( 0.0, datum.delay );

        Datum<Implication> const implication =
            Examine<Implication>( history, Identifier<Implication>{ kCause, kEffect, {} } );
        EXPECT_EQ( c.valid, implication.valid );
        EXPECT_EQ( c.valid && c.cause, implication.causePresent );
        EXPECT_EQ( c.valid && c.effect, implication.effectPresent );

        Datum<Prevalence> const prevalence = Examine( history, Identifier<Prevalence>{ kEffect } );
        EXPECT_TRUE( prevalence.valid );
        EXPECT_EQ( !c.effectPresent.empty(), prevalence.present );
    }
}

TEST( EvidenceStatisticsTest, ImplicationEvidenceFollowsTheBetaPosteriorsOfItsCells ) {
    Interest<Implication> interest;
    interest.level = 0.9;
    Evidence<Implication> evidence( interest );
    EXPECT_EQ( 0.5, evidence.EffectImpliesCause() );
    EXPECT_EQ( 0u, evidence.TotalCount() );
    EXPECT_TRUE( std::isnan( ObservedPrevalence( evidence ) ) );
    EXPECT_EQ(
        "0ce 0c 0e 0n 50%c  50%-c  50%c|e  50%-c|e  50%e|c  50%e|-c  50%positive  50%e->c  "
        "50%e->-c  50%e->?",
        LogText( evidence ) );

    Datum<Implication> const data[] = {
        { true, true, true, 2 },   { true, true, false, 0 },
        { true, false, true, 0 },  { true, true, true, 4 },
        { true, false, false, 0 }, { true, false, false, 0 },
        { true, true, true, 9 },   { true, false, true, 0 },
        { false, true, true, 50 },  // not an observation
    };
    for ( Datum<Implication> const& datum : data ) {
        evidence += datum;
    }
    EXPECT_EQ( 3u, evidence.causeAndEffect );
    EXPECT_EQ( 1u, evidence.causeOnly );
    EXPECT_EQ( 2u, evidence.effectOnly );
    EXPECT_EQ( 2u, evidence.neither );
    EXPECT_EQ( 8u, evidence.TotalCount() );
    EXPECT_EQ( 0.625, ObservedPrevalence( evidence ) );
    EXPECT_EQ( 5.0, evidence.delayMean );      // of 2, 4 and 9
    EXPECT_EQ( 26.0, evidence.delaySquares );  // 9 + 1 + 16

    // Under the uniform prior each answer is the upper tail at 0.5 of its cell's posterior.
    double const tolerance = 1e-9;
    double const causeGivenEffect = UpperTail( 0.5, 3 + 1, 2 + 1 );
    double const notCauseGivenEffect = UpperTail( 0.5, 2 + 1, 3 + 1 );
    double const effectGivenCause = UpperTail( 0.5, 3 + 1, 1 + 1 );
    double const effectGivenNotCause = UpperTail( 0.5, 2 + 1, 2 + 1 );
    double const cause = UpperTail( 0.5, 4 + 1, 4 + 1 );
    double const positive = DifferenceAbove( 0, 3 + 1, 1 + 1, 2 + 1, 2 + 1 );
    EXPECT_NEAR( causeGivenEffect, evidence.causeGivenEffect.probability, tolerance );
    EXPECT_NEAR( notCauseGivenEffect, evidence.notCauseGivenEffect.probability, tolerance );
    EXPECT_NEAR( effectGivenCause, evidence.effectGivenCause.probability, tolerance );
    EXPECT_NEAR( effectGivenNotCause, evidence.effectGivenNotCause.probability, tolerance );
    EXPECT_NEAR( cause, evidence.causePrevalence.probability, tolerance );
    EXPECT_NEAR( cause, evidence.notCausePrevalence.probability, tolerance );
    EXPECT_NEAR( positive, evidence.positive.probability, tolerance );

    double const impliesCause =
        std::min( { positive, 1 - effectGivenNotCause, 1 - notCauseGivenEffect } );
    double const impliesNoCause =
        std::min( { 1 - positive, 1 - effectGivenCause, 1 - causeGivenEffect } );
    EXPECT_NEAR( impliesCause, evidence.EffectImpliesCause(), tolerance );
    EXPECT_NEAR( impliesNoCause, evidence.EffectImpliesNoCause(), tolerance );
    EXPECT_NEAR( std::max( impliesCause, impliesNoCause ), evidence.EffectImpliesSomething(),
                 tolerance );
    EXPECT_NEAR( 1 - cause, evidence.CausePrevalenceIsExtreme(), tolerance );
}

TEST( EvidenceStatisticsTest, PrevalenceAndCorrelationMeasuresAndLogForms ) {
    Evidence<Prevalence> const empty = NewEvidence( Interest<Prevalence>{ 0.1 } );
    EXPECT_TRUE( std::isnan( ObservedPrevalence( empty ) ) );
    EXPECT_EQ( 0.5, empty.confidence );

    Evidence<Prevalence> prevalence;
    prevalence.interest = 0.25;
    prevalence.bias = 1;
    prevalence.found = 3;
    prevalence.notFound = 1;
    prevalence.confidence = 0.75;
    EXPECT_EQ( 0.75, ObservedPrevalence( prevalence ) );
    EXPECT_DOUBLE_EQ( 4.0 / 6.0 / 0.25, ExpectedInterestLevel( prevalence ) );
    EXPECT_EQ( "3:1    threshold 25%   observed 75%   confidence 75%", LogText( prevalence ) );

    Evidence<EventCorrelation> correlation;
    correlation.interest = 0.25;
    correlation.prior = 1;
    correlation.causeAndEffect = 3;
    correlation.causeOnly = 1;
    correlation.effectOnly = 1;
    correlation.neither = 3;
    correlation.positiveTerms = { 0.1, 0.2, 0.3, 0.05 };
    correlation.negatedTerms = { 0.4, 0.1, 0.2, 0 };
    correlation.delayMean = 2;
    correlation.delaySquares = 12;
    // a = 4, b = 4, c = 2, d = 2 for the positive terms; a = 2, b = 2, c = 4, d = 4 negated.
    EXPECT_DOUBLE_EQ( 5.6 / 36 + 0.05, correlation.PositiveP() );
    EXPECT_DOUBLE_EQ( 4.0 / 36, correlation.NegatedP() );
    EXPECT_DOUBLE_EQ( correlation.PositiveP(), correlation.P() );
    EXPECT_EQ( 0.5, ObservedPropensityDifference( correlation ) );     // 3/4 - 1/4
    EXPECT_EQ( 0.5, ObservedCorreleationCoefficient( correlation ) );  // (9 - 1) / 16
    EXPECT_EQ( 2.0, TimeDifferenceStandardDeviation( correlation ) );

    correlation.positiveTerms = { 0, 0, 0, 0.5 };
    std::ostringstream text;
    text << correlation;
    EXPECT_EQ(
        "3:1 :: 1:3   cc 50%   threshold 25%   observed 50%   confidence 50%   delay 2 +/- 2s",
        text.str() );

    EXPECT_EQ( "prevalence of 2 20", LogText( Identifier<Prevalence>{ kEffect } ) );
    EXPECT_EQ( "influence on 2 20 by 1 10",
               LogText( Identifier<EventCorrelation>{ kCause, kEffect } ) );
    Identifier<Implication> implication{ kCause, kEffect, {} };
    EXPECT_EQ( "2 20 implies or refutes 1 10", LogText( implication ) );
    implication.considering = { EventID{ 3, 30 }, EventID{ 4, 40 }, EventID{}, EventID{ 5, 50 } };
    EXPECT_EQ( "2 20 implies or refutes 1 10(considering 3 30, 4 40)", LogText( implication ) );
}

TEST( EvidenceStatisticsTest, PIsTheProbabilityThatOneBetaExceedsAnotherByAMargin ) {
    struct Case {
        int n;
        double a;
        int m;
        int k;
        double c;
        double expected;  // worked out by hand where not NaN
    };

    Case const cases[] = {
        { 1, 1, 1, 1, 0, 0.5 },      // two uniforms
        { 1, 1, 2, 1, 0, 1.0 / 3 },  // a uniform above Y with density 2y
        { 1, 1, 1, 1, 0.2, 0.32 },   // (1 - c)^2 / 2
        { 2, 3, 4, 2, 0.1, NAN },   { 3, 1, 2, 2, 0.2, NAN }, { 4, 2, 3, 3, 0, NAN },
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( testing::Message()
                      << c.n << " " << c.a << " " << c.m << " " << c.k << " " << c.c );
        double const reference = DifferenceAbove( c.c, c.n, c.a, c.m, c.k );
        if ( !std::isnan( c.expected ) ) {
            EXPECT_NEAR( c.expected, reference, 1e-12 );
        }
        EXPECT_NEAR( reference, P( c.n, c.a, c.m, c.k, c.c ), 1e-9 );
    }
    EXPECT_EQ( 1, AlternateSign( 0 ) );
    EXPECT_EQ( -1, AlternateSign( 3 ) );
    EXPECT_EQ( -1, AlternateSign( -1 ) );
    EXPECT_EQ( 1, AlternateSign( 4 ) );
}

}  // namespace
