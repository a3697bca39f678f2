// Tests of hypothesis thresholds, sibling implication tests and follow-ups.

#include "Client/Questions/HypothesisSpawning.h"

#include <cmath>

#include <gtest/gtest.h>

#include "Client/Questions/ValueSystem.h"
#include "Client/Tests/QuestionFakes.h"
#include "Client/Tests/QuestionFixtures.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr std::uint32_t kSensor = 0x1234;

class HypothesisSpawningTest : public ::testing::Test {
protected:
    HypothesisSpawningTest() : node( 7 ) {
        random.Reset( 11 );
        // Siblings only when a test asks for them.
        controls.averageDistanceToSiblingSpawn = 1e12;
        values.SetVolumeControls( controls );
    }

    void Spawn( double distance ) {
        controls.averageDistanceToSiblingSpawn = distance;
        values.SetVolumeControls( controls );
    }

    CauseGroupContext Context() { return CauseGroupContext{ node, 7, values, random, output }; }

    WorkEvent Event( bool flushing = false ) {
        return WorkEvent{ ScheduledItem( {}, MonotonicTime( 0 ), -1.0 ),
                          clock,
                          clock.Now(),
                          MonotonicTime( 1000 ),
                          0,
                          flushing };
    }

    // Runs the item as the schedule would when it falls due.
    WorkReply Run( ScheduledItem const& item ) {
        WorkEvent const e{ item, clock, clock.Now(), item.Time(), 0, false };
        return item.GetWork()( e );
    }

    Message<Implication> Test( std::uint32_t budget ) {
        Message<Implication> m;
        m.identifier.cause = EventID{ kSensor, HashedString::Hash( "a" ) };
        m.identifier.effect = EventID{ kSensor, HashedString::Hash( "b" ) };
        m.descendants = budget;
        m.hopBudget = 200;
        return m;
    }

    SimulatedClock clock;
    Node node;
    HypothesisVolumeControls controls;
    ValueSystem values;
    Pseudorandomizer random;
    RecordingOutput output;
};

TEST_F( HypothesisSpawningTest, Thresholds ) {
    controls.leastReportablePrevalenceSample = 30;
    controls.leastReportableImplicationSample = 40;
    values.SetVolumeControls( controls );
    EXPECT_EQ( 30.0, LeastReportableSample<Prevalence>( values ) );
    EXPECT_EQ( 40.0, LeastReportableSample<Implication>( values ) );
    EXPECT_EQ( ConfidenceRequiredForReportingCause( values, 5 ),
               ReportingConfidenceLevel<Implication>( values, 5 ) );
    EXPECT_EQ( ConfidenceRequiredForInvestigatingPrevalence( values, 5 ),
               ForwardingConfidenceLevel<Prevalence>( values, 5 ) );

    Spawn( 0 );
    EXPECT_EQ( 1.0, Context().SiblingSpawnProbability( 0 ) );
    Spawn( 20 );
    EXPECT_NEAR( 0.034, Context().SiblingSpawnProbability( 0 ), 0.0005 );
    EXPECT_DOUBLE_EQ( 1.0 - std::pow( 0.5, 0.05 ), Context().SiblingSpawnProbability( 99 ) );
}

TEST_F( HypothesisSpawningTest, SiblingsSplitTheBudget ) {
    Spawn( 0 );
    Observe( node, kSensor, 100, { { "a", 1 }, { "b", 1 }, { "c", 1 } } );

    struct {
        std::uint32_t budget;
        std::uint32_t kept;
        std::uint32_t sibling;
    } const cases[] = { { 1, 0, 0 }, { 5, 2, 2 }, { 4, 2, 1 } };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.budget );
        output.hypotheses.clear();
        Message<Implication> m = Test( c.budget );
        WorkReply const reply = StartSiblingMessages( Event(), m, Context() );
        EXPECT_EQ( c.kept, m.descendants );
        ASSERT_EQ( 1u, reply.items.size() );
        EXPECT_EQ( MonotonicTime( 1000 ) + controls.siblingMessageSpacing * double( c.kept + 1 ),
                   reply.items[0].Time() );
        EXPECT_EQ( -1.0, reply.items[0].Priority() );
        Run( reply.items[0] );
        ASSERT_LE( 1u, output.hypotheses.size() );
        Message<Implication> const& sibling = output.hypotheses.back();
        EXPECT_EQ( m.identifier.effect, sibling.identifier.effect );
        EXPECT_NE( sibling.identifier.effect, sibling.identifier.cause );
        EXPECT_EQ( 200u, sibling.hopBudget );
        EXPECT_GE( c.sibling, sibling.descendants );
    }

    Message<Implication> none = Test( 0 );
    EXPECT_TRUE( StartSiblingMessages( Event(), none, Context() ).items.empty() );
    Message<Implication> flushing = Test( 5 );
    EXPECT_TRUE( StartSiblingMessages( Event( true ), flushing, Context() ).items.empty() );
    EXPECT_EQ( 5u, flushing.descendants );
}

