// Tests of question intake, local answers, merging with differences, action verification,
// observation reports and control messages, on the simulated clock.

#include "Client/Questions/NodeProcessingContext.h"

#include <gtest/gtest.h>

#include "Client/Questions/FilterEvaluation.h"
#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/Tests/QuestionFakes.h"
#include "Client/Tests/QuestionFixtures.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/StringHashMessage.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

namespace {

constexpr std::uint32_t kAddress = 7;
constexpr std::uint32_t kComputerID = 0x5EED1234;
constexpr std::uint32_t kSensor = 0x1234;
constexpr double kNow = 10000;

QuestionSigningKey& Key() {
    static QuestionSigningKey key;
    return key;
}

struct Spec {
    std::uint32_t ttl = 50;
    std::uint32_t questionID = 1;
    std::uint32_t hopsPerReport = 10;
    std::uint32_t minHopsPerReport = 0;
    std::uint32_t maxUniqueValues = 10;
    std::uint32_t tested = 0;
    std::vector<std::uint32_t> whats;
    std::vector<double> maxAges;
    QueryMessage::FilterGroup filter;
    QueryMessage::FilterGroup management;
    double expiration = kNow + 3600;
    bool skipLock = false;
    double minReport = 5;
    double checkDiffs = 10;
    double suppressStale = 10;
};

QueryMessage Question( Spec const& s ) {
    std::vector<TimeDifference> ages;
    for ( double a : s.maxAges ) {
        ages.emplace_back( a );
    }
    return QueryMessage( s.ttl, 100, s.questionID, 0, 0, At( s.expiration ), s.filter, s.management,
                         false, s.hopsPerReport, s.minHopsPerReport, s.maxUniqueValues, s.tested, 0,
                         0, 0, 64000, TimeDifference( s.suppressStale ),
                         TimeDifference( s.checkDiffs ), TimeDifference( s.minReport ), {}, s.whats,
                         {}, ages, s.skipLock, false );
}

QueryMessage Signed( QueryMessage q ) {
    q.AddQuestionSignature( Key().Signer() );
    return q;
}

using ValueCountPairs = std::vector<std::pair<std::uint32_t, std::int32_t>>;

ValueCountPairs Pairs( std::vector<QueryMessage::SelectResult> const& rows ) {
    ValueCountPairs pairs;
    for ( QueryMessage::SelectResult const& row : rows ) {
        pairs.emplace_back( row.singularResults.at( 1 ),
                            static_cast<std::int32_t>( row.singularResults.at( 0 ) ) );
    }
    return pairs;
}

class NodeProcessingContextTest : public ::testing::Test {
protected:
    NodeProcessingContextTest()
        : clock( At( kNow ) ),
          knowledge( clock, Key().Verifier() ),
          strings( clock ),
          context( output, nodes, knowledge, values, random, strings.reporter ) {
        knowledge.allQuestionsRequireSignature = false;
        // Large enough that no question's time-to-live here meets the network's hop limit.
        knowledge.globalNodeCount = 1000;
        nodes.AddNode( kAddress, Node( kComputerID ) );
        sensors.names[kSensor] = "sensor";
    }

    Node& TheNode() { return nodes.AddressToNode( kAddress ); }

    WorkEvent Event( bool flushing = false ) {
        return WorkEvent{ ScheduledItem( {}, MonotonicTime( 0 ), 0 ),
                          clock,
                          clock.Now(),
                          MonotonicTime( 0 ),
                          0,
                          flushing };
    }

    CapturedLog log;
    SimulatedClock clock;
    GlobalKnowledge knowledge;
    NodeCollection nodes;
    ValueSystem values;
    Pseudorandomizer random;
    RecordingOutput output;
    TemporaryStringReporter strings;
    RecordingSensors sensors;
    NodeProcessingContext context;
};

// ---- Intake ----

TEST_F( NodeProcessingContextTest, ReportsAtReportHops ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );

    struct {
        std::uint32_t ttl;
        std::uint32_t minHops;
        bool overflowing;
        bool reported;
        bool forwarded;
    } const cases[] = {
        // 10 hops done of 10 per report.
        { 91, 0, false, true, true },
        { 90, 0, false, false, true },
        // An overflowing answer reports at the minimum interval, or every hop without one.
        { 86, 5, true, true, true },
        { 88, 5, true, false, true },
        { 88, 0, true, true, true },
        // The last hop reports and goes no further.
        { 1, 0, false, true, false },
    };

    std::uint32_t id = 100;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.ttl );
        output.sent.clear();
        output.reports.clear();
        Spec s;
        s.ttl = c.ttl;
        s.questionID = ++id;
        s.minHopsPerReport = c.minHops;
        s.tested = 1;
        s.whats = { 0, kSensor };
        s.maxAges = { 60, 60 };
        s.maxUniqueValues = c.overflowing ? 0 : 10;
        QueryMessage q = Question( s );
        context.ProcessQueryMessage( q, sensors );
        ASSERT_EQ( c.reported ? 1u : 0u, output.reports.size() );
        ASSERT_EQ( c.forwarded ? 1u : 0u, output.sent.size() );
        if ( c.reported ) {
            EXPECT_EQ( 2u, output.reports[0].tested );
            EXPECT_NE( 0u, output.reports[0].reportID );
        }
        if ( c.forwarded ) {
            EXPECT_EQ( c.ttl - 1, output.sent[0].question.ttl );
            EXPECT_EQ( c.reported, output.sent[0].question.Empty() );
            EXPECT_FALSE( output.sent[0].toBackPeer );
        }
    }
}

