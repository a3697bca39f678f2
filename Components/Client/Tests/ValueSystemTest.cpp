// ValueSystemTest.cpp - event values, thresholds, the shared hash, the text form and event sets.

#include "Client/Questions/ValueSystem.h"

#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/EventIdentifiers.h"
#include "Client/Questions/Observations.h"
#include "Client/Tests/QuestionTestStreams.h"
#include "Runtime/Pseudorandomizer.h"
#include "TestSupport/AssertionMatchers.h"
#include "TestSupport/CapturedLog.h"

namespace {

TEST( ValueSystemTest, HashCoversControlsAndNonZeroValues ) {
    ValueSystem v;
    // FNV-1a of the 136 bytes of the default controls, computed independently.
    EXPECT_EQ( 3430105461u, v.GetValueSystemHash() );
    v.SetEventValue( EventID{ 7, 9 }, 0.0 );
    EXPECT_EQ( 3430105461u, v.GetValueSystemHash() );
    v.SetEventValue( EventID{ 7, 9 }, 0.5 );
    EXPECT_EQ( 646225524u, v.GetValueSystemHash() );

    HypothesisVolumeControls controls;
    controls.valueThreshold = 0.5;
    v.SetVolumeControls( controls );
    EXPECT_NE( 646225524u, v.GetValueSystemHash() );
}

TEST( ValueSystemTest, InvalidControlsChangeNothing ) {
    CapturedLog log;
    ValueSystem v;
    HypothesisVolumeControls bad;
    bad.prevalenceRequiredConfidence = 1.0;
    EXPECT_ASSERTION_FAILURE(
        v.SetVolumeControls( bad ),
        "0.0 < prevalenceRequiredConfidence && prevalenceRequiredConfidence < 1.0" );
    EXPECT_EQ( HypothesisVolumeControls(), v.GetVolumeControls() );
}

TEST( ValueSystemTest, ThresholdsAndConfidences ) {
    ValueSystem v;
    HypothesisVolumeControls controls;
    controls.valueThreshold = 0.2;
    controls.correlationThresholdMultiplier = 0.5;
    controls.prevalenceDecisionHaste = 1;
    controls.prevalenceRequiredConfidence = 0.9;
    controls.correlationDecisionHaste = 2;
    controls.correlationRequiredConfidence = 0.8;
    v.SetVolumeControls( controls );
    v.SetEventValue( EventID{ 7, 0 }, -0.5 );
    v.SetEventValue( EventID{ 7, 9 }, 0.1 );

    EXPECT_DOUBLE_EQ( 0.4, EventPropensityThreshold( v, EventID{ 7, 9 } ) );
    EXPECT_DOUBLE_EQ( 0.2, EventCauseThreshold( v, EventID{ 7, 9 } ) );
    EXPECT_EQ( 1.0, EventPropensityThreshold( v, EventID{ 8, 1 } ) ) << "no value at all";

    EXPECT_DOUBLE_EQ( 0.9, ConfidenceRequiredForReportingPrevalence( v, 2000 ) );
    EXPECT_DOUBLE_EQ( 1 - 0.1 * 0.5, ConfidenceRequiredForReportingPrevalence( v, 500 ) );
    EXPECT_DOUBLE_EQ( 0.45, ConfidenceRequiredForInvestigatingPrevalence( v, 500 ) );
    EXPECT_DOUBLE_EQ( 0.8 * 0.5, ConfidenceRequiredForInvestigatingCause( v, 250 ) );
    EXPECT_DOUBLE_EQ( 1 - 0.2 * 0.5, ConfidenceRequiredForReportingCause( v, 250 ) );

    controls.valueThreshold = 0.6;
    v.SetVolumeControls( controls );
    EXPECT_EQ( 1.0, EventPropensityThreshold( v, EventID{ 7, 9 } ) );
}

TEST( ValueSystemTest, TextFormRoundTripsAndNeedsItsClosingLine ) {
    ValueSystem v;
    v.SetEventValue( EventID{ 1, 2 }, 0.25 );
    v.SetEventValue( EventID{ 1, 3 }, -4 );
    std::string const text = PlainText( v );
    std::string const events =
        "         1          2         0.25\n"
        "         1          3           -4\n"
        "\n";
    ASSERT_GT( text.size(), events.size() );
    EXPECT_EQ( events, text.substr( text.size() - events.size() ) );

    ValueSystem read;
    std::istringstream in( text );
    in >> read;
    EXPECT_EQ( v, read );
    EXPECT_EQ( v.GetValueSystemHash(), read.GetValueSystemHash() );

    ValueSystem target;
    target.SetEventValue( EventID{ 5, 5 }, 1 );
    ValueSystem const before = target;
    std::istringstream cut( text.substr( 0, text.size() - 1 ) );
    cut >> target;
    EXPECT_EQ( before, target ) << "no closing empty line";
}

ObservationReport ReportOf( std::uint32_t sensor, std::vector<std::uint32_t> const& values ) {
    ObservationReport report( 1, HashedString( sensor, "s" ), {}, false );
    for ( std::uint32_t v : values ) {
        report.strings.insert( ObservedValueForHashComparison( v ) );
    }
    return report;
}

TEST( ValueSystemTest, EventSetsFromReportsStayUnique ) {
    EventSet set;
    std::vector<std::uint32_t> values;
    for ( std::uint32_t i = 1; i <= 250; ++i ) {
        values.push_back( i );
    }
    // Sensor 9 first, so every event of sensor 2 lands in the unsorted tail.
    AddEvents( set, ReportOf( 9, { 1 } ) );
    EXPECT_EQ( 251u, AddEvents( set, ReportOf( 2, values ) ) );
    EXPECT_EQ( 1u, set.sorted_count() ) << "250 unsorted events wait";
    EXPECT_EQ( 251u, AddEvents( set, ReportOf( 2, { 1, 2, 3 } ) ) ) << "known events are not added";
    EXPECT_EQ( 252u, AddEvents( set, ReportOf( 2, { 999 } ) ) );
    EXPECT_EQ( 252u, set.sorted_count() ) << "the 251st sorts the set";
    EXPECT_TRUE( std::is_sorted( set.begin(), set.end() ) );

    // The same event twice in arrival order is kept once.
    EventSet repeated;
    AddEvents( repeated, ReportOf( 4, { 5 } ) );
    AddEvents( repeated, ReportOf( 4, { 5 } ) );
    EXPECT_EQ( 1u, repeated.size() );
}

TEST( ValueSystemTest, EventSetsFromHistoriesAndRandomDraws ) {
    HashedStringMap<ObservationHistory> histories;
    ObservationHistory& h = histories[HashedString( 3, "three" )];
    h.valuePresence[ObservedValueForHashComparison( 8 )] = TimeLine();
    h.valuePresence[ObservedValueForHashComparison( 1 )] = TimeLine();
    histories[HashedString( 2, "two" )].valuePresence[ObservedValueForHashComparison( 1 )];
    EventSet set;
    set.push_back( EventID{ 3, 8 } );
    EXPECT_EQ( 3u, AddEvents( set, histories ) );
    EXPECT_EQ( ( std::vector<EventID>{ { 2, 1 }, { 3, 1 }, { 3, 8 } } ), set.items() );

    Pseudorandomizer random;
    std::set<EventID> drawn;
    for ( int i = 0; i < 200; ++i ) {
        drawn.insert( RandomEventID( set, random ) );
    }
    EXPECT_EQ( 3u, drawn.size() );
    CapturedLog log;
    EXPECT_ASSERTION_FAILURE( RandomEventID( EventSet(), random ), "!set.empty()" );
}

}  // namespace
