// KorvelSensorDebugger.cpp - the debugger's command line, its two modes and its reports.

#include "KorvelSensorDebugger.h"

#include <cmath>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>

#include <boost/program_options.hpp>

#include "Client/ScriptChildRole.h"
#include "Client/Sensors/PythonEngine.h"
#include "Client/Sensors/ScriptChild.h"
#include "Client/Sensors/ScriptChildLoop.h"
#include "Client/Sensors/SensorEvaluationInterface.h"
#include "Config/MockAppConfig.h"
#include "Config/SQLiteAppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Foundation/StringUtilities.h"
#include "Protobuf/QueryMessage314.pb.h"
#include "Protobuf/SensorStatsMerge.h"

namespace po = boost::program_options;

namespace {

std::string Format( char const* format, double value ) {
    char text[64];
    std::snprintf( text, sizeof text, format, value );
    return text;
}

std::string Bytes( std::uint64_t count ) {
    char text[64];
    std::snprintf( text, sizeof text, "%10u bytes", static_cast<unsigned>( count ) );
    return text;
}

std::string Count( double count ) {
    return Format( "%10.0f", count );
}

std::string Milliseconds( double milliseconds ) {
    return Format( "%10.3f ms", milliseconds );
}

std::string Milliseconds( TimeDifference time ) {
    return Milliseconds( time.Seconds() * 1000 );
}

std::string ByteValue( double bytes ) {
    return Format( "%10.3f bytes", bytes );
}

int ExitCodeOf( SensorEvaluationResult const& result ) {
    switch ( result.ResultStatus() ) {
        case SensorEvaluationResult::ResultStatusType::Timeout:
            return 1;
        case SensorEvaluationResult::ResultStatusType::ProcessLeaked:
            return 2;
        default:
            return 3;
    }
}

}  // namespace

KorvelSensorDebugger::KorvelSensorDebugger()
    : m_clock( m_threadModel ),
      m_processModel( m_clock, m_threadModel ),
      m_database( ":memory:" ),
      m_environment( m_threadModel ) {}

KorvelSensorDebugger::~KorvelSensorDebugger() {
    try {
        TerminatePython();
    } catch ( ... ) {
    }
}

int KorvelSensorDebugger::Run( int argc, char const** argv ) {
    std::ostringstream engines;
    std::vector<std::string> const names = GetEngineNames();
    for ( std::size_t i = 0; i < names.size(); ++i ) {
        engines << ( i == 0 ? "" : "\n" ) << names[i];
    }
    po::options_description usage( "Usage" );
    usage.add_options()( "file,f", po::value<std::string>(), "input file" )(
        "logging,l", po::value<int>()->default_value( 20 ), "logging level, numeric" )(
        "engine,e", po::value<std::string>()->default_value( GetDefaultEngine() ),
        engines.str().c_str() )( "stdin,s", "read sensor source from stdin" )(
        "count,c", po::value<int>()->default_value( 0 ), "run the sensor count times" )(
        "config-db,d", po::value<std::string>(),
        "set config db file for sensors that use internal config api (for example client.db)" )(
        "no-child-process,p", "don't use a child process (only for internal sensors)" )(
        "help,h", "display usage" )( "version,v", "print version and exit" );
    po::options_description hidden( "Hidden" );
    hidden.add_options()( "run-child-process,a", "run the child process" );
    po::options_description all( "All options" );
    all.add( usage ).add( hidden );

    po::variables_map options;
    try {
        po::store( po::parse_command_line( argc, argv, all ), options );
        po::notify( options );
    } catch ( std::exception const& e ) {
        std::cerr << "Error parsing command line arguments: " << e.what() << std::endl;
        std::cout << usage << std::endl;
        return 99;
    }
    if ( options.count( "help" ) ) {
        std::cout << "Korvel Sensor Debugger " << ExecutableInfo::GetExeVersion() << std::endl
                  << usage << std::endl
                  << "Exit codes:" << std::endl
                  << "  A different exit code is returned for each sensor result:" << std::endl
                  << std::endl
                  << "   0 - success" << std::endl
                  << "   1 - timeout" << std::endl
                  << "   2 - child process leaked" << std::endl
                  << "   3 - generic failure" << std::endl
                  << "  99 - bad sensor debugger argument or internal error" << std::endl;
        return 0;
    }
    if ( options.count( "version" ) ) {
        std::cout << ExecutableInfo::GetExeVersion() << std::endl;
        return 0;
    }
    if ( !options.count( "file" ) && !options.count( "stdin" ) &&
         !options.count( "run-child-process" ) ) {
        std::cerr << "Error: no --file or --stdin option specified." << std::endl;
        return 99;
    }
    try {
        InitializeCryptosystemNoFIPS();
    } catch ( ... ) {
        std::cerr << "Error initializing cryptosystem. " << std::endl;
        return 99;
    }
    CreateAppConfig( options.count( "config-db" ) ? options["config-db"].as<std::string>() : "" );
    int const level = options["logging"].as<int>();
    SetDynamicLogThreshold( level < 0 ? 0u : static_cast<unsigned>( level ) );
    TryInitializePython();

    if ( options.count( "run-child-process" ) ) {
        RunChildProcess();
        return 0;
    }
    return RunParentProcess( options, options["engine"].as<std::string>(),
                             options.count( "file" ) ? options["file"].as<std::string>() : "",
                             options["count"].as<int>() );
}