// A budget no agent starts would fan out billions of tests: it starts nothing.
TEST_F( HypothesisSpawningTest, HugeBudgetIsRefused ) {
    CapturedLog log;
    Spawn( 0 );
    Observe( node, kSensor, 100, { { "a", 1 }, { "b", 1 } } );
    Message<Implication> huge = Test( 4294967295u );
    EXPECT_FALSE( IsAcceptableSpawnBudget( huge ) );
    EXPECT_TRUE( StartSiblingMessages( Event(), huge, Context() ).items.empty() );
    EXPECT_EQ( 4294967295u, huge.descendants );
    EXPECT_TRUE( StartFollowupMessage( Event(), huge, true, Context() ).items.empty() );
    EXPECT_TRUE( output.hypotheses.empty() );
    EXPECT_TRUE(
        log.Contains( "Hypothesis spawn budget 4294967295 above the most any agent starts" ) );

    Message<Implication> largest = Test( HypothesisVolumeControls::MaxSpawnBudget );
    EXPECT_TRUE( IsAcceptableSpawnBudget( largest ) );
}

TEST_F( HypothesisSpawningTest, OnlyTheEffectStartsNothing ) {
    Observe( node, kSensor, 100, { { "b", 1 } } );
    Message<Implication> const m = Test( 3 );
    EXPECT_TRUE( StartFollowupMessage( Event(), m, false, Context() ).items.empty() );
    EXPECT_TRUE( output.hypotheses.empty() );

    // Without events at all, neither.
    Node empty( 8 );
    CauseGroupContext bare{ empty, 8, values, random, output };
    EXPECT_TRUE(
        StartCauseGroupMessage( Event(), m.identifier.effect, {}, 3, bare ).items.empty() );
    EXPECT_TRUE( output.hypotheses.empty() );
}

TEST_F( HypothesisSpawningTest, ImplicationFollowUp ) {
    Observe( node, kSensor, 100, { { "a", 1 }, { "b", 1 }, { "c", 1 } } );
    Message<Implication> m = Test( 3 );
    m.identifier.considering[0] = EventID{ 9, 9 };
    StartFollowupMessage( Event(), m, false, Context() );
    ASSERT_EQ( 1u, output.hypotheses.size() );
    Message<Implication> const& next = output.hypotheses[0];
    EXPECT_EQ( 2u, next.descendants );
    EXPECT_EQ( m.identifier.effect, next.identifier.effect );
    EXPECT_EQ( m.identifier.considering, next.identifier.considering );
    EXPECT_NE( m.identifier.effect, next.identifier.cause );

    EXPECT_TRUE( StartFollowupMessage( Event(), Test( 0 ), true, Context() ).items.empty() );
    EXPECT_EQ( 1u, output.hypotheses.size() );
}

TEST_F( HypothesisSpawningTest, PrevalenceFollowUpInCauseGroups ) {
    controls.correlationGroupsPerPrevalenceMessage = 2.0;
    values.SetVolumeControls( controls );
    Observe( node, kSensor, 100, { { "a", 1 }, { "b", 1 }, { "c", 1 } } );
    Message<Prevalence> prevalence;
    prevalence.identifier.event = EventID{ kSensor, HashedString::Hash( "b" ) };
    prevalence.evidence.found = 1;
    prevalence.evidence.notFound = 1;

    WorkReply const reply = StartFollowupMessage( Event(), prevalence, true, Context() );
    // One group at once, with the budget of a group of three.
    ASSERT_EQ( 1u, output.hypotheses.size() );
    EXPECT_EQ( 2u, output.hypotheses[0].descendants );
    EXPECT_EQ( prevalence.identifier.event, output.hypotheses[0].identifier.effect );
    EXPECT_EQ( ConsideringEvents{}, output.hypotheses[0].identifier.considering );
    // The second 20 seconds later, and then no more.
    ASSERT_EQ( 1u, reply.items.size() );
    EXPECT_EQ( MonotonicTime( 1020 ), reply.items[0].Time() );
    EXPECT_TRUE( Run( reply.items[0] ).items.empty() );
    EXPECT_EQ( 2u, output.hypotheses.size() );

    // Too prevalent, or not reported: nothing.
    output.hypotheses.clear();
    EXPECT_TRUE( StartFollowupMessage( Event(), prevalence, false, Context() ).items.empty() );
    prevalence.evidence.found = 98;
    prevalence.evidence.notFound = 2;
    EXPECT_TRUE( StartFollowupMessage( Event(), prevalence, true, Context() ).items.empty() );
    EXPECT_TRUE( output.hypotheses.empty() );

    Message<Prevalence> p;
    EXPECT_TRUE( StartSiblingMessages( Event(), p, Context() ).items.empty() );
}

TEST_F( HypothesisSpawningTest, GroupSizes ) {
    Observe( node, kSensor, 100, { { "a", 1 }, { "b", 1 } } );
    controls.correlationVolumeMultiplier = 2.0;
    controls.minimumEventCount = 5;
    values.SetVolumeControls( controls );
    EXPECT_EQ( 10.0, Context().AverageGroupSize() );
    controls.minimumEventCount = 0;
    values.SetVolumeControls( controls );
    EXPECT_EQ( 4.0, Context().AverageGroupSize() );
    // 3 (x + 1) log2(4 / (x + 1)) at x = 1: 6, an integer, so no rounding draw matters.
    EXPECT_EQ( 6u, Context().ExtraDescendantsToAddWhenCauseIsFound( 1 ) );

    controls.correlationGroupsPerPrevalenceMessage = 3.0;
    values.SetVolumeControls( controls );
    EXPECT_EQ( 3u, Context().NumberOfGroupsFromOnePrevalence() );
    EXPECT_TRUE( StartCauseGroups( Event(), 2, EventID{ 1, 1 }, {}, 0, Context() ).items.empty() );
}

}  // namespace