TEST_F( NodeProcessingContextTest, TTLZeroIsDroppedButSeen ) {
    Spec s;
    s.ttl = 0;
    s.questionID = 77;
    QueryMessage q = Question( s );
    context.ProcessQueryMessage( q, sensors );
    EXPECT_TRUE( output.sent.empty() );
    EXPECT_TRUE( output.reports.empty() );
    EXPECT_TRUE( context.HasQuestionIDBeenSeen( 77 ) );
    ASSERT_EQ( 1u, log.Statements().size() );
    EXPECT_EQ( "Process Query Message", log.Statements()[0].text );
}

TEST_F( NodeProcessingContextTest, PeerTimesToLiveStayWithinTheNetworksSize ) {
    // 40 nodes and a margin of 10 for those that joined since the count.
    knowledge.globalNodeCount = 40;
    Spec s;
    s.ttl = 0xFFFFFFFF;
    QueryMessage q = Question( s );
    context.ProcessQueryMessage( q, sensors );
    ASSERT_EQ( 1u, output.sent.size() );
    EXPECT_EQ( 49u, output.sent[0].question.ttl );

    StringRetryMessage retry;
    retry.ttl = 0xFFFFFFFF;
    ApplyControlMessage( context, retry );
    EXPECT_EQ( 49u, retry.ttl );
}

TEST_F( NodeProcessingContextTest, DuplicatesAndResends ) {
    Spec s;
    QueryMessage first = Question( s );
    QueryMessage copy = first;
    QueryMessage resent = first;
    resent.serial = 99;
    context.ProcessQueryMessage( first, sensors );
    context.ProcessQueryMessage( copy, sensors );
    EXPECT_EQ( 1u, output.sent.size() );
    context.ProcessQueryMessage( resent, sensors );
    EXPECT_EQ( 2u, output.sent.size() );
}

TEST_F( NodeProcessingContextTest, NoForwardPeer ) {
    output.ringSize = 1;
    Spec s;
    s.ttl = 90;
    s.tested = 1;
    QueryMessage carrying = Question( s );
    context.ProcessQueryMessage( carrying, sensors );
    ASSERT_EQ( 1u, output.reports.size() );
    EXPECT_EQ( 2u, output.reports[0].tested );
    EXPECT_TRUE( carrying.Empty() );

    // With the lock flag this agent adds nothing, so the question is empty.
    knowledge.questionLockFlag = true;
    s.questionID = 2;
    s.tested = 0;
    QueryMessage empty = Question( s );
    context.ProcessQueryMessage( empty, sensors );
    EXPECT_EQ( 1u, output.reports.size() );
    EXPECT_TRUE( log.Contains( "Dropping Empty Message because it would reflect" ) );
}

TEST_F( NodeProcessingContextTest, FailedReportTravelsBack ) {
    output.dropForward = true;
    output.failReports = true;
    Spec s;
    s.ttl = 5;
    s.tested = 1;
    QueryMessage q = Question( s );
    context.ProcessQueryMessage( q, sensors );
    ASSERT_EQ( 1u, output.sent.size() );
    EXPECT_TRUE( output.sent[0].toBackPeer );
    EXPECT_EQ( 10u, output.sent[0].question.ttl );
    EXPECT_EQ( 2u, output.sent[0].question.tested );
    EXPECT_NE( 0u, output.sent[0].question.reportID );
}

TEST_F( NodeProcessingContextTest, CarriedReportsAreReportedFirst ) {
    // A failed report at a report hop keeps the results and their report ID.
    output.failReports = true;
    Spec s;
    s.ttl = 91;
    s.tested = 1;
    QueryMessage q = Question( s );
    context.ProcessQueryMessage( q, sensors );
    ASSERT_EQ( 1u, output.sent.size() );
    QueryMessage carried = output.sent[0].question;
    EXPECT_NE( 0u, carried.reportID );
    EXPECT_EQ( 2u, carried.tested );

    // The next agent reports them before anything else and goes on with an emptied question.
    output.failReports = false;
    output.sent.clear();
    carried.ttl = 12;
    context.ProcessQueryMessage( carried, sensors );
    ASSERT_EQ( 1u, output.reports.size() );
    EXPECT_EQ( 2u, output.reports[0].tested );
    ASSERT_EQ( 1u, output.sent.size() );
    EXPECT_EQ( 0u, output.sent[0].question.reportID );

    // Raised only to carry the report: dropped after it.
    output.sent.clear();
    output.reports.clear();
    QueryMessage raised = Question( s );
    raised.reportID = 5;
    raised.tested = 3;
    raised.ttl = 11;
    context.ProcessQueryMessage( raised, sensors );
    EXPECT_EQ( 1u, output.reports.size() );
    EXPECT_TRUE( output.sent.empty() );
}

