// UnixSensorEvaluation.cpp - shell sensors in child processes, and the Linux evaluation interface.

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <iconv.h>
#include <langinfo.h>
#include <locale.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <sstream>
#include <vector>

#include "Client/Sensors/SensorEnvironment.h"
#include "Client/Sensors/SensorQuery.h"
#include "Foundation/LogStream.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Runtime/StopException.h"

namespace {

std::atomic<bool> g_usePythonScriptProcess{ true };

using Times = SensorEvaluationResult::Times;

// The folder that holds the script files must be a real directory of root or of this user that
// no one else may write, since the agent runs what it writes there.
void CheckScriptFolder( std::string const& folder ) {
    struct stat status {};

    if ( lstat( folder.empty() ? "." : folder.c_str(), &status ) != 0 ) {
        throw ErrnoException( "Failed to examine the script folder", errno );
    }
    if ( !S_ISDIR( status.st_mode ) ) {
        throw DetailedException( "The script folder is not a directory" );
    }
    if ( status.st_uid != 0 && status.st_uid != geteuid() ) {
        throw DetailedException( "The script folder is not owned by root or this user" );
    }
    if ( ( status.st_mode & ( S_IWGRP | S_IWOTH ) ) != 0 ) {
        throw DetailedException( "The script folder is writable by group or others" );
    }
}

void CheckSubfileName( std::string const& name ) {
    if ( name.find( '/' ) != std::string::npos || name.find( ".." ) != std::string::npos ) {
        throw DetailedException( "Invalid sub-file name: " + name );
    }
}

// A new file of the owner alone; a leftover of the same name is replaced, a link never followed.
void WriteNewFile( std::string const& path, std::string const& content, mode_t mode ) {
    int const flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
    int fd = open( path.c_str(), flags, mode );
    if ( fd < 0 && errno == EEXIST ) {
        if ( unlink( path.c_str() ) != 0 && errno != ENOENT ) {
            throw ErrnoException( "Failed to replace file " + path, errno );
        }
        fd = open( path.c_str(), flags, mode );
    }
    if ( fd < 0 ) {
        throw ErrnoException( "Failed to create file " + path, errno );
    }
    std::size_t written = 0;
    while ( written < content.size() ) {
        ssize_t const n = write( fd, content.data() + written, content.size() - written );
        if ( n < 0 ) {
            if ( errno == EINTR ) {
                continue;
            }
            int const error = errno;
            close( fd );
            throw ErrnoException( "Failed to write file " + path, error );
        }
        written += static_cast<std::size_t>( n );
    }
    if ( fchmod( fd, mode ) != 0 ) {
        int const error = errno;
        close( fd );
        throw ErrnoException( "Failed to set the mode of file " + path, error );
    }
    close( fd );
}

std::string ReadWholeFile( std::string const& path ) {
    int const fd = open( path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC );
    if ( fd < 0 ) {
        throw ErrnoException( "Failed to open file " + path, errno );
    }
    std::string text;
    char buffer[65536];
    for ( ;; ) {
        ssize_t const n = read( fd, buffer, sizeof buffer );
        if ( n < 0 ) {
            if ( errno == EINTR ) {
                continue;
            }
            int const error = errno;
            close( fd );
            throw ErrnoException( "Failed to read file " + path, error );
        }
        if ( n == 0 ) {
            break;
        }
        text.append( buffer, static_cast<std::size_t>( n ) );
    }
    close( fd );
    return text;
}

// Removes the evaluation's files whatever its outcome.
class FileRemover {
public:
    ~FileRemover() {
        for ( std::string const& path : m_paths ) {
            unlink( path.c_str() );
        }
    }

    void Add( std::string const& path ) { m_paths.push_back( path ); }

private:
    std::vector<std::string> m_paths;
};

// Whether this system lists binfmt_misc handlers, which may claim files by any magic or by
// name. Where the table is not mounted, handlers the host may hold are matched by binary magic,
// which the caller's check of the first bytes leaves out.
bool BinfmtMiscHandlersListed() {
    static bool const listed = [] {
        DIR* const directory = opendir( "/proc/sys/fs/binfmt_misc" );
        if ( directory == nullptr ) {
            return false;
        }
        bool handlers = false;
        while ( dirent const* entry = readdir( directory ) ) {
            std::string const name = entry->d_name;
            handlers = handlers ||
                       ( name != "." && name != ".." && name != "register" && name != "status" );
        }
        closedir( directory );
        return handlers;
    }();
    return listed;
}

// "/bin/sh -c <file>" has dash exec the file; when no interpreter of the kernel takes it
// (ENOEXEC) dash execs "/bin/sh <file>" in its place. For a file that no interpreter would take
// (no "#!", no binary magic) starting "/bin/sh <file>" at once runs the same script with the same
// $0, environment and folder, and saves a failed exec and a second start of the shell.
bool ShellRunsFileItself( std::string const& content ) {
    if ( content.starts_with( "#!" ) ) {
        return false;
    }
    std::size_t const head = std::min<std::size_t>( content.size(), 4 );
    for ( std::size_t i = 0; i < head; ++i ) {
        unsigned char const c = static_cast<unsigned char>( content[i] );
        if ( c >= 0x80 || ( c < 0x20 && c != '\t' && c != '\n' && c != '\r' ) ) {
            return false;
        }
    }
    // Text magic of interpreters a host commonly registers (executables and archives).
    if ( content.starts_with( "MZ" ) || content.starts_with( "PK" ) ) {
        return false;
    }
    return !BinfmtMiscHandlersListed();
}

Times FromChildTimes( Potential<ChildProcessTimes> const& times ) {
    Times out;
    if ( times.Exists() ) {
        out.userTime = times.Get().userTime;
        out.sysTime = times.Get().sysTime;
    }
    return out;
}

}  // namespace

