// KorvelPythonModuleTest.cpp - the _korvel module as sensor scripts see it through the prelude:
// callbacks, logs, settings, nested evaluation with its call depth and hash checks, statistics,
// history and quarantine, over a real evaluation interface and the system's Python runtime.

#include "Client/Sensors/KorvelPythonModule.h"

#include <functional>

#include <gtest/gtest.h>

#include "Client/Questions/HashedString.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/PythonEngine.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Tests/SensorTestSupport.h"
#include "Config/MockAppConfig.h"
#include "Cryptosystem/Tests/ScopedDataProtection.h"
#include "Foundation/ExecutableInfo.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "TestSupport/CapturedLog.h"

using namespace SensorTest;

namespace {

std::string const PYTHON = "#KORVEL__EXEC_COMMAND <InternalPython>\n";

class KorvelPythonModuleTest : public SensorFolderTest {
protected:
    void SetUp() override {
        InitializePython( SYSTEM_PYTHON_LIBRARY, SYSTEM_PYTHON_SITE_MODULE, &settings );
        python.SetEvaluator( &evaluator );
        evaluator.SetSyncCompletedFlag( true );
    }

    void TearDown() override { TerminatePython(); }

    void AddPythonSensor( std::string const& name, std::string const& script ) {
        ASSERT_TRUE( evaluator.AddSensor( Sensor( name, PYTHON + script, 0, 6 ) ) );
    }

    // korvel.result of the script, or the text of its failure.
    std::string Evaluate( std::string const& script,
                          SensorEvaluationInterface* with,
                          std::uint32_t superHash ) {
        std::vector<std::string> results;
        try {
            EvaluatePythonQuery( with, script, results, false, 10000, superHash, clock, 0, true );
        } catch ( PythonEvaluationException const& e ) {
            return std::string( "raised: " ) + e.what();
        }
        std::string joined;
        for ( std::size_t i = 0; i < results.size(); ++i ) {
            joined += ( i == 0 ? "" : "|" ) + results[i];
        }
        return joined;
    }

    std::string Evaluate( std::string const& script ) {
        return Evaluate( script, &evaluator, evaluator.GetSuperHashNoTemp() );
    }

    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorDatabase database{ ":memory:" };
    SensorEnvironment environment{ threadModel };
    MockAppConfig settings;
    EmbeddedPythonSensorRunner python{ nullptr, clock, nullptr };
    UnixSensorEvaluationInterface evaluator{ model,    threadModel, clock,         python,
                                             database, "",          PathOf( "VB" ), stop,
                                             true,     1,           false,         environment };
};

struct Case {
    std::string script;
    std::string expected;
};

void ExpectAll( KorvelPythonModuleTest& test,
                std::initializer_list<Case> cases,
                std::function<std::string( std::string const& )> const& evaluate ) {
    (void)test;
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.script );
        EXPECT_EQ( c.expected, evaluate( c.script ) );
    }
}

TEST_F( KorvelPythonModuleTest, CallbacksLogsAndArgumentChecks ) {
    CapturedLog log;
    auto evaluate = [this]( std::string const& s ) { return Evaluate( s ); };
    ExpectAll( *this,
               {
                   { "korvel.result = korvel.version", ExecutableInfo::GetExeVersion() },
                   // No caller supplies a byte channel; a read without a length asks for 8192.
                   { "korvel.read()", "raised: No read callback available." },
                   { "korvel.read(100000)", "raised: No read callback available." },
                   { "korvel.write(b'x')", "raised: No write callback available." },
                   { "_korvel.read({'len': 1})", "raised: Unexpected internal read error." },
                   { "_korvel.read({'func': 0})", "raised: No read length specified." },
                   { "_korvel.write({'func': 0})", "raised: No write data specified." },
                   { "_korvel.read(1)", "raised: Invalid read parameters." },
                   { "korvel.log(1, 'caf\\u00e9')\nkorvel.result = 'logged'", "logged" },
                   { "korvel.log('1', 'x')", "raised: Invalid or missing log level." },
                   { "korvel.log(1, 5)", "raised: Invalid or missing log message." },
                   { "_korvel.log([])", "raised: Invalid log parameters." },
                   // Failures arrive as RuntimeError and can be caught by the script.
                   { "try:\n    korvel.read()\nexcept RuntimeError as e:\n    korvel.result = "
                     "type(e).__name__",
                     "RuntimeError" },
               },
               evaluate );
    EXPECT_TRUE( log.Contains( "caf\xc3\xa9" ) );
}

