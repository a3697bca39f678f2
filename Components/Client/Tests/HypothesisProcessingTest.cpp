// HypothesisProcessingTest.cpp - hypothesis messages at a node: reported, passed on unexamined or
// examined, followed up, or dropped with their log lines.

#include "Client/Questions/HypothesisProcessing.h"

#include <string>

#include <gtest/gtest.h>

#include "Client/Questions/HypothesisSpawning.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/Tests/QuestionFakes.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

class HypothesisProcessingTest : public ::testing::Test {
protected:
    HypothesisProcessingTest() {
        random.Reset( 5 );
        nodes.AddNode( 7, Node( 7 ) );
        // No siblings, so that what is sent is the message itself.
        controls.averageDistanceToSiblingSpawn = 1e12;
        values.SetVolumeControls( controls );
    }

    WorkEvent Event( bool flushing = false ) {
        return WorkEvent{ ScheduledItem( {}, MonotonicTime( 0 ), 0.0 ),
                          clock,
                          clock.Now(),
                          MonotonicTime( 1000 ),
                          0,
                          flushing };
    }

    template <typename T>
    WorkReply Process( Message<T> const& message,
                       std::optional<std::uint32_t> address = std::nullopt,
                       bool flushing = false ) {
        return ProcessHypothesisAtNode( Event( flushing ), context, address, message );
    }

    CapturedLog log;
    SimulatedClock clock;
    NodeCollection nodes;
    HypothesisVolumeControls controls;
    ValueSystem values;
    Pseudorandomizer random;
    RecordingOutput output;
    HypothesisProcessingContext context{ nodes, values, random, output };
};

Message<Implication> Implies( std::uint32_t skips, std::uint32_t descendants = 0 ) {
    Message<Implication> m;
    m.identifier.cause = EventID{ 0x1234, 1 };
    m.identifier.effect = EventID{ 0x1234, 2 };
    m.descendants = descendants;
    m.hopBudget = skips;
    return m;
}

}  // namespace

TEST_F( HypothesisProcessingTest, ANodeWithoutTheCausesSensorPassesTheTestOnUnexamined ) {
    Message<Implication> const received = Implies( 200 );
    Process( received, 7u );
    ASSERT_EQ( 1u, output.hypotheses.size() );
    Message<Implication> expected = received;
    expected.hopBudget = 199;
    EXPECT_EQ( expected.identifier, output.hypotheses[0].identifier );
    EXPECT_EQ( 199u, output.hypotheses[0].hopBudget );
    EXPECT_EQ( 0u, output.hypotheses[0].evidence.TotalCount() );
    EXPECT_TRUE( output.implicationReports.empty() );
    EXPECT_TRUE( log.Contains( "Sending hypothesis TO PEER ONLY from node 7    " ) );

    // Without skips left it ends here; with no descendants nothing follows.
    output.hypotheses.clear();
    EXPECT_TRUE( Process( Implies( 0 ) ).items.empty() );
    EXPECT_TRUE( output.hypotheses.empty() );
    EXPECT_EQ( 199u, SkipNode( received ).hopBudget );
}