void SetUsePythonScriptProcessFlag( bool flag ) {
    g_usePythonScriptProcess = flag;
}

bool GetUsePythonScriptProcessFlag() {
    return g_usePythonScriptProcess;
}

std::string MakeSensorFilePrefix( std::string const& folder, std::string const& name ) {
    std::string prefix = folder;
    if ( !prefix.empty() && prefix.back() != '/' ) {
        prefix += '/';
    }
    std::ostringstream thread;
    thread << static_cast<unsigned long>( pthread_self() );
    prefix += "TempUnix_" + thread.str() + "_";
    if ( !name.empty() ) {
        prefix += name + "_";
    }
    return prefix;
}

void RemoveLeftoverSensorFiles( std::string const& folder ) {
    DIR* const directory = opendir( folder.c_str() );
    if ( directory == nullptr ) {
        return;
    }
    int const fd = dirfd( directory );
    while ( dirent const* entry = readdir( directory ) ) {
        std::string const name = entry->d_name;
        if ( name.starts_with( "TempUnix_" ) && unlinkat( fd, name.c_str(), 0 ) != 0 &&
             errno != ENOENT && errno != EISDIR ) {
            KORVEL_LOG( 0, "Failed to remove sensor file " << folder << "/" << name << ": "
                                                           << ErrnoToString( errno ) );
        }
    }
    closedir( directory );
}

std::string EnvironmentLocaleCharmap() {
    locale_t const locale = newlocale( LC_ALL_MASK, "", static_cast<locale_t>( 0 ) );
    if ( locale == static_cast<locale_t>( 0 ) ) {
        return nl_langinfo( CODESET );
    }
    std::string charmap = nl_langinfo_l( CODESET, locale );
    freelocale( locale );
    return charmap;
}

std::string TranscodeToUTF8( std::string const& bytes, std::string const& charmap ) {
    iconv_t const converter = iconv_open( "UTF-8", charmap.c_str() );
    if ( converter == reinterpret_cast<iconv_t>( -1 ) ) {
        throw ErrnoException( "Failed to transcode sensor output from " + charmap, errno );
    }
    std::string out;
    std::vector<char> input( bytes.begin(), bytes.end() );
    char* in = input.data();
    std::size_t inLeft = input.size();
    char buffer[4096];
    while ( inLeft > 0 ) {
        char* outPointer = buffer;
        std::size_t outLeft = sizeof buffer;
        std::size_t const result = iconv( converter, &in, &inLeft, &outPointer, &outLeft );
        out.append( buffer, static_cast<std::size_t>( outPointer - buffer ) );
        if ( result == static_cast<std::size_t>( -1 ) && errno != E2BIG ) {
            // An invalid or incomplete sequence: one replacement for its first byte, then on.
            out += "\xEF\xBF\xBD";
            ++in;
            --inLeft;
            iconv( converter, nullptr, nullptr, nullptr, nullptr );
        }
    }
    char* outPointer = buffer;
    std::size_t outLeft = sizeof buffer;
    iconv( converter, nullptr, nullptr, &outPointer, &outLeft );
    out.append( buffer, static_cast<std::size_t>( outPointer - buffer ) );
    iconv_close( converter );
    return out;
}