TEST_F( KorvelPythonModuleTest, SettingsReachOnlyTheSensorSettings ) {
    ScopedDataProtection protection;
    settings.SetString( "ServerNameList", "a.example" );
    auto evaluate = [this]( std::string const& s ) { return Evaluate( s ); };
    ExpectAll(
        *this,
        {
            { "korvel.result = str(korvel.get_config('Missing'))", "None" },
            { "korvel.set_config('MaxSensorCallDepth', 5)\n"
              "v = korvel.get_config('MaxSensorCallDepth')\n"
              "korvel.result = type(v).__name__ + ' ' + str(v)",
              "int 5" },
            { "korvel.set_config('LogSensorExecution', 'text')\n"
              "korvel.result = korvel.get_config('LogSensorExecution')",
              "text" },
            { "korvel.set_config('MaxSensorCallDepth', 1.5)",
              "raised: Invalid config value for key 'MaxSensorCallDepth': neither a numeric or a "
              "string value" },
            { "korvel.set_config_protected('EnableSensorQuarantine', 'secret')\n"
              "korvel.result = korvel.get_config('EnableSensorQuarantine')",
              "secret" },
            { "korvel.set_config_protected('EnableSensorQuarantine', 1)",
              "raised: Invalid config value for key 'EnableSensorQuarantine': not a string value" },
            { "korvel.result = ','.join(korvel.get_config_keys())",
              "EnableSensorQuarantine,LogSensorExecution,MaxSensorCallDepth,ServerNameList" },
            { "korvel.result = korvel.get_config('ServerNameList')", "a.example" },
            // The agent's other settings are out of reach for writing.
            { "korvel.set_config('ServerNameList', 'evil.example')",
              "raised: Setting 'ServerNameList' may not be changed by a sensor" },
            { "korvel.set_config_protected('ServerNameList', 'x')",
              "raised: Setting 'ServerNameList' may not be changed by a sensor" },
            { "korvel.remove_config('ServerNameList')",
              "raised: Setting 'ServerNameList' may not be changed by a sensor" },
            { "korvel.remove_config('MaxSensorCallDepth')\n"
              "korvel.result = str(korvel.get_config('MaxSensorCallDepth'))",
              "None" },
            { "_korvel.set_config({'key': 'MaxSensorCallDepth'})", "raised: Missing config value." },
            { "_korvel.get_config({'key': 5})", "raised: Invalid or missing config key." },
            { "_korvel.get_config_keys({})", "raised: Invalid key prefix." },
            { "_korvel.set_config(1)", "raised: Invalid set_config parameters." },
        },
        evaluate );
    EXPECT_EQ( "a.example", settings.GetStringOr( "ServerNameList", "" ) );

    TerminatePython();
    EXPECT_EQ( "raised: AppConfig is not set", Evaluate( "korvel.get_config('x')" ) );
}

