// KorvelSensorObjectTest.cpp - the sensor object over a real evaluation interface running shell
// sensors: nested evaluation with its depth and hash checks, statistics, settings and the
// detachable handle.

#include "Client/Sensors/KorvelSensorObject.h"

#include <gtest/gtest.h>

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Config/MockAppConfig.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

using namespace SensorTest;

namespace {

class KorvelSensorObjectTest : public SensorFolderTest {
protected:
    KorvelSensorObjectTest() {
        evaluator.SetSyncCompletedFlag( true );
        evaluator.AddSensor( Sensor( "Echo", "echo 'got ||a||'; echo second", 0, 7 ) );
    }

    KorvelSensorObjectImpl Object( unsigned callDepth = 0 ) {
        return KorvelSensorObjectImpl( evaluator, settings, callDepth,
                                       evaluator.GetSuperHashNoTemp() );
    }

    template <typename F>
    static std::string FailureOf( F const& call ) {
        try {
            call();
        } catch ( DetailedException const& e ) {
            return e.what();
        }
        return "(no failure)";
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorDatabase database{ ":memory:" };
    SensorEnvironment environment{ threadModel };
    MockAppConfig settings;
    UnixSensorEvaluationInterface evaluator{ model, threadModel, clock,          {},
                                             database, "",     PathOf( "VB" ), stop,
                                             false, 1,         false,          environment };
};

TEST_F( KorvelSensorObjectTest, EvaluationDepthHashAndLookupFailures ) {
    KorvelSensorObjectImpl object = Object();
    EXPECT_EQ( "got b%20c\nsecond", object.EvaluateSensorResultByName( "Echo", { { "a", "b c" } } ) );
    // The depth went back after the call, so the same object evaluates again.
    EXPECT_EQ( "got ||a||\nsecond", object.EvaluateSensorResultByName( "Echo", {} ) );

    KorvelSensorObjectImpl deep = Object( 1 );
    KorvelSensorObjectImpl stale( evaluator, settings, 0, evaluator.GetSuperHashNoTemp() + 1 );
    KorvelSensorObjectImpl alone( {}, settings, 0, 0 );
    struct {
        std::function<void()> call;
        std::string expected;
    } const cases[] = {
        { [&] { deep.EvaluateSensorResultByName( "Echo", {} ); },
          "Max sensor call depth exceeded" },
        { [&] { object.EvaluateSensorResultByHash( 255, {} ); }, "Sensor with hash 0xff not found" },
        { [&] { object.EvaluateSensorResultByName( "Nobody", {} ); },
          "Sensor with name Nobody not found" },
        { [&] { stale.EvaluateSensorResultByName( "Echo", {} ); }, "Sensor hash validation failed" },
        { [&] { stale.EvaluateSensorResultByHash( 1, {} ); }, "Sensor hash validation failed" },
        { [&] { alone.EvaluateSensorResultByHash( 1, {} ); }, "Sensor evaluation is not available" },
        { [&] { alone.GetQuarantinedSensors(); }, "Sensor quarantine is not available" },
        { [&] { alone.ClearSensorQuarantine(); }, "Sensor quarantine is not available" },
        { [&] { alone.GetSensorStatisticsByName( "Echo" ); },
          "Sensor statistics are not available" },
        { [&] { alone.GetSensorHistory( 1 ); }, "Sensor history is not available" },
        { [&] {
             object.SetConfig( "k", { KorvelSensorObject::ConfigValue::NONE, 0, "" } );
         },
          "Invalid configuration value type: NONE" },
    };
    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.expected );
        EXPECT_EQ( c.expected, FailureOf( c.call ) );
    }
    using Negative = ConversionLostNegative<unsigned, int>;
    EXPECT_THROW( object.GetSensorHistory( -1 ), Negative );
}

TEST_F( KorvelSensorObjectTest, StatisticsHistoryAndSettings ) {
    KorvelSensorObjectImpl object = Object();
    auto const never = object.GetSensorStatisticsByHash( 255 );
    EXPECT_EQ( 255u, never.id );
    EXPECT_EQ( 0, never.lastExecuted );
    EXPECT_EQ( 0u, never.executionCount );
    EXPECT_EQ( 0.0, never.realMsMax + never.realMsStd + never.otherBytesStd );

    object.EvaluateSensorResultByName( "Echo", {} );
    auto const ran = object.GetSensorStatisticsByName( "Echo" );
    EXPECT_EQ( 1u, ran.executionCount );
    EXPECT_GT( ran.lastExecuted, 0 );
    auto const history = object.GetSensorHistory( 5 );
    ASSERT_EQ( 1u, history.size() );
    EXPECT_EQ( "Echo", history[0].name );
    EXPECT_FALSE( history[0].isTemporarySensor );
    EXPECT_EQ( 2u, history[0].stringCount );
    EXPECT_FALSE( object.UnquarantineSensorByName( "Echo" ) );

    object.SetConfig( "n", { KorvelSensorObject::ConfigValue::NUMERIC, 5, "" } );
    object.SetConfig( "s.t", { KorvelSensorObject::ConfigValue::STRING, 0, "text" } );
    EXPECT_EQ( 5u, object.GetConfig( "n" ).number );
    EXPECT_EQ( "text", object.GetConfig( "s.t" ).text );
    EXPECT_EQ( KorvelSensorObject::ConfigValue::NONE, object.GetConfig( "missing" ).type );
    EXPECT_EQ( ( std::set<std::string>{ "n", "s" } ), object.GetConfigKeys() );
    object.RemoveConfig( "n" );
    EXPECT_EQ( KorvelSensorObject::ConfigValue::NONE, object.GetConfig( "n" ).type );
}

TEST_F( KorvelSensorObjectTest, TheHandleIsCutOffWhenTheGuardGoes ) {
    KorvelSensorObjectImpl object = Object();
    auto handle = std::make_shared<DetachableKorvelSensorObject>( object );
    {
        AutoDetachableKorvelSensorObject guard( handle );
        EXPECT_EQ( &object, &handle->Get() );
    }
    EXPECT_EQ( 1, handle.use_count() );
    EXPECT_EQ( "KorvelSensorObject has been detached", FailureOf( [&] { handle->Get(); } ) );
}

}  // namespace