void KorvelSensorDebugger::CreateAppConfig( std::string const& path ) {
    m_settingsPath = path;
    if ( !path.empty() ) {
        m_settings.reset();
        m_settings = std::make_unique<SQLiteAppConfig>( path, TimeDifference( 5 ), m_stop,
                                                        m_threadModel );
    } else {
        m_settings = std::make_unique<MockAppConfig>();
    }
}

void KorvelSensorDebugger::TryInitializePython() {
    try {
        InitializePython( SYSTEM_PYTHON_LIBRARY, SYSTEM_PYTHON_SITE_MODULE, m_settings.get() );
    } catch ( ... ) {
        KORVEL_LOG( 90, "Unable to initialize Python: " << WhatOfCaughtException() );
    }
}

void KorvelSensorDebugger::EnableScriptChild() {
    std::string command = "\"" + ExecutableInfo::GetExecutablePath() + "\" -a";
    if ( !m_settingsPath.empty() ) {
        command += " --config-db \"" + m_settingsPath + "\"";
    }
    m_scriptChild.reset();
    m_scriptChild = std::make_unique<ScriptChild>( m_clock, m_stop, m_threadModel, m_processModel,
                                                   m_environment, command );
    // The agent's send time-out rather than the bare 1 s: a child that starts Python on a busy
    // machine would otherwise fail every run before it could answer.
    m_scriptChild->SetSendTimeout( 10000 );
}

void KorvelSensorDebugger::RunChildProcess() {
    std::unique_ptr<SensorEvaluationInterface> evaluator = CreateEvaluationInterface();
    auto responses = m_processModel.TakeExtraPipeOut( SCRIPT_CHILD_PIPE_OUT_VARIABLE );
    auto requests = m_processModel.TakeExtraPipeIn( SCRIPT_CHILD_PIPE_IN_VARIABLE );
    // A sensor that leaves threads behind costs this child, which the parent replaces.
    SetPythonLeftoverThreadsEndProcess( true );
    RunScriptChild( *requests, *responses, *evaluator, m_clock, m_stop,
                    MakeScriptChildPythonEvaluator( m_clock ) );
}