TEST_F( KorvelPythonModuleTest, NestedEvaluationWithParametersDepthAndHashChecks ) {
    AddPythonSensor( "Echo", "korvel.result = 'got ||a||'" );
    AddPythonSensor( "Chain",
                     "try:\n"
                     "    korvel.result = korvel.evaluate_sensor_result_by_name('Echo')\n"
                     "except RuntimeError as e:\n"
                     "    korvel.result = str(e)" );
    AddPythonSensor( "Lines", "korvel.result = 'one\\ntwo'" );
    auto evaluate = [this]( std::string const& s ) { return Evaluate( s ); };
    ExpectAll(
        *this,
        {
            { "korvel.result = korvel.evaluate_sensor_result_by_name('Echo', {'a': 'b c'})",
              "got b%20c" },
            { "korvel.result = korvel.evaluate_sensor_result_by_hash(" +
                  std::to_string( HashedString::Hash( "Lines" ) ) + ")",
              "one|two" },
            { "korvel.evaluate_sensor_result_by_name('Echo', {'a': 5})",
              "raised: Value is not a string or unicode string" },
            { "korvel.evaluate_sensor_result_by_name('Echo', [1])",
              "raised: Sensors parameters missing or not of type dict." },
            { "korvel.evaluate_sensor_result_by_name('Nobody')", "raised: Sensor not found." },
            { "korvel.evaluate_sensor_result_by_hash('1')",
              "raised: Missing evaluate_sensor_result_by_hash hash parameters." },
            { "korvel.evaluate_sensor_result_by_name(1)",
              "raised: Invalid or missing evaluate_sensor_by_name name parameter." },
            // With the maximum depth at 1 the nested script may not evaluate any further.
            { "korvel.result = korvel.evaluate_sensor_result_by_name('Chain')",
              "Maximum sensor call depth exceeded" },
        },
        evaluate );
    // The outer script's module survives the nested evaluation's own.
    EXPECT_EQ( "x|" + ExecutableInfo::GetExeVersion(),
               Evaluate( "korvel.evaluate_sensor_result_by_name('Lines')\n"
                         "korvel.result = 'x\\n' + _korvel.version(0)" ) );

    // A sensor set changed under the script: every evaluation is refused.
    std::uint32_t const stale = evaluator.GetSuperHashNoTemp() + 1;
    EXPECT_EQ( "raised: Sensor hash validation failed",
               Evaluate( "korvel.evaluate_sensor_result_by_name('Echo')", &evaluator, stale ) );
    EXPECT_EQ( "raised: Sensor hash validation failed",
               Evaluate( "korvel.evaluate_sensor_result_by_hash(1)", &evaluator, stale ) );
}

TEST_F( KorvelPythonModuleTest, StatisticsHistoryAndQuarantine ) {
    AddPythonSensor( "Ran", "korvel.result = 'r'" );
    auto evaluate = [this]( std::string const& s ) { return Evaluate( s ); };
    ExpectAll(
        *this,
        {
            { "s = korvel.get_sensor_statistics_by_hash(255)\n"
              "korvel.result = '%d %d %s %s %s' % (s['id'], s['execution_count'], "
              "s['last_executed'], s['real_ms_std'], len(s))",
              "255 0 1970-01-01 00:00:00 0.0 17" },
            { "korvel.evaluate_sensor_result_by_name('Ran')\n"
              "h = korvel.get_sensor_history(5)[0]\n"
              "s = korvel.get_sensor_statistics_by_name('Ran')\n"
              "korvel.result = '%s %s %s %d %d' % (h['name'], h['is_temp_sensor'], "
              "type(h['executed_time']).__name__, h['string_count'], s['execution_count'])",
              "Ran False datetime 1 1" },
            { "korvel.result = str(korvel.get_quarantined_sensors())", "[]" },
            { "korvel.result = str(korvel.unquarantine_sensor_by_name('Ran'))", "False" },
            { "korvel.result = str(korvel.clear_sensor_quarantine())", "None" },
            { "korvel.unquarantine_sensor_by_name(5)", "raised: Invalid name: must be a string" },
            { "korvel.get_sensor_statistics_by_hash('x')",
              "raised: Invalid hash: must be an integer" },
            { "korvel.get_sensor_history('x')", "raised: Invalid count: must be an integer" },
        },
        evaluate );

    // Without an evaluator (as the server's authentication plug-in runs) nothing is available.
    auto without = [this]( std::string const& s ) { return Evaluate( s, nullptr, 0 ); };
    ExpectAll( *this,
               {
                   { "korvel.evaluate_sensor_result_by_name('Ran')",
                     "raised: Sensor evaluation is not available" },
                   { "korvel.get_quarantined_sensors()",
                     "raised: Sensor quarantine is not available" },
                   { "korvel.get_sensor_statistics_by_name('Ran')",
                     "raised: Sensor statistics are not available" },
                   { "korvel.get_sensor_history(1)", "raised: Sensor history is not available" },
               },
               without );
}

}  // namespace
