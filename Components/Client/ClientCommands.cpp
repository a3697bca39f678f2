// ClientCommands.cpp - the quarantine and runscript commands around the sensor work they run.

#include "Client/ClientCommands.h"

#include <iostream>

#include "Client/SenderService.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/StringUtilities.h"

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

int RunSensorQuarantine(
    SenderService&, std::string const&, unsigned int, std::ostream&, std::ostream& ) {
    throw DetailedException( "the sensor database is not available in this build" );
}

std::string EvaluateScriptAsSensor( SenderService&, std::string const& ) {
    throw DetailedException( "script evaluation is not available in this build" );
}
