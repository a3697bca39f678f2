// ScriptChildRole.cpp - the script child's command line, settings and role.

#include "Client/ScriptChildRole.h"

#include <unistd.h>

#include <boost/filesystem/operations.hpp>

#include "Client/ClientSettingsApplier.h"
#include "Config/AppConfig.h"
#include "Foundation/LogStream.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/StopException.h"

char const* const SCRIPT_CHILD_PIPE_IN_VARIABLE = "KORVEL_EXTRA_PIPE_IN";
char const* const SCRIPT_CHILD_PIPE_OUT_VARIABLE = "KORVEL_EXTRA_PIPE_OUT";

std::string GetScriptChildCommand( std::string const& executablePath ) {
    return "\"" + executablePath + "\" -a";
}

ScriptChildSettings ReadScriptChildSettings( AppConfig const& settings,
                                             std::string const& executableFolder ) {
    ScriptChildSettings read;
    read.configFolder = settings.GetStringOr( "Path", executableFolder );
    read.loggingDisabled = IsClientLoggingDisabled( settings );
    read.sensorsFolder = settings.GetStringOr( "SensorPath", read.configFolder + "/Sensors" );
    read.qnaFolder = settings.GetStringOr( "QNAPath", read.configFolder + "/QNA" );
    read.vbFolder = settings.GetStringOr( "VBPath", read.configFolder + "/VB" );
    read.maxSensorCallDepth =
        settings.GetNumericWith( "MaxSensorCallDepth", 5 ).Min( 0 ).Max( 100 ).Get();
    read.enablePython = settings.GetBoolOr( "EnablePython", true );
    return read;
}

void InitializeClientPython( ScriptChildEngine& engine, std::string const& executableFolder ) {
    try {
        engine.InitializePython( executableFolder, executableFolder + "/python27" );
    } catch ( ScriptChildEngine::PythonUnavailable const& e ) {
        KORVEL_LOG( 90, "Unable to initialize Python.  " << e.what() << ".\n" );
    }
}

int RunScriptChildRole(
    AppConfig const& settings,
    std::string const& executableFolder,
    ChildProcessModel& childProcessModel,
    ScriptChildEngine& engine,
    std::function<void( std::string const& logsFolder, bool disabled )> const& startLogging ) {
    ScriptChildSettings const read = ReadScriptChildSettings( settings, executableFolder );
    boost::system::error_code error;
    boost::filesystem::create_directories( read.configFolder, error );
    (void)::chdir( read.configFolder.c_str() );
    startLogging( read.configFolder + "/Logs", read.loggingDisabled );
    KORVEL_LOG( 0, "Begin Log (active script child)" << std::endl );
    try {
        InitializeClientPython( engine, executableFolder );
        // Unlike the main child, the script child neither checks the file nor migrates old ones.
        engine.OpenSensorDatabase( read.sensorsFolder + "/sensors.db" );
        auto responses = childProcessModel.TakeExtraPipeOut( SCRIPT_CHILD_PIPE_OUT_VARIABLE );
        auto requests = childProcessModel.TakeExtraPipeIn( SCRIPT_CHILD_PIPE_IN_VARIABLE );
        engine.Serve( *requests, *responses, read );
    } catch ( StopException const& ) {
        KORVEL_LOG( 40, "ASChild: Caught top level stop exception" << std::endl );
    } catch ( ... ) {
        KORVEL_LOG(
            0, "ASChild: Caught top level exception: " << WhatOfCaughtException() << std::endl );
    }
    engine.TerminatePython();
    KORVEL_LOG( 0, "End Log (ActiveScriptChild)" << std::endl );
    return 0;
}