TEST_F( HypothesisProcessingTest, PrevalenceIsReportedPassedOnOrLeftByTheValueSystem ) {
    controls.leastReportablePrevalenceSample = 3;
    values.SetVolumeControls( controls );
    unsigned reported = 0;
    unsigned passed = 0;
    unsigned left = 0;
    for ( double const confidence : { 0.0, 0.3, 0.6, 0.9, 0.99, 0.9999, 1.0 } ) {
        for ( auto const& [found, notFound] :
              { std::pair{ 0u, 0u }, std::pair{ 2u, 0u }, std::pair{ 1000u, 0u },
                std::pair{ 0u, 2u }, std::pair{ 0u, 1000u }, std::pair{ 500u, 500u } } ) {
            SCOPED_TRACE( std::to_string( confidence ) + " " + std::to_string( found ) + " " +
                          std::to_string( notFound ) );
            Message<Prevalence> received;
            received.identifier.event = EventID{ 9, 9 };
            received.evidence = NewEvidence( Prevalence(), 0.5 );
            received.evidence.found = found;
            received.evidence.notFound = notFound;
            received.evidence.confidence = confidence;
            received.descendants = 4;
            received.hopBudget = 6;
            output.prevalences.clear();
            output.prevalenceReports.clear();
            Process( received );

            // The node has never seen the sensor: it examines the message as an absence.
            Message<Prevalence> updated = received;
            updated.evidence = received.evidence + Datum<Prevalence>{ true, false };
            double const n = double( updated.evidence.found ) + updated.evidence.notFound;
            double const reporting = ReportingConfidenceLevel<Prevalence>( values, n );
            double const forwarding = ForwardingConfidenceLevel<Prevalence>( values, n );
            double const s = updated.evidence.confidence;
            if ( n >= 3 && s >= reporting ) {
                ++reported;
                ASSERT_EQ( 1u, output.prevalenceReports.size() );
                EXPECT_TRUE( output.prevalences.empty() );
                EXPECT_EQ( updated.evidence.found, output.prevalenceReports[0].evidence.found );
                EXPECT_EQ( updated.evidence.notFound,
                           output.prevalenceReports[0].evidence.notFound );
                EXPECT_EQ( 4u, output.prevalenceReports[0].descendants );
                EXPECT_EQ( 6u, output.prevalenceReports[0].hopBudget );
            } else if ( s > forwarding && reporting > 0 ) {
                ++passed;
                EXPECT_TRUE( output.prevalenceReports.empty() );
                ASSERT_EQ( 1u, output.prevalences.size() );
                EXPECT_EQ( updated.evidence.notFound, output.prevalences[0].evidence.notFound );
            } else {
                ++left;
                EXPECT_TRUE( output.prevalenceReports.empty() );
                EXPECT_TRUE( output.prevalences.empty() );
            }
        }
    }
    // The sweep reaches every road.
    EXPECT_LT( 0u, reported );
    EXPECT_LT( 0u, passed );
    EXPECT_LT( 0u, left );
}

TEST_F( HypothesisProcessingTest, AFailedReportStillCountsAsReported ) {
    controls.leastReportablePrevalenceSample = 0;
    values.SetVolumeControls( controls );
    output.failReports = true;
    Message<Prevalence> received;
    received.evidence = NewEvidence( Prevalence(), 0.5 );
    received.evidence.found = 1000;
    received.evidence.confidence = 1;
    EXPECT_NO_THROW( Process( received ) );
    EXPECT_TRUE( output.prevalences.empty() ) << "reported, so not passed on";
    EXPECT_FALSE( log.Contains( "DROPPED" ) );
}

TEST_F( HypothesisProcessingTest, UnknownNodesAndQuittingDropTheMessageWithTheirText ) {
    Message<Prevalence> const message;
    EXPECT_TRUE( Process( message, 99u ).items.empty() );
    EXPECT_TRUE( log.Contains(
        "ProcessHypothesisAtNode received an invalid nodeAddress. Message DROPPED.\n" ) );

    log.Clear();
    Process( Implies( 5 ), std::nullopt, true );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( 0u, log.Statements()[0].level );
    EXPECT_EQ(
        0u, log.Statements()[0].text.find( "Quitting... Hypothesis Message DROPPED. Message: " ) );
    EXPECT_TRUE( output.hypotheses.empty() );
    EXPECT_TRUE( output.prevalences.empty() );

    // A failure of the output is caught and logged; the schedule goes on.
    log.Clear();

    struct Refusing : RecordingOutput {
        void SendHypothesisToPeerOnly( Message<Implication> const& ) override {
            throw std::runtime_error( "peer gone" );
        }
    } refusing;

    HypothesisProcessingContext const failing{ nodes, values, random, refusing };
    EXPECT_NO_THROW( ProcessHypothesisAtNode( Event(), failing, 7u, Implies( 3 ) ) );
    EXPECT_TRUE(
        log.Contains( "Exception thrown processing Hypothesis. Message DROPPED.peer gone" ) );
}