RunSensorCommandResult RunSensorCommand( ChildProcessModel& model,
                                         ChildProcessOptions const& givenOptions,
                                         TimeDifference timeout,
                                         Clock const& clock,
                                         StopEvent const& stop,
                                         SensorEnvironment const& environment,
                                         SensorEvaluationMode mode ) {
    MonotonicTime const start = clock.NowMonotonic();
    KORVEL_LOG( 40, "Running sensor command \"" << givenOptions.Command() << "\"" );
    bool const normal = mode == SensorEvaluationMode::Normal;
    ChildProcessOptions options = givenOptions;
    options.KillOnClose( normal ).UseProcessGroup( normal ).UseNewConsoleHost( normal );
    environment.AddEnvironmentVariables( options );
    if ( options.WorkingDir().Exists() ) {
        options.Env( "EVALUATION_WORKING_DIRECTORY", options.WorkingDir().Get() );
    }
    Owned<ChildProcess*, DisposeByDeleting> process = model.Spawn( options );
    RunSensorCommandResult result;
    if ( process->WaitFor( timeout, stop ) ) {
        result.completed = true;
    } else {
        if ( stop.IsStopped() ) {
            throw StopException();
        }
        result.completed = false;
        try {
            process->Kill();
        } catch ( ... ) {
            KORVEL_LOG( 0, "Failed to kill command \"" << options.Command()
                                                       << "\": " << WhatOfCaughtException() );
        }
    }
    result.times = FromChildTimes( process->Times() );
    result.times.elapsedTime = clock.NowMonotonic() - start;
    return result;
}

void UnixRunCommand( ChildProcessModel& model,
                     std::string const& command,
                     TimeDifference timeout,
                     StopEvent const& stop,
                     std::string const& outputPath ) {
    KORVEL_LOG( 40, "Running unix command: " << command );
    ChildProcessOptions options( command );
    options.KillOnClose( true ).Stdout( ChildProcessStdio::File( outputPath ) );
    Owned<ChildProcess*, DisposeByDeleting> process = model.Spawn( options );
    if ( process->WaitFor( timeout, stop ) ) {
        KORVEL_LOG( 40, "Unix command succeeded: " << command );
        return;
    }
    if ( stop.IsStopped() ) {
        throw StopException();
    }
    try {
        process->Kill();
    } catch ( ... ) {
        KORVEL_LOG(
            0, "Failed to kill unix command \"" << command << "\": " << WhatOfCaughtException() );
    }
    KORVEL_LOG( 0, "Command timed out: " << command );
    throw ProcessTimedOut();
}

SensorEvaluationResult UnixRunScript( SensorEvaluationInterface* evaluator,
                                      OptionalRef<PythonSensorRunner> python,
                                      std::string const& query,
                                      TimeDifference timeout,
                                      StopEvent const& stop,
                                      std::string const& workingFolder,
                                      std::string const& filePrefix,
                                      ChildProcessModel& model,
                                      Clock& clock,
                                      bool pythonEnabled,
                                      SensorEnvironment const& environment,
                                      std::uint32_t callDepth,
                                      SensorEvaluationMode mode ) {
    SensorQueryData parts = ProcessSensorQuery( query, ThisSensorPlatformName(), false, timeout );
    bool const normal = mode == SensorEvaluationMode::Normal;
    if ( !normal ) {
        parts.timeout = TimeDifference( 432000 );
    }
    std::string command = parts.execCommand.empty() ? "/bin/sh -c " : parts.execCommand;

    if ( command == "<InternalBashScriptHost>" ) {
        return SensorEvaluationResult::Ok( {}, Times() );
    }
    if ( command == "<InternalPython>" ) {
        if ( !pythonEnabled ) {
            return SensorEvaluationResult::Failure( "Python is disabled", Times() );
        }
        if ( !python.Exists() ) {
            return SensorEvaluationResult::NoEngine( "No Python engine" );
        }
        std::uint32_t const superHash = evaluator ? evaluator->GetSuperHashNoTemp() : 0;
        return python.Get().Run( parts.body, parts.transcodeFlag, parts.timeout, superHash,
                                 callDepth, mode );
    }

    std::string::size_type const slash = filePrefix.rfind( '/' );
    CheckScriptFolder( slash == std::string::npos ? std::string() : filePrefix.substr( 0, slash ) );
    FileRemover remover;
    for ( auto const& [name, content] : parts.subfiles ) {
        CheckSubfileName( name );
        remover.Add( filePrefix + name );
        WriteNewFile( filePrefix + name, content, 0700 );
    }
    if ( !parts.body.empty() ) {
        remover.Add( filePrefix + ".sh" );
        WriteNewFile( filePrefix + ".sh", parts.body, 0700 );
        if ( parts.execSubfile.empty() ) {
            parts.execSubfile = ".sh";
        }
    } else if ( parts.execSubfile.empty() ) {
        return SensorEvaluationResult::Ok( { "KRV-Error: No Sensor Definition for this Platform" },
                                           Times() );
    }
    if ( parts.execSubfile != ".sh" ) {
        CheckSubfileName( parts.execSubfile );
    }
    std::string const scriptPath = filePrefix + parts.execSubfile;
    std::string const outputPath = scriptPath + ".out";
    remover.Add( outputPath );

    bool const direct = parts.execCommand.empty() && parts.execSubfile == ".sh" &&
                        ShellRunsFileItself( parts.body );
    ChildProcessOptions options =
        direct ? ChildProcessOptions( std::vector<std::string>{ "/bin/sh", scriptPath } )
               : ChildProcessOptions( command + " \"" + scriptPath + "\"" );
    options.WorkingDir( workingFolder );
    if ( normal ) {
        // Made here, so the child writes into a file of ours that no one else could have placed.
        WriteNewFile( outputPath, std::string(), 0600 );
        options.Stdin( ChildProcessStdio::Ignore() )
            .Stdout( ChildProcessStdio::File( outputPath ) )
            .Stderr( ChildProcessStdio::Ignore() );
    } else {
        options.Stdout( ChildProcessStdio::Inherit() ).Stderr( ChildProcessStdio::Inherit() );
    }
    RunSensorCommandResult const run =
        RunSensorCommand( model, options, parts.timeout, clock, stop, environment, mode );
    if ( !run.completed ) {
        return SensorEvaluationResult::Timeout( run.times );
    }
    std::string output;
    if ( normal ) {
        output = ReadWholeFile( outputPath );
        if ( parts.transcodeFlag ) {
            output = TranscodeToUTF8( output, EnvironmentLocaleCharmap() );
        }
    }
    return SensorEvaluationResult::Ok( ParseSensorResult( output, filePrefix, filePrefix ),
                                       run.times );
}