TEST_F( NodeProcessingContextTest, ExpiredQuestions ) {
    Spec s;
    s.expiration = kNow;
    s.tested = 1;
    QueryMessage carrying = Question( s );
    context.ProcessQueryMessage( carrying, sensors );
    EXPECT_EQ( 1u, output.reports.size() );
    EXPECT_EQ( 1u, output.reports[0].tested );
    EXPECT_TRUE( output.sent.empty() );

    s.questionID = 2;
    s.tested = 0;
    QueryMessage empty = Question( s );
    context.ProcessQueryMessage( empty, sensors );
    EXPECT_EQ( 1u, output.reports.size() );
    EXPECT_TRUE( output.sent.empty() );
}

TEST_F( NodeProcessingContextTest, LockFlagKeepsTheQuestionTravelling ) {
    knowledge.questionLockFlag = true;
    Spec s;
    s.ttl = 91;
    s.tested = 1;
    QueryMessage locked = Question( s );
    context.ProcessQueryMessage( locked, sensors );
    ASSERT_EQ( 1u, output.reports.size() );
    EXPECT_EQ( 1u, output.reports[0].tested );

    s.questionID = 2;
    s.skipLock = true;
    QueryMessage skipping = Question( s );
    context.ProcessQueryMessage( skipping, sensors );
    ASSERT_EQ( 2u, output.reports.size() );
    EXPECT_EQ( 2u, output.reports[1].tested );
}

TEST_F( NodeProcessingContextTest, ExtensionQuestions ) {
    auto extension = [&]( std::uint32_t messageID, bool sign ) {
        QueryMessage q = Question( Spec() );
        QueryMessage314::Request request;
        request.mutable_sensor_stats()->set_message_id( messageID );
        q.SetExtensionRequest( request );
        return sign ? Signed( q ) : q;
    };
    QueryMessage plain = extension( 5, false );
    context.ProcessQueryMessage( plain, sensors );
    EXPECT_TRUE( log.Contains( "Received extension message with invalid signature. Ignoring." ) );
    EXPECT_FALSE( context.HasStatsIDBeenSeen( 5 ) );
    EXPECT_FALSE( plain.HasExtensionResponse() );
    EXPECT_EQ( 1u, output.sent.size() );

    QueryMessage signed_ = extension( 5, true );
    signed_.serial = 2;
    context.ProcessQueryMessage( signed_, sensors );
    EXPECT_TRUE( context.HasStatsIDBeenSeen( 5 ) );
    ASSERT_EQ( 2u, output.sent.size() );
    QueryMessage314::Response response;
    ASSERT_TRUE( output.sent[1].question.HasExtensionResponse() );
    output.sent[1].question.GetExtensionResponse( response );
    EXPECT_EQ( 1, response.sensor_stats().stats_size() );

    // Already merged: passes on unchanged.
    QueryMessage again = output.sent[1].question;
    again.serial = 3;
    context.ProcessQueryMessage( again, sensors );
    ASSERT_EQ( 3u, output.sent.size() );
    output.sent[2].question.GetExtensionResponse( response );
    EXPECT_EQ( 1, response.sensor_stats().stats_size() );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 5 } ), sensors.mergedRequests );
}

TEST_F( NodeProcessingContextTest, ExceptionsDropTheQuestion ) {
    // A signed extension question whose request does not decode.
    QueryMessage::FilterOperation const garbage( 0, 0, "!!!", 0, AbsoluteTime( 0 ),
                                                 AbsoluteTime( 0 ), TimeDifference( 0 ) );
    QueryMessage q( 50, 100, QueryMessage::ExtensionQuestionID, 0, 0, At( kNow + 60 ), {},
                    QueryMessage::FilterGroup( { garbage }, {}, false, false, false ), false, 10, 0,
                    10, 0, 0, 0, 0, 64000, TimeDifference( 10 ), TimeDifference( 10 ),
                    TimeDifference( 5 ), {}, {}, {}, {}, false, false );
    q.AddQuestionSignature( Key().Signer() );
    context.ProcessQueryMessage( q, sensors );
    EXPECT_TRUE( output.sent.empty() );
    EXPECT_TRUE( log.Contains( "Exception thrown processing QueryMessage. Message DROPPED. " ) );
}

// ---- Local answers ----

QueryMessage::FilterGroup Is( std::string const& text, double maxAge = 60 ) {
    return MakeGroup( { MakeOp(
        kSensor, 0, text, QueryMessage::FilterOperation::String | FilterFlags::Equal, maxAge ) } );
}

TEST_F( NodeProcessingContextTest, ManagementAndQuestionFilterCounts ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );

    struct {
        QueryMessage::FilterGroup management;
        QueryMessage::FilterGroup filter;
        std::uint32_t mrTested, mrPassed, tested, passed;
    } const cases[] = {
        { Is( "b" ), Is( "a" ), 1, 0, 0, 0 },
        { Is( "a" ), Is( "b" ), 1, 1, 1, 0 },
        { Is( "a" ), Is( "a" ), 1, 1, 1, 1 },
    };

    for ( std::size_t i = 0; i < std::size( cases ); ++i ) {
        SCOPED_TRACE( i );
        Spec s;
        s.questionID = std::uint32_t( 10 + i );
        s.management = cases[i].management;
        s.filter = cases[i].filter;
        QueryMessage answer = Question( s );
        bool overflow = false;
        ASSERT_TRUE( context.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false ) );
        EXPECT_EQ( cases[i].mrTested, answer.mrTested );
        EXPECT_EQ( cases[i].mrPassed, answer.mrPassed );
        EXPECT_EQ( cases[i].tested, answer.tested );
        EXPECT_EQ( cases[i].passed, answer.passed );
    }
}

