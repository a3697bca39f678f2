// Tests of question processing over the agent's polling sensor group: built-in sensors answered
// after their reports are filed, unknown sensors stale.

#include "Client/Sensors/QuestionSensorGroup.h"

#include <gtest/gtest.h>

#include "Client/Questions/GlobalKnowledge.h"
#include "Client/Questions/NodeCollection.h"
#include "Client/Questions/NodeProcessingContext.h"
#include "Client/Questions/ValueSystem.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Tests/QuestionFakes.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Foundation/HostName.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/SimulatedClock.h"
#include "TestSupport/CapturedLog.h"

using namespace SensorTest;

namespace {

class NoEvaluation : public SensorEvaluationInterface {
public:
    using SensorEvaluationInterface::SensorEvaluationInterface;

    SensorEvaluationResult DoEvaluateSensor( SensorEvaluationData const&,
                                             unsigned,
                                             SensorEvaluationMode ) override {
        return SensorEvaluationResult::Ok( { "v" }, {} );
    }
};

class NoActions : public ActionStatusSource {
public:
    bool GetStatusesChangedFlag() const override { return false; }

    void ClearStatusesChangedFlag() override {}

    std::map<std::uint32_t, Status> GetCopyOfAllActionStatuses() const override { return {}; }
};

class AcceptingVerifier : public AuthenticationVerifier {
public:
    void Verify( Range<std::uint8_t const*>, Range<std::uint8_t const*> ) override {}
};

class QuestionSensorGroupTest : public SensorFolderTest {
protected:
    QuestionSensorGroupTest() {
        knowledge.allQuestionsRequireSignature = false;
        nodes.AddNode( 5, Node( 5 ) );
        group.SetSyncCompletedFlag( true );
    }

    // Files what the group pushed onto the main schedule.
    void RunMain() {
        PushQuit( mainSchedule );
        mainSchedule.RunToCompletion();
    }

    QueryMessage Select( std::uint32_t what ) {
        return QueryMessage( 50, 100, 1, 0, 0, AbsoluteTime( 200000 ), {}, {}, false, 10, 0, 10, 0,
                             0, 0, 0, 64000, TimeDifference( 0 ), TimeDifference( 10 ),
                             TimeDifference( 5 ), {}, { what }, {}, { TimeDifference( 600 ) },
                             false, false );
    }

    CapturedLog log;
    Posix::ThreadModel threadModel;
    SimulatedClock clock{ AbsoluteTime( 100000 ), MonotonicTime( 100 ) };
    MainWorkSchedule mainSchedule{ clock, threadModel };
    AcceptingVerifier verifier;
    GlobalKnowledge knowledge{ clock, verifier };
    NodeCollection nodes;
    ValueSystem values;
    Pseudorandomizer random;
    RecordingOutput output;
    TemporaryStringReporter strings{ clock };
    NodeProcessingContext context{ output, nodes, knowledge, values, random, strings.reporter };
    ObservationReportProcessor processor = [this]( WorkEvent const& event,
                                                   std::vector<ObservationReport>& batch ) {
        context.ProcessObservationReports( event, batch );
    };
    SensorDatabase database{ ":memory:" };
    NoEvaluation evaluator{ threadModel, clock, database, 5, false };
    NoActions actions;
    PollingSensorGroup group{ threadModel, clock,   Folder(), 7,    mainSchedule, processor,
                              evaluator,   actions, 604800,   3600, 10000,        30 };
    QuestionSensorGroup sensors{ group };
};

}  // namespace

TEST_F( QuestionSensorGroupTest, BuiltInSensorIsAnsweredOnceFiled ) {
    ASSERT_TRUE( sensors.IsBuiltInSensor( BuiltInSensor::ComputerName ) );
    std::string const name = GetFQDN();
    if ( name == "null" ) {
        GTEST_SKIP() << "no host name";
    }
    QueryMessage first = Select( BuiltInSensor::ComputerName );
    bool overflow = false;
    ASSERT_TRUE( context.GetLocalAnswers( first, overflow, sensors, clock.Now(), false ) );
    RunMain();
    ASSERT_NE( nullptr,
               FindHistory( nodes.GetDefaultNode().histories, BuiltInSensor::ComputerName ) );

    QueryMessage second = Select( BuiltInSensor::ComputerName );
    ASSERT_TRUE( context.GetLocalAnswers( second, overflow, sensors, clock.Now(), false ) );
    ASSERT_EQ( 1u, second.SelectResults().size() );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ HashedString::Hash( name ) } ),
               second.SelectResults()[0].singularResults );
}

TEST_F( QuestionSensorGroupTest, UnknownSensorIsStale ) {
    QueryMessage answer = Select( 0x4242 );
    bool overflow = false;
    ASSERT_TRUE( context.GetLocalAnswers( answer, overflow, sensors, clock.Now(), false ) );
    EXPECT_EQ( ( std::vector<std::uint32_t>{ QueryMessage::StaleSensorHash } ),
               answer.SelectResults().at( 0 ).singularResults );
    EXPECT_TRUE( log.Contains( "Sensor undefined, Stale select 16962" ) );
}
