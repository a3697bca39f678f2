// ClientCommands.cpp - the quarantine and runscript commands around the sensor work they run.

#include "Client/ClientCommands.h"

#include <iostream>
#include <memory>

#include "Client/SenderService.h"
#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Client/Sensors/PythonEngine.h"
#include "Client/Sensors/QuarantineCommand.h"
#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Sensors/SensorEvaluationData.h"
#include "Client/Sensors/SensorStoreMigration.h"
#include "Config/AppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/StringUtilities.h"
#include "Runtime/Clock.h"

std::string WrapScriptForSensorRun( std::string const& engine, std::string const& script ) {
    std::string wrapped = "#KORVEL__BEGIN_PLATFORM LINUX\n";
    if ( !engine.empty() ) {
        wrapped += "#KORVEL__EXEC_COMMAND <" + engine + ">\n";
    }
    wrapped += script + "\n";
    wrapped += "#KORVEL__END_PLATFORM LINUX\n";
    return wrapped;
}

int RunScriptCommand( std::string const& executableFolder,
                      std::string const& engine,
                      std::string const& file,
                      ScriptEvaluation const& evaluate,
                      std::ostream& out,
                      std::ostream& err ) {
    try {
        if ( !FileUtils::IsFileNameBelowDir( file, executableFolder ) ) {
            throw DetailedException( "Script " + file +
                                     " is not enclosed in Korvel Client folder" );
        }
        std::string const wrapped = WrapScriptForSensorRun( engine, FileToString( file ) );
        InitializeCryptosystemNoFIPS();
        std::string const error = evaluate( wrapped );
        if ( !error.empty() ) {
            out << "Error: " << error << std::endl;
        }
        return 0;
    } catch ( ... ) {
        err << "Error: " << WhatOfCaughtException() << std::endl;
        return 2;
    }
}

int RunSensorQuarantine( SenderService& service,
                         std::string const& command,
                         unsigned int sensorId,
                         std::ostream& out,
                         std::ostream& err ) {
    std::string const sensorsFolder = service.GetAppConfig().GetStringOr(
        "SensorPath", service.GetConfigFolderPath() + "/Sensors" );
    std::unique_ptr<SensorDatabase> database = PrepareSensorDatabase( sensorsFolder );
    CStandardClock clock;
    return RunQuarantineCommand( *database, clock, command, sensorId, out, err );
}

std::string EvaluateScriptInteractively( ChildProcessModel& processModel,
                                         ThreadModel& threadModel,
                                         Clock& clock,
                                         StopEvent const& stop,
                                         AppConfig* settings,
                                         std::string const& wrappedScript ) {
    try {
        InitializePython( SYSTEM_PYTHON_LIBRARY, SYSTEM_PYTHON_SITE_MODULE, settings );
    } catch ( PythonInitializationException const& e ) {
        KORVEL_LOG( 90, "Unable to initialize Python.  " << e.what() << "." << std::endl );
    }
    // Python's settings store is handed back however the evaluation ends.
    struct EndPython {
        ~EndPython() { TerminatePython(); }
    } const endPython;

    SensorDatabase database( ":memory:" );
    SensorEnvironment const environment( threadModel );
    EmbeddedPythonSensorRunner python( nullptr, clock, nullptr );
    UnixSensorEvaluationInterface evaluator(
        processModel, threadModel, clock, OptionalRef<PythonSensorRunner>( python ), database, ".",
        ".", stop, true, 5, false, environment );
    python.SetEvaluator( &evaluator );
    SensorEvaluationData const sensor( "debug", wrappedScript, false, false, false, false,
                                       TimeDifference( 0 ), 6, 0, 0, 0, 0 );
    return evaluator.EvaluateSensor( sensor, 0, SensorEvaluationMode::CommandLine ).ErrorMessage();
}

std::string EvaluateScriptAsSensor( SenderService& service, std::string const& wrappedScript ) {
    return EvaluateScriptInteractively( service.GetChildProcessModel(), service.GetThreadModel(),
                                        service.GetClock(), service.GetStopEvent(),
                                        &service.GetAppConfig(), wrappedScript );
}