TEST_F( NodeProcessingContextTest, NoNodesAnswersEmpty ) {
    NodeCollection none;
    NodeProcessingContext bare( output, none, knowledge, values, random, strings.reporter );
    Spec s;
    s.whats = { kSensor };
    s.maxAges = { 60 };
    QueryMessage answer = Question( s );
    bool overflow = false;
    EXPECT_TRUE( bare.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false ) );
    EXPECT_TRUE( answer.Empty() );
}

TEST_F( NodeProcessingContextTest, RowsWithRepeatedValuesAndFlags ) {
    Observe( TheNode(), kSensor, kNow, { { "v", 3 } } );
    std::uint32_t const v = HashedString::Hash( "v" );
    Spec s;
    s.whats = { kSensor };
    s.maxAges = { 60 };
    QueryMessage answer = Question( s );
    bool overflow = false;
    ASSERT_TRUE( context.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false ) );
    ASSERT_EQ( 1u, answer.SelectResults().size() );
    QueryMessage::SelectResult const& row = answer.SelectResults()[0];
    EXPECT_EQ( ( std::vector<std::vector<std::uint32_t>>{ { v, v, v } } ), row.pluralResults );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0x80 } ), row.pluralFlags );
    EXPECT_EQ( kComputerID, row.computerID );
    EXPECT_EQ( At( kNow ), row.answerTime );

    // Nine singular columns.
    Node& node = TheNode();
    for ( std::uint32_t i = 1; i <= 8; ++i ) {
        sensors.names[kSensor + i] = "more";
        Observe( node, kSensor + i, kNow, { { "x", 1 } } );
    }
    Observe( node, kSensor, kNow + 1, { { "v", 1 } } );
    clock.SleepFor( TimeDifference( 1 ) );
    s.questionID = 2;
    s.whats.clear();
    s.maxAges.clear();
    for ( std::uint32_t i = 0; i <= 8; ++i ) {
        s.whats.push_back( kSensor + i );
        s.maxAges.push_back( 60 );
    }
    QueryMessage nine = Question( s );
    ASSERT_TRUE( context.GetLocalAnswers( nine, overflow, sensors, At( kNow + 1 ), false ) );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0, 0 } ), nine.SelectResults()[0].pluralFlags );
    EXPECT_EQ( 9u, nine.SelectResults()[0].singularResults.size() );
}

// A multiplicity is a sensor's word: the list it expands to stays within what a question holds.
TEST_F( NodeProcessingContextTest, HugeMultiplicityIsBounded ) {
    Observe( TheNode(), kSensor, kNow, { { "v", 1e12 } } );
    Spec s;
    s.whats = { kSensor };
    s.maxAges = { 60 };
    QueryMessage answer = Question( s );
    answer = QueryMessage( answer );
    bool overflow = false;
    ASSERT_TRUE( context.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false ) );
    ASSERT_EQ( 1u, answer.SelectResults().size() );
    EXPECT_LE( answer.SelectResults()[0].pluralResults[0].size(),
               QueryMessage::MaxPluralResultSize );
}

TEST_F( NodeProcessingContextTest, CountingAnswerForAction ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 2 }, { "b", 1 } } );
    Spec s;
    s.whats = { 0 };
    s.maxAges = { 60 };
    QueryMessage action = Question( s );
    bool overflow = false;
    ASSERT_TRUE( context.GetLocalAnswers( action, overflow, sensors, At( kNow ), true ) );
    EXPECT_EQ( 1u, action.passed );
    EXPECT_TRUE( action.SelectResults().empty() );

    s.whats = { 0, kSensor };
    s.maxAges = { 60, 60 };
    s.maxUniqueValues = 1;
    QueryMessage counting = Question( s );
    ASSERT_TRUE( context.GetLocalAnswers( counting, overflow, sensors, At( kNow ), false ) );
    EXPECT_TRUE( overflow );
    ASSERT_EQ( 2u, counting.SelectResults().size() );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 1, QueryMessage::TooManyResultsHash } ),
               counting.SelectResults()[0].singularResults );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ 2, HashedString::Hash( "a" ) } ),
               counting.SelectResults()[1].singularResults );
}

TEST_F( NodeProcessingContextTest, NearlyStaleSensorsAreScheduled ) {
    knowledge.randomSensorDelay = 30;

    struct {
        double maxAge;
        double observedAgo;
        std::uint32_t nearlyStaleAge;
        bool stale;
    } const cases[] = {
        { 100, 60, 50, false },
        { 300, 250, 240, false },
        { 100, 101, 50, true },
    };

    std::uint32_t id = 0;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.maxAge );
        std::uint32_t const sensor = 0x5000 + ++id;
        sensors.names[sensor] = "sensor";
        Observe( TheNode(), sensor, kNow - c.observedAgo, { { "a", 1 } } );
        sensors.scheduled.clear();
        Spec s;
        s.questionID = id;
        s.whats = { sensor };
        s.maxAges = { c.maxAge };
        s.suppressStale = 0;
        QueryMessage answer = Question( s );
        bool overflow = false;
        EXPECT_TRUE( context.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false ) );
        EXPECT_TRUE( log.Contains( "Nearly-stale select " + std::to_string( sensor ) +
                                   " with EvalAge=" + std::to_string( c.nearlyStaleAge ) +
                                   " seconds" ) );
        ASSERT_EQ( 1u, sensors.scheduled.size() );
        EXPECT_EQ( 30u, sensors.scheduled[0].second );
        std::uint32_t const value =
            c.stale ? QueryMessage::StaleSensorHash : HashedString::Hash( "a" );
        EXPECT_EQ( ( std::vector<std::uint32_t>{ value } ),
                   answer.SelectResults().at( 0 ).singularResults );
    }
}