int KorvelSensorDebugger::RunParentProcess( po::variables_map const& options,
                                            std::string const& engine,
                                            std::string const& file,
                                            int count ) {
    std::string source;
    if ( options.count( "file" ) ) {
        source = FileToString( file );
    } else {
        std::cin >> std::noskipws;
        source.assign( std::istreambuf_iterator<char>( std::cin ),
                       std::istreambuf_iterator<char>() );
    }
    if ( !options.count( "no-child-process" ) ) {
        EnableScriptChild();
    }
    std::string const script = MakeSensorScript( engine, source );
    std::unique_ptr<SensorEvaluationInterface> evaluator = CreateEvaluationInterface();
    SensorEvaluationData const sensor( "debug", script, false, false, false, false,
                                       TimeDifference( 0 ), 6, 0, 0, 0, 0 );

    if ( count < 1 ) {
        SensorEvaluationResult const result =
            evaluator->EvaluateSensor( sensor, 0, SensorEvaluationMode::Normal );
        if ( result.ResultStatus() != SensorEvaluationResult::ResultStatusType::Ok ) {
            std::cout << "Error: " << result.ErrorMessage() << std::endl;
            return ExitCodeOf( result );
        }
        for ( std::string const& value : result.Strings() ) {
            std::cout << value << std::endl;
        }
        SensorEvaluationResult::Times const& times = result.GetTimes();
        std::cerr << std::endl
                  << "real  " << Milliseconds( times.elapsedTime ) << std::endl
                  << "user  " << Milliseconds( times.userTime ) << std::endl
                  << "sys   " << Milliseconds( times.sysTime ) << std::endl
                  << "read  " << Bytes( times.readBytes ) << std::endl
                  << "write " << Bytes( times.writeBytes ) << std::endl
                  << "other " << Bytes( times.otherBytes ) << std::endl;
        return 0;
    }

    if ( m_scriptChild ) {
        m_scriptChild->SetMaxRunsBeforeRespawn( static_cast<std::uint32_t>( count ) );
    }
    MonotonicTime const start = m_clock.NowMonotonic();
    double successes = 0;
    double errors = 0;
    std::map<std::string, unsigned> tally;
    QueryMessage314::SensorStats statistics;
    for ( int i = 0; i < count; ++i ) {
        SensorEvaluationResult const result =
            evaluator->EvaluateSensor( sensor, 0, SensorEvaluationMode::Normal );
        if ( result.ResultStatus() != SensorEvaluationResult::ResultStatusType::Ok ) {
            ++errors;
            ++tally[result.ErrorMessage()];
            continue;
        }
        ++successes;
        SensorEvaluationResult::Times const& times = result.GetTimes();
        double const real = times.elapsedTime.Seconds() * 1000;
        QueryMessage314::SensorStats sample;
        sample.set_count( 1 );
        sample.set_real_ms_min( real );
        sample.set_real_ms_max( real );
        sample.set_real_ms_avg( real );
        sample.set_user_ms_avg( times.userTime.Seconds() * 1000 );
        sample.set_sys_ms_avg( times.sysTime.Seconds() * 1000 );
        sample.set_read_bytes_avg( static_cast<double>( times.readBytes ) );
        sample.set_write_bytes_avg( static_cast<double>( times.writeBytes ) );
        sample.set_other_bytes_avg( static_cast<double>( times.otherBytes ) );
        QueryMessage314::MergeSensorStats( sample, statistics );
    }
    std::cerr << std::endl
              << "successes  " << Count( successes ) << std::endl
              << "errors     " << Count( errors ) << std::endl;
    for ( auto const& [message, times] : tally ) {
        std::cerr << "    " << times << " - " << message << std::endl;
    }
    std::cerr << "total time " << Milliseconds( m_clock.NowMonotonic() - start ) << std::endl;
    std::cout << "---------------------------" << std::endl;
    std::cerr << "real min   " << Milliseconds( statistics.real_ms_min() ) << std::endl
              << "real max   " << Milliseconds( statistics.real_ms_max() ) << std::endl
              << "real avg   " << Milliseconds( statistics.real_ms_avg() ) << std::endl
              << "real std   " << Milliseconds( std::sqrt( statistics.real_ms_var() ) ) << std::endl
              << "user avg   " << Milliseconds( statistics.user_ms_avg() ) << std::endl
              << "user std   " << Milliseconds( std::sqrt( statistics.user_ms_var() ) ) << std::endl
              << "sys avg    " << Milliseconds( statistics.sys_ms_avg() ) << std::endl
              << "sys std    " << Milliseconds( std::sqrt( statistics.sys_ms_var() ) ) << std::endl
              << "read avg   " << ByteValue( statistics.read_bytes_avg() ) << std::endl
              << "read std   " << ByteValue( std::sqrt( statistics.read_bytes_var() ) ) << std::endl
              << "write avg  " << ByteValue( statistics.write_bytes_avg() ) << std::endl
              << "write std  " << ByteValue( std::sqrt( statistics.write_bytes_var() ) )
              << std::endl
              << "other avg  " << ByteValue( statistics.other_bytes_avg() ) << std::endl
              << "other std  " << ByteValue( std::sqrt( statistics.other_bytes_var() ) )
              << std::endl;
    return 0;
}
