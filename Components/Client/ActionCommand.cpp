// ActionCommand.cpp - action command lines, names and runs.

#include "Client/ActionCommand.h"

#include <cstdio>

#include <boost/filesystem/operations.hpp>

#include "Client/Sensors/SensorEnvironment.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"

namespace {

char const kPlaceholder[] = "$KORVEL_CLIENT_EXECUTABLE ";

std::string FormatSeconds( TimeDifference elapsed ) {
    char text[64];
    std::snprintf( text, sizeof text, "%.3f seconds", elapsed.Seconds() );
    return text;
}

// A main line of the run: the action history when asked, the general log always.
void LogRunLine( bool logActionExecution, std::string const& line ) {
    if ( logActionExecution ) {
        KORVEL_LOG_TO( 0, ::LogName::ActionHistory, 0, line << std::endl );
    }
    KORVEL_LOG( 10, line << std::endl );
}

}  // namespace

std::string ProcessActionCommandLineSubstitutions( std::string const& commandLine ) {
    std::size_t const length = sizeof kPlaceholder - 1;
    if ( commandLine.compare( 0, length, kPlaceholder ) != 0 ) {
        return commandLine;
    }
    std::string result( 1, '"' );
    result.append( ExecutableInfo::GetExecutablePath() );
    result.append( "\" " );
    result.append( commandLine, length, std::string::npos );
    return result;
}

std::string FormatActionName( unsigned int actionId, std::string const& actionName ) {
    std::string name = "Action " + std::to_string( actionId );
    if ( !actionName.empty() ) {
        name += " [" + actionName + "]";
    }
    return name;
}

std::optional<std::int32_t> RunActionCommand( unsigned int actionId,
                                              std::string const& actionName,
                                              ChildProcessModel& children,
                                              std::string const& commandLine,
                                              bool useProcessGroup,
                                              std::string const& workingFolder,
                                              std::string const& outputFile,
                                              std::string const& soapSessionToken,
                                              TimeDifference timeout,
                                              Clock const& clock,
                                              bool logActionExecution,
                                              SensorEnvironment const* environment ) {
    static_cast<void>( useProcessGroup );
    MonotonicTime const start = clock.NowMonotonic();
    std::string const name = FormatActionName( actionId, actionName );
    LogRunLine( logActionExecution, name + ": executing: " + commandLine );

    // The group is used whatever the flag says: a kill must reach the grandchildren too.
    ChildProcessOptions options( ProcessActionCommandLineSubstitutions( commandLine ) );
    options.KillOnClose( true )
        .UseProcessGroup( true )
        .UseNewConsoleHost( true )
        .WorkingDir( workingFolder )
        .Stdout( ChildProcessStdio::AppendFile( outputFile ) )
        .Stderr( ChildProcessStdio::RedirectToStdout() );
    if ( environment != nullptr ) {
        environment->AddEnvironmentVariables( options );
    }
    options.Env( "KORVEL_ACTION_ID", std::to_string( actionId ) );
    options.Env( "KORVEL_ACTION_PATH", boost::filesystem::canonical( workingFolder ).string() );
    options.Env( "KORVEL_CLIENT_SOAP_SESSION", soapSessionToken );

    auto child = children.Spawn( options );
    bool timedOut = !child->WaitFor( timeout );
    if ( !timedOut ) {
        KORVEL_LOG( 10, name << ": child process exited" << std::endl );
        for ( ;; ) {
            Potential<unsigned> const alive = child->TotalProcessesInGroup();
            if ( !alive.Exists() || alive.Get() == 0 ) {
                break;
            }
            KORVEL_LOG( 10, name << ": " << alive.Get()
                                 << " processes are still active in the process group"
                                 << std::endl );
            if ( clock.NowMonotonic() > start + timeout ) {
                timedOut = true;
                break;
            }
            clock.SleepFor( 1 );
        }
    }
    std::string const elapsed = FormatSeconds( clock.NowMonotonic() - start );
    if ( timedOut ) {
        LogRunLine( logActionExecution, name + ": timed out after " + elapsed );
        try {
            child->Kill();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to kill action command "
                               << commandLine << ": " << WhatOfCaughtException() << std::endl );
        }
        throw ActionCommandTimedOut();
    }
    Potential<int> const code = child->ExitCode();
    if ( code.Exists() ) {
        LogRunLine( logActionExecution, name + ": completed in " + elapsed + " with exit code " +
                                            std::to_string( code.Get() ) );
        return code.Get();
    }
    LogRunLine( logActionExecution, name + ": completed in " + elapsed );
    return std::nullopt;
}