TEST_F( NodeProcessingContextTest, OnDemandBackOff ) {
    TimeDifference const age( 50 );
    EXPECT_TRUE( context.IsTimeToTrySensor( kSensor, At( kNow ), age ) );
    EXPECT_EQ( 120u, context.SensorRetryIntervals().at( kSensor ) );
    // The caller records the request.
    Observe( TheNode(), kSensor, kNow - 1000, {} );
    Spec s;
    s.whats = { kSensor };
    s.maxAges = { 100 };
    s.suppressStale = 0;
    QueryMessage answer = Question( s );
    bool overflow = false;
    context.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false );
    ASSERT_EQ( 1u, sensors.scheduled.size() );
    EXPECT_EQ( At( kNow ), context.SensorRequestTimes().at( kSensor ) );
    // The retry waits between 120 and 359 seconds, then the interval doubles.
    EXPECT_FALSE( context.IsTimeToTrySensor( kSensor, At( kNow + 120 ), age ) );
    EXPECT_TRUE( context.IsTimeToTrySensor( kSensor, At( kNow + 360 ), age ) );
    EXPECT_EQ( 480u, context.SensorRetryIntervals().at( kSensor ) );

    EXPECT_FALSE( context.IsTimeToTrySensor( kSensor, At( kNow ), TimeDifference( 0.5 ) ) );
    EXPECT_TRUE( log.Contains( "TimeToTry: maxAge undefined, never try. what=4660" ) );

    // An evaluation since the request ends the back-off.
    sensors.evaluated[kSensor] = At( kNow + 400 );
    QueryMessage later = Question( s );
    context.GetLocalAnswers( later, overflow, sensors, At( kNow + 401 ), false );
    EXPECT_EQ( 0u, context.SensorRetryIntervals().count( kSensor ) );
}

TEST_F( NodeProcessingContextTest, StaleFilterWithholdsUntilSuppressionEnds ) {
    Observe( TheNode(), kSensor, kNow - 500, { { "a", 1 } } );
    Spec s;
    s.filter = Is( "a", 100 );
    s.suppressStale = 60;
    QueryMessage signed_ = Signed( Question( s ) );
    QueryMessage answer = signed_;
    bool overflow = false;
    // The filter's sensor is stale: withheld, and the empty answer kept as the last one.
    EXPECT_FALSE( context.GetLocalAnswers( answer, overflow, sensors, At( kNow ), false ) );
    ASSERT_NE( nullptr, nodes.GetLastAnswer( 1 ) );
    EXPECT_TRUE( nodes.GetLastAnswer( 1 )->Empty() );
    EXPECT_TRUE( log.Contains( "Stale filter 4660 with MaxAge=100 seconds" ) );

    sensors.synced = false;
    QueryMessage unsynced = signed_;
    EXPECT_FALSE( context.GetLocalAnswers( unsynced, overflow, sensors, At( kNow ), false ) );
    EXPECT_TRUE( log.Contains( "Sensors Not Synced, behave as if everything is stale." ) );

    // A stale select is answered with the stale marker once the suppression time has passed.
    sensors.synced = true;
    s.questionID = 2;
    s.filter = {};
    s.whats = { kSensor };
    s.maxAges = { 100 };
    QueryMessage select = Question( s );
    QueryMessage first = select;
    EXPECT_FALSE( context.GetLocalAnswers( first, overflow, sensors, At( kNow ), false ) );
    QueryMessage second = select;
    EXPECT_TRUE( context.GetLocalAnswers( second, overflow, sensors, At( kNow + 61 ), false ) );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ QueryMessage::StaleSensorHash } ),
               second.SelectResults().at( 0 ).singularResults );
}

class RecordingVerifier : public AuthenticationVerifier {
public:
    void Verify( Range<std::uint8_t const*> token, Range<std::uint8_t const*> ) override {
        tokens.emplace_back( token.begin(), token.end() );
    }

    std::vector<std::vector<std::uint8_t>> tokens;
};

TEST_F( NodeProcessingContextTest, SignatureTexts ) {
    QueryMessage const q = Question( Spec() );
    RecordingVerifier verifier;

    struct {
        std::string text;
        bool verified;
        std::size_t bytes;
    } const cases[] = {
        { "<sig>0a</sig>", true, 1 },
        { "<sig>" + std::string( 2048, 'F' ) + "</sig>", true, 1024 },
        // The odd last digit is ignored.
        { "<sig>" + std::string( 2049, 'F' ) + "</sig>", true, 1024 },
        { "<sig>" + std::string( 2050, 'F' ) + "</sig>", false, 0 },
        { "<sig></sig>", false, 0 },
        { "<sig>00</sag>", false, 0 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.text.size() );
        verifier.tokens.clear();
        EXPECT_EQ( c.verified, VerifySignature( q, c.text, verifier ) );
        ASSERT_EQ( c.verified ? 1u : 0u, verifier.tokens.size() );
        if ( c.verified ) {
            EXPECT_EQ( c.bytes, verifier.tokens[0].size() );
        }
    }
    verifier.tokens.clear();
    VerifySignature( q, "<sig>0a</sig>", verifier );
    EXPECT_EQ( ( std::vector<std::uint8_t>{ 0x00 } ), verifier.tokens[0] );
}