SensorEvaluationResult EvaluateUnixQuery( SensorEvaluationInterface* evaluator,
                                          OptionalRef<PythonSensorRunner> python,
                                          std::string const& folder,
                                          SensorEvaluationData const& sensor,
                                          ChildProcessModel& model,
                                          Clock& clock,
                                          StopEvent const& stop,
                                          TimeDifference timeout,
                                          bool pythonEnabled,
                                          SensorEnvironment const& environment,
                                          std::uint32_t callDepth,
                                          SensorEvaluationMode mode ) {
    std::string workingFolder = folder;
    if ( mode == SensorEvaluationMode::Normal ) {
        std::string trimmed = folder;
        while ( trimmed.size() > 1 && trimmed.back() == '/' ) {
            trimmed.pop_back();
        }
        auto const slash = trimmed.rfind( '/' );
        workingFolder = slash == std::string::npos ? "."
                        : slash == 0               ? "/"
                                                   : trimmed.substr( 0, slash );
    }
    std::string const filePrefix =
        MakeSensorFilePrefix( folder, std::to_string( sensor.what_hash ) );
    try {
        return UnixRunScript( evaluator, python, sensor.query, timeout, stop, workingFolder,
                              filePrefix, model, clock, pythonEnabled, environment, callDepth,
                              mode );
    } catch ( StopException const& ) {
        KORVEL_LOG( 10, "EvaluateUnixQuery threw StopException." );
        throw;
    } catch ( ... ) {
        std::string text = WhatOfCaughtException();
        KORVEL_LOG( 0, "EvaluateUnixQuery threw exception: " << text );
        ReplaceSensorFilePaths( text, filePrefix, filePrefix );
        return SensorEvaluationResult::Failure( text, Times() );
    }
}

UnixSensorEvaluationInterface::UnixSensorEvaluationInterface(
    ChildProcessModel& model,
    ThreadModel& threadModel,
    Clock& clock,
    OptionalRef<PythonSensorRunner> python,
    SensorDatabase& database,
    std::string const& qnaFolder,
    std::string const& vbFolder,
    StopEvent const& stop,
    bool pythonEnabled,
    std::uint32_t maxCallDepth,
    bool logSensorExecutions,
    SensorEnvironment const& environment )
    : SensorEvaluationInterface( threadModel, clock, database, maxCallDepth, logSensorExecutions ),
      m_processModel( model ),
      m_clock( clock ),
      m_python( python ),
      m_stop( stop ),
      m_environment( environment ),
      m_qnaFolder( qnaFolder ),
      m_vbFolder( vbFolder ),
      m_pythonEnabled( pythonEnabled ) {
    if ( mkdir( vbFolder.c_str(), 0700 ) != 0 && errno != EEXIST ) {
        KORVEL_LOG(
            0, "Failed to create vb folder \"" << vbFolder << "\": " << ErrnoToString( errno ) );
    }
}

SensorEvaluationResult UnixSensorEvaluationInterface::DoEvaluateSensor(
    SensorEvaluationData const& sensor, unsigned callDepth, SensorEvaluationMode mode ) {
    if ( sensor.type != 6 && sensor.type != 7 ) {
        return SensorEvaluationResult::Failure( "Unknown sensor type", Times() );
    }
    return EvaluateUnixQuery( this, m_python, m_vbFolder, sensor, m_processModel, m_clock, m_stop,
                              TimeDifference( 60 ), m_pythonEnabled, m_environment, callDepth,
                              mode );
}