TEST_F( NodeProcessingContextTest, SignaturesRequired ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );
    knowledge.allQuestionsRequireSignature = true;
    Spec s;
    s.filter = Is( "a" );
    QueryMessage plain = Question( s );
    bool overflow = false;
    EXPECT_TRUE( context.GetLocalAnswers( plain, overflow, sensors, At( kNow ), false ) );
    EXPECT_TRUE( plain.Empty() );
    EXPECT_TRUE(
        log.Contains( "Signature required for all questions, and not found, or not valid." ) );

    QueryMessage signed_ = Signed( Question( s ) );
    EXPECT_TRUE( context.GetLocalAnswers( signed_, overflow, sensors, At( kNow ), false ) );
    EXPECT_EQ( 1u, signed_.passed );
    EXPECT_TRUE( context.AnswerVerified() );

    // A flag flipped after signing breaks the signature.
    QueryMessage tampered = Signed( Question( s ) );
    QueryMessage::FilterGroup management = tampered.GetManagementRightsGroup();
    EXPECT_TRUE( CheckForSignature( tampered, sensors, Key().Verifier() ) );
    tampered =
        QueryMessage( tampered.ttl, 100, 1, 0, 0, tampered.Expiration(), Is( "b" ), management,
                      false, 10, 0, 10, 0, 0, 0, 0, 64000, TimeDifference( 10 ),
                      TimeDifference( 10 ), TimeDifference( 5 ), {}, {}, {}, {}, false, false );
    EXPECT_FALSE( CheckForSignature( tampered, sensors, Key().Verifier() ) );
    EXPECT_TRUE( log.Contains( "Invalid signature: <sig>" ) );

    // Parametrised questions only.
    knowledge.allQuestionsRequireSignature = false;
    knowledge.parameterQuestionsRequireSignature = true;
    Spec p;
    p.management = MakeGroup( { MakeOp( 0x999, 0, "<sensor>x</sensor>", 0, 3.2e9 ) } );
    QueryMessage parametrised = Question( p );
    EXPECT_TRUE( context.GetLocalAnswers( parametrised, overflow, sensors, At( kNow ), false ) );
    EXPECT_TRUE( parametrised.Empty() );
    EXPECT_TRUE( log.Contains(
        "Signature required for parametrized questions, and not found, or not valid." ) );
    QueryMessage signedParametrised = Signed( Question( p ) );
    EXPECT_TRUE(
        context.GetLocalAnswers( signedParametrised, overflow, sensors, At( kNow ), false ) );
    EXPECT_EQ( ( std::vector<std::string>{ "<sensor>x</sensor>" } ), sensors.parameterTexts );
    // The temporary sensor lasts as long as the question that made it.
    EXPECT_EQ( ( std::vector<double>{ signedParametrised.Expiration().Seconds() } ),
               sensors.parameterExpirations );
}

TEST_F( NodeProcessingContextTest, UnsignedQuestionsLeaveNoTraceWhereSignaturesAreRequired ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );
    knowledge.allQuestionsRequireSignature = true;
    Spec s;
    s.filter = Is( "a" );
    s.questionID = 5;
    QueryMessage first = Signed( Question( s ) );
    context.ProcessQueryMessage( first, sensors );
    EXPECT_EQ( 5u, context.GetHighestQuestionIDSeen() );

    // A peer's unsigned copies of the next question and of one far ahead.
    for ( std::uint32_t const id : { 6u, 4000000000u } ) {
        SCOPED_TRACE( id );
        s.questionID = id;
        QueryMessage plain = Question( s );
        context.ProcessQueryMessage( plain, sensors );
        EXPECT_FALSE( context.HasQuestionIDBeenSeen( id ) );
    }
    EXPECT_EQ( 5u, context.GetHighestQuestionIDSeen() );

    // The server's copy of the next question, with the same resend ID and hop count, is still
    // answered and recorded.
    output.sent.clear();
    s.questionID = 6;
    QueryMessage genuine = Signed( Question( s ) );
    context.ProcessQueryMessage( genuine, sensors );
    ASSERT_EQ( 1u, output.sent.size() );
    EXPECT_EQ( 1u, output.sent[0].question.passed );
    EXPECT_EQ( 6u, context.GetHighestQuestionIDSeen() );
}

// ---- Merging and differences ----

TEST_F( NodeProcessingContextTest, DifferencesAreSentWhenTheAnswerChanges ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );
    Spec s;
    s.whats = { 0, kSensor };
    s.maxAges = { 60, 60 };
    s.minReport = 60;
    s.checkDiffs = 100;
    QueryMessage q = Signed( Question( s ) );
    context.ProcessQueryMessage( q, sensors );
    ASSERT_EQ( 1u, output.sent.size() );
    ASSERT_NE( nullptr, nodes.GetLastAnswer( 1 ) );

    // 30 seconds after the contribution: too soon, and the check time stays unset.
    Observe( TheNode(), kSensor, kNow + 30, { { "b", 1 } } );
    clock.SleepFor( TimeDifference( 30 ) );
    context.SendQuestionsWithDiffs( sensors );
    EXPECT_EQ( 1u, output.sent.size() );
    EXPECT_FALSE( nodes.GetDiffCheckTime( 1 ).has_value() );
    EXPECT_TRUE( log.Contains( "Don't Check Diffs for QID 1: min report interval" ) );

    Observe( TheNode(), kSensor, kNow + 61, { { "b", 1 } } );
    clock.SleepFor( TimeDifference( 31 ) );
    context.SendQuestionsWithDiffs( sensors );
    ASSERT_EQ( 2u, output.sent.size() );
    QueryMessage const& diff = output.sent[1].question;
    EXPECT_EQ( diff.InitialTTL(), diff.ttl );
    EXPECT_NE( 0u, diff.serial );
    EXPECT_EQ( 0u, diff.tested );
    // Value a withdrawn, value b added.
    std::vector<QueryMessage::SelectResult> const& rows = diff.SelectResults();
    ASSERT_EQ( 2u, rows.size() );
    std::uint32_t const a = HashedString::Hash( "a" );
    std::uint32_t const b = HashedString::Hash( "b" );
    EXPECT_EQ( ( ValueCountPairs{ { a, -1 }, { b, 1 } } ), Pairs( rows ) );
    EXPECT_EQ( At( kNow + 61 ), *nodes.GetDiffCheckTime( 1 ) );

    // Unchanged since: nothing more.
    clock.SleepFor( TimeDifference( 500 ) );
    Observe( TheNode(), kSensor, kNow + 561, { { "b", 1 } } );
    context.SendQuestionsWithDiffs( sensors );
    EXPECT_EQ( 2u, output.sent.size() );
}

TEST_F( NodeProcessingContextTest, DailyQuestionsAreNeverChecked ) {
    Spec s;
    s.minReport = 86400;
    s.checkDiffs = 86400;
    QueryMessage q = Signed( Question( s ) );
    context.ProcessQueryMessage( q, sensors );
    ASSERT_NE( nullptr, nodes.GetLastAnswer( 1 ) );
    clock.SleepFor( TimeDifference( 100000 ) );
    context.SendQuestionsWithDiffs( sensors );
    EXPECT_FALSE( log.Contains( "Check Diffs for QID 1" ) );
}

TEST_F( NodeProcessingContextTest, EqualAnswersReplaceTheStoredOne ) {
    Spec s;
    s.whats = { kSensor };
    s.maxAges = { 60 };
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );
    QueryMessage q = Signed( Question( s ) );
    QueryMessage first = q;
    bool overflow = false;
    ASSERT_TRUE( context.GetLocalAnswers( first, overflow, sensors, At( kNow ), false ) );
    QueryMessage travelling = q;
    UpdateCurrentMessage( context, travelling, first, At( kNow ), overflow );
    EXPECT_EQ( 1u, travelling.SelectResults().size() );

    clock.SleepFor( TimeDifference( 10 ) );
    Observe( TheNode(), kSensor, kNow + 10, { { "a", 1 } } );
    QueryMessage second = q;
    ASSERT_TRUE( context.GetLocalAnswers( second, overflow, sensors, At( kNow + 10 ), false ) );
    QueryMessage again = q;
    UpdateCurrentMessage( context, again, second, At( kNow + 10 ), overflow );
    // Nothing added: this agent's contribution is already in.
    EXPECT_TRUE( again.SelectResults().empty() );
    EXPECT_EQ( At( kNow + 10 ), nodes.GetLastAnswer( 1 )->SelectResults()[0].answerTime );
}

// ---- Actions ----

class RecordingActions : public ActionVerificationInterface {
public:
    PollingSensorGroupInterface* GetPollingSensorGroup() override { return sensors; }

    void WriteActionLog( std::uint32_t, std::string const& text, AbsoluteTime ) override {
        lines.push_back( text );
    }

    void SetActionStatus( std::uint32_t, std::string const& status, AbsoluteTime ) override {
        statuses.push_back( status );
    }

    bool VerificationExpired( std::uint32_t, AbsoluteTime ) override { return expired; }

    PollingSensorGroupInterface* sensors = nullptr;
    bool expired = false;
    std::vector<std::string> lines;
    std::vector<std::string> statuses;
};

TEST_F( NodeProcessingContextTest, ActionVerification ) {
    Observe( TheNode(), kSensor, kNow, { { "a", 1 } } );
    RecordingActions actions;
    actions.sensors = &sensors;

    struct {
        char const* expected;
        bool expired;
        char const* status;
    } const cases[] = {
        { "a", false, "Succeeded." },
        { "b", true, "NotSucceeded." },
        { "b", false, "PendingVerification." },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.status );
        actions.expired = c.expired;
        QueryMessage::FilterGroup group = Is( c.expected );
        // Computed at once rather than scheduled; never observed here, so negated to pass.
        group.groups.push_back( MakeGroup(
            { MakeOp( BuiltInSensor::ComputerName, 0, "", QueryMessage::FilterOperation::Hash ) },
            {}, true, true ) );
        EXPECT_TRUE( context.VerifyAction( Event(), { 9, group }, actions ).items.empty() );
        EXPECT_EQ( c.status, actions.statuses.back() );
    }
    EXPECT_EQ( "Action Verification Expired, Action Failed.", actions.lines[1] );
    EXPECT_EQ(
        ( std::vector<std::uint32_t>{ BuiltInSensor::ComputerName, BuiltInSensor::ComputerName,
                                      BuiltInSensor::ComputerName } ),
        sensors.builtIns );
    EXPECT_EQ( 3u, sensors.scheduled.size() );

    NodeCollection none;
    NodeProcessingContext bare( output, none, knowledge, values, random, strings.reporter );
    bare.VerifyAction( Event(), { 9, Is( "a" ) }, actions );
    EXPECT_EQ( 3u, actions.statuses.size() );
}

// ---- Observation reports and control messages ----

TEST_F( NodeProcessingContextTest, ObservationReportsAreFiled ) {
    struct {
        double nodeCount;
        std::uint32_t limit;
        std::uint32_t expected;
    } const cases[] = { { 3, 10, 10 }, { 3, 50, 13 }, { 100, 5, 5 } };

    std::uint32_t sensor = 0x7000;
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.limit );
        knowledge.globalNodeCount = c.nodeCount;
        strings.reporter.limit = c.limit;
        ++sensor;
        std::vector<ObservationReport> reports( 1 );
        reports[0].nodeAddress = kAddress;
        reports[0].sensor = HashedString( sensor, "sensor " + std::to_string( sensor ) );
        reports[0].longevity.age = { TimeDifference( 1e6 ), TimeDifference( 2e6 ) };
        reports[0].longevity.valueCount = { 10, 10 };
        reports[0].observations.push_back(
            Observation{ { At( kNow ), At( kNow ) }, { At( kNow - 1 ), At( kNow + 1 ) }, {} } );
        output.strings.clear();
        context.ProcessObservationReports( Event(), reports );
        // The sensor's name travels with that many hops, this one counted.
        ASSERT_EQ( 1u, output.strings.size() );
        EXPECT_EQ( c.expected - 1, output.strings[0].ttl );
        EXPECT_TRUE( reports[0].observations.empty() );
        EXPECT_NE( nullptr, FindHistory( TheNode().histories, sensor ) );
    }

    std::vector<ObservationReport> flushed( 1 );
    flushed[0].nodeAddress = 99;
    output.strings.clear();
    context.ProcessObservationReports( Event( true ), flushed );
    EXPECT_TRUE( output.strings.empty() );

    EXPECT_THROW( context.ProcessObservationReports( Event(), flushed ), NoSuchNode );
}

TEST_F( NodeProcessingContextTest, ControlMessages ) {
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned> threshold;
    threshold.first.value = 1;
    threshold.second.controls.leastReportablePrevalenceSample = 7;
    EXPECT_TRUE( ApplyControlMessage( context, threshold ) );
    EXPECT_EQ( 0u, threshold.first.value );
    EXPECT_EQ( 7u, values.GetVolumeControls().leastReportablePrevalenceSample );
    threshold.second.controls.leastReportablePrevalenceSample = 8;
    EXPECT_FALSE( ApplyControlMessage( context, threshold ) );
    EXPECT_EQ( 7u, values.GetVolumeControls().leastReportablePrevalenceSample );

    std::pair<EventValueMessageClear, EventValueMessageSigned> value;
    value.first.clearNumber = 100;
    value.second.event = EventID{ 0, 5 };
    value.second.value = 2.5;
    EXPECT_FALSE( ApplyControlMessage( context, value ) );
    EXPECT_EQ( 100u, value.first.clearNumber );
    value.second.event = EventID{ 4, 5 };
    EXPECT_TRUE( ApplyControlMessage( context, value ) );
    EXPECT_EQ( 99u, value.first.clearNumber );
    EXPECT_EQ( 2.5, values.EventValue( EventID{ 4, 5 } ) );

    StringRetryMessage retry;
    retry.ttl = 3;
    // Nothing asked that this agent could not answer: it goes no further.
    EXPECT_FALSE( ApplyControlMessage( context, retry ) );
    EXPECT_EQ( 2u, retry.ttl );
    retry.ttl = 0;
    EXPECT_FALSE( ApplyControlMessage( context, retry ) );
    EXPECT_EQ( 0u, retry.ttl );

    NodeCollection none;
    NodeProcessingContext bare( output, none, knowledge, values, random, strings.reporter );
    retry.ttl = 3;
    retry.first.push_back( { EventID{ 1, 2 }, 0 } );
    EXPECT_TRUE( ApplyControlMessage( bare, retry ) );
    EXPECT_EQ( 2u, retry.ttl );
    EXPECT_EQ( 1u, retry.first.size() );

    std::uint32_t const hash = HashedString::Hash( "text" );
    EXPECT_FALSE( ApplyControlMessage(
        context, StringHashMessage( hash, "text", hash, 99, 4, false, false ) ) );
    EXPECT_TRUE( log.Contains( "Recv StringHash: " ) );
}

}  // namespace
