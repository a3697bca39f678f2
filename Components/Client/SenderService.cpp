// SenderService.cpp - the service object, the supervisor's two child loops and the watchdogs.

#include "Client/SenderService.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>

#include <boost/filesystem.hpp>

#include "Client/ClientRunComponents.h"
#include "Client/ClientScriptChildEngine.h"
#include "Client/MainChild.h"
#include "Client/MainChildServices.h"
#include "Client/RespawnBackoff.h"
#include "Client/ScriptChildRole.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Client/ServerNameSelection.h"
#include "Config/AppConfig.h"
#include "Config/SQLiteAppConfigDB.h"
#include "Cryptosystem/SignatureConversionFlag.h"
#include "Foundation/Assertions.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Logging/ActivityCounters.h"
#include "Logging/AppLogConfig.h"
#include "Logging/BufferedLogOutput.h"
#include "Messages/PortableTypeNames.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/MainWorkSchedule.h"
#include "Runtime/Posix/UnixServiceSignals.h"
#include "Runtime/Pseudorandomizer.h"
#include "Runtime/StopEvent.h"

namespace fs = boost::filesystem;

namespace {

constexpr TimeDifference kMonitorIdlePause = 60;
constexpr TimeDifference kMainChildPause = 1;

// Variables that change how a program loads; the children start without the supervisor's.
char const* const kDroppedChildVariables[] = { "LD_PRELOAD", "LD_LIBRARY_PATH", "PYTHON*" };

std::uint32_t ToWholeSeconds( TimeDifference d ) {
    double const seconds = d.Seconds();
    if ( std::isnan( seconds ) ) {
        throw DetailedException( "Cannot convert NaN time difference to seconds" );
    }
    if ( seconds <= 0 ) {
        return 0;
    }
    if ( seconds >= 4294967295.0 ) {
        return std::numeric_limits<std::uint32_t>::max();
    }
    return static_cast<std::uint32_t>( seconds );
}

// Only the files the agent itself writes there.
bool IsClientLogName( std::string const& name ) {
    if ( name == "snapshotlog.txt" ) {
        return true;
    }
    std::string_view rest( name );
    if ( !rest.starts_with( "log" ) || !rest.ends_with( ".txt" ) ) {
        return false;
    }
    rest = rest.substr( 3, rest.size() - 7 );
    if ( rest.starts_with( "_" ) ) {
        rest.remove_prefix( 1 );
    }
    return !rest.empty() && rest.find_first_not_of( "0123456789" ) == std::string_view::npos;
}

}  // namespace

void RecordVersionInActivityCounters( std::string const& version ) {
    std::size_t position = 0;
    for ( unsigned i = 0; i < 4; ++i ) {
        std::uint32_t value = 0;
        if ( position != std::string::npos && position <= version.size() ) {
            std::size_t const dot = version.find( '.', position );
            std::string const piece = version.substr(
                position, dot == std::string::npos ? std::string::npos : dot - position );
            for ( char c : piece ) {
                if ( c < '0' || c > '9' ) {
                    break;
                }
                value = value * 10 + static_cast<std::uint32_t>( c - '0' );
            }
            position = dot == std::string::npos ? std::string::npos : dot + 1;
        }
        TheActivityCounters().Set( ActivityCounters::versionParts + i, value );
    }
}

SenderService::SenderService( StopEvent& stopEvent )
    : m_clock( m_threadModel ),
      m_stopEvent( stopEvent ),
      m_childProcessModel( m_clock, m_threadModel ) {
    AllMessages::RunUniquenessCheck();
    RecordVersionInActivityCounters( ExecutableInfo::GetExeVersion() );
}

SenderService::~SenderService() = default;

NetworkConfig& SenderService::GetNetworkConfig() {
    NetworkConfig* netConfig = GetNetworkConfigPtr();
    KORVEL_ASSERT( netConfig != nullptr );
    return *netConfig;
}

bool SenderService::IsLaunchedFromSameSenderProcess() {
    return ExecutableInfo::GetParentExecutablePath() == ExecutableInfo::GetExecutablePath();
}

void SenderService::SetLogOutput( Owned<ScopedBufferedLogOutput*> output ) {
    m_logOutput.Reset( output.Release() );
}

std::string SenderService::GetExtensionLibraryPath() {
    return ExecutableInfo::GetExecutableFolderPath() + "/libKorvelClientExtensions.so";
}

std::string SenderService::GetExtensionSignaturePath() {
    return GetExtensionLibraryPath() + ".sig";
}

std::string SenderService::SetUpConfigFolder( bool changeDirectory ) {
    m_configFolder =
        GetAppConfig().GetStringOr( "Path", ExecutableInfo::GetExecutableFolderPath() );
    boost::system::error_code error;
    fs::create_directories( m_configFolder, error );
    if ( changeDirectory ) {
        (void)::chdir( m_configFolder.c_str() );
    }
    return m_configFolder;
}

void SenderService::StartLogging( bool monitor, std::string const& logsFolder ) {
    AppConfig& settings = GetAppConfig();
    if ( monitor ) {
        ClientMonitorAppLogConfig const config( settings, logsFolder );
        SetLogOutput( InitLogger( m_threadModel, config ) );
    } else {
        ClientAppLogConfig const config( settings, logsFolder );
        SetLogOutput( InitLogger( m_threadModel, config ) );
    }
    if ( settings.GetBoolOr( "DisableClientLogging", false ) ) {
        DisableLogOutput();
    }
}

ResetTimes SenderService::GetResetTimes() {
    AppConfig const& settings = GetAppConfig();
    unsigned const clientHours =
        settings.GetNumericWith( "ClientResetIntervalInHours", 4 ).Min( 1 ).Max( 87600 ).Get();
    unsigned const monitorHours =
        settings.GetNumericWith( "MonitorResetIntervalInHours", clientHours )
            .Min( 1 )
            .Max( 87600 )
            .Get();
    unsigned const clientMinutes =
        settings.GetNumericWith( "DEBUG__ClientResetIntervalInMinutes", 0 )
            .Min( 0 )
            .Max( 876000 )
            .Get();
    unsigned const monitorMinutes =
        settings.GetNumericWith( "DEBUG__MonitorResetIntervalInMinutes", clientMinutes )
            .Min( 0 )
            .Max( 876000 )
            .Get();
    ResetTimes times;
    times.client = clientMinutes != 0 ? TimeDifference( clientMinutes * 60.0 )
                                      : TimeDifference( clientHours * 3600.0 );
    times.monitor = monitorMinutes != 0 ? TimeDifference( monitorMinutes * 60.0 )
                                        : TimeDifference( monitorHours * 3600.0 );
    return times;
}

ResetTimes SenderService::MaybeRandomize( ResetTimes times ) {
    if ( !GetAppConfig().GetBoolOr( "ClientResetRandomizeFlag", true ) ) {
        return times;
    }
    unsigned char seedBytes[4] = {};
    KorvelCryptosystem()->GenerateRandomBytes(
        SplitRange<unsigned char*>( seedBytes, seedBytes, seedBytes + sizeof seedBytes ) );
    std::uint32_t seed = 0;
    std::memcpy( &seed, seedBytes, sizeof seed );
    Pseudorandomizer random;
    random.Reset( seed );
    std::uint32_t const client = ToWholeSeconds( times.client );
    std::uint32_t const monitor = ToWholeSeconds( times.monitor );
    double const clientResult = std::floor( client / 2.0 ) + random( client );
    double const monitorResult = std::floor( monitor / 2.0 ) + random( monitor );
    return ResetTimes{ TimeDifference( clientResult ), TimeDifference( monitorResult ) };
}

TimeDifference SenderService::GetChildExitTimeout() {
    return TimeDifference( GetAppConfig()
                               .GetNumericWith( "ChildProcessExitTimeoutInSeconds", 30 )
                               .Min( 1 )
                               .Max( 3600 )
                               .Get() );
}

void SenderService::WaitForParentStopRequest( TimeDifference limit,
                                              StopEvent& stopEvent,
                                              ChildProcessSource& standardInput ) {
    try {
        MonotonicTime const deadline = m_clock.NowMonotonic() + limit;
        MonotonicTime now = m_clock.NowMonotonic();
        while ( !stopEvent.IsStopped() && now < deadline && !standardInput.endOfData ) {
            unsigned char byte = 0;
            std::size_t const got = standardInput.ReadSome(
                Range<unsigned char*>( &byte, &byte + 1 ), deadline - now, stopEvent );
            if ( got == 0 && standardInput.endOfData ) {
                break;
            }
            now = m_clock.NowMonotonic();
        }
    } catch ( ... ) {
        KORVEL_LOG( 0, "Unexpected exception waiting for parent stop request: "
                           << WhatOfCaughtException() << std::endl );
    }
    stopEvent.RequestStop();
}

void SenderService::WaitForParentStopRequestForMonitor( TimeDifference limit,
                                                        StopEvent& stopEvent,
                                                        ChildProcessSource& standardInput ) {
    KORVEL_ASSERT( m_CXScheduler.get() );
    WaitForParentStopRequest( limit, stopEvent, standardInput );
    PushQuit( *m_CXScheduler );
}

void SenderService::RequestLocalStopOnGlobalStop( StopEvent& localStop ) {
    pollfd fds[2] = { { m_stopEvent.ReadFd(), POLLIN, 0 }, { localStop.ReadFd(), POLLIN, 0 } };
    for ( ;; ) {
        int const result = ::poll( fds, 2, -1 );
        if ( result >= 0 ) {
            break;
        }
        if ( errno != EINTR ) {
            KORVEL_LOG(
                0, "RequestLocalStopOnGlobalStop failed: " << ErrnoToString( errno ) << std::endl );
            break;
        }
    }
    localStop.RequestStop();
}

ChildRunOutcome SenderService::RunChildProcess( std::string const& arguments,
                                                TimeDifference runTime,
                                                TimeDifference exitTimeout,
                                                StopEvent& stopEvent,
                                                ChildProcessModel& childProcessModel ) {
    KORVEL_LOG( 0, "Spawning child process: " << arguments << std::endl );
    ChildProcessOptions options( "\"" + ExecutableInfo::GetExecutablePath() + "\" " + arguments );
    options.Env( "KORVEL_CLIENT_ROOT_PID", std::to_string( ::getpid() ) )
        .Stdin( ChildProcessStdio::Pipe() )
        .UseProcessGroup( true )
        .KillOnClose( true );
    for ( char const* name : kDroppedChildVariables ) {
        options.DropInheritedEnv( name );
    }
    MonotonicTime const started = m_clock.NowMonotonic();
    auto child = childProcessModel.Spawn( options );
    ChildRunOutcome outcome;
    auto finish = [&]() -> ChildRunOutcome& {
        outcome.ran = m_clock.NowMonotonic() - started;
        return outcome;
    };

    if ( child->WaitFor( runTime, stopEvent ) ) {
        KORVEL_LOG( 0, "Child process exited: " << arguments << std::endl );
        outcome.exitCode = child->ExitCode();
        return finish();
    }
    outcome.askedToStop = true;
    KORVEL_LOG( 0, "Requesting stop in child process: " << arguments << std::endl );
    try {
        child->Stdin().End();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to request stop in child process: "
                           << arguments << ": " << WhatOfCaughtException() << std::endl );
        return finish();
    }
    if ( child->WaitFor( exitTimeout ) ) {
        KORVEL_LOG( 0, "Child process exited after stop requested: " << arguments << std::endl );
        outcome.exitCode = child->ExitCode();
        return finish();
    }
    KORVEL_LOG(
        0, "Killing child process because it did not stop in time: " << arguments << std::endl );
    try {
        child->Kill();
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to kill child process: " << arguments << ": "
                                                        << WhatOfCaughtException() << std::endl );
    }
    return finish();
}

Potential<int> SenderService::SpawnChild( std::string const& arguments,
                                          TimeDifference runTime,
                                          TimeDifference exitTimeout,
                                          StopEvent& stopEvent,
                                          ChildProcessModel& childProcessModel ) {
    return RunChildProcess( arguments, runTime, exitTimeout, stopEvent, childProcessModel )
        .exitCode;
}

// ---------------------------------------------------------------------------------------------

// Held for the supervisor's life: a second supervisor on the same folder cannot take it.
class SingleInstanceLock {
public:
    explicit SingleInstanceLock( std::string const& folder ) {
        std::string const path = folder + "/KorvelClient.lock";
        m_fd = ::open( path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600 );
        if ( m_fd < 0 ) {
            throw ErrnoException( "Unable to open supervisor lock file " + path, errno );
        }
        if ( ::flock( m_fd, LOCK_EX | LOCK_NB ) != 0 ) {
            int const error = errno;
            ::close( m_fd );
            if ( error == EWOULDBLOCK ) {
                throw DetailedException( "Another KorvelClient supervisor is already running in " +
                                         folder );
            }
            throw ErrnoException( "Unable to lock supervisor lock file " + path, error );
        }
    }

    ~SingleInstanceLock() { ::close( m_fd ); }

    SingleInstanceLock( SingleInstanceLock const& ) = delete;
    SingleInstanceLock& operator=( SingleInstanceLock const& ) = delete;

private:
    int m_fd = -1;
};

UnixSenderService::UnixSenderService( StopEvent& stopEvent, bool runsAsService )
    : SenderService( stopEvent ),
      m_instanceLock( runsAsService ? std::make_unique<SingleInstanceLock>(
                                          ExecutableInfo::GetExecutableFolderPath() )
                                    : nullptr ),
      m_signals( std::make_unique<UnixServiceSignals>( m_threadModel, stopEvent ) ),
      m_settingsDatabase( std::make_unique<SQLiteAppConfigDB>(
          SQLiteAppConfigDB::AppName::Client,
          stopEvent,
          m_threadModel,
          runsAsService ? SQLiteAppConfigDB::ActionWhenCorrupt::RestoreFromBackup
                        : SQLiteAppConfigDB::ActionWhenCorrupt::Ignore ) ),
      m_settings( &m_settingsDatabase->GetAppConfig() ) {}

UnixSenderService::~UnixSenderService() {
    // The log output goes before the objects whose threads may still log.
    m_logOutput.Reset();
    m_mainChild.reset();
}

MainChild& UnixSenderService::GetMainChild() {
    if ( !m_mainChild ) {
        m_mainChild = std::make_unique<MainChild>( *this );
    }
    return *m_mainChild;
}

void UnixSenderService::SetMainChildServices( std::unique_ptr<MainChildServices> services ) {
    GetMainChild().SetServices( std::move( services ) );
}

void UnixSenderService::SetClientRunComponentFactory(
    std::unique_ptr<ClientRunComponentFactory> components ) {
    GetMainChild().SetComponentFactory( std::move( components ) );
}

void UnixSenderService::Run( int /*argc*/, char** /*argv*/ ) {
    m_signals->LogOnStopRequest();
    m_settingsDatabase->TryBackupIfNoBackupExists();
    SetConvertSigsToCryptoPPFlag( GetAppConfig().GetBoolOr( "ConvertSigsToCryptoPPFlag", true ) );
    std::string const folder = SetUpConfigFolder( true );
    std::string const logsFolder = folder + "/Logs";
    MigrateClientLogs( folder, logsFolder );
    StartLogging( false, logsFolder );
    KORVEL_LOG( 0, "Korvel Client Version: " << ExecutableInfo::GetExeVersion() << std::endl );
    KORVEL_LOG( 0, "Begin Log" << std::endl );

    auto monitorThread = m_threadModel.NewThread( [this] { LaunchMonitor(); } );
    try {
        LaunchMainChild( m_childProcessModel, m_stopEvent );
    } catch ( ... ) {
        m_stopEvent.RequestStop();
        monitorThread.Reset();
        throw;
    }
    m_stopEvent.RequestStop();
    monitorThread.Reset();
    KORVEL_LOG( 0, "End Log" << std::endl );
}

void UnixSenderService::LaunchMainChild( ChildProcessModel& childProcessModel,
                                         StopEvent& stopEvent ) {
    RespawnBackoff backoff;
    try {
        while ( !stopEvent.IsStopped() ) {
            RestoreConfigIfCorrupt();
            TimeDifference const runTime = MaybeRandomize( GetResetTimes() ).client;
            TimeDifference pause = kMainChildPause;
            try {
                TimeDifference const exitTimeout = GetChildExitTimeout();
                ChildRunOutcome const outcome =
                    RunChildProcess( "-c", runTime, exitTimeout, stopEvent, childProcessModel );
                if ( outcome.askedToStop ) {
                    backoff.Reset();
                } else {
                    pause = backoff.After( outcome.ran, kMainChildPause );
                }
            } catch ( ... ) {
                KORVEL_LOG( 0,
                            "Child exited abnormally: " << WhatOfCaughtException() << std::endl );
                pause = backoff.After( 0, kMainChildPause );
            }
            stopEvent.WaitFor( pause );
            BackupConfigIfValid();
        }
    } catch ( ... ) {
        stopEvent.RequestStop();
        throw;
    }
    stopEvent.RequestStop();
}

void UnixSenderService::LaunchMonitor() {
    RespawnBackoff backoff;
    try {
        bool disabled = GetAppConfig().GetBoolOr( "DisableVexil", false );
        while ( !m_stopEvent.IsStopped() ) {
            TimeDifference pause = kMonitorIdlePause;
            if ( !disabled && GetMonitorMode() != 0 ) {
                TimeDifference const runTime = MaybeRandomize( GetResetTimes() ).monitor;
                try {
                    TimeDifference const exitTimeout = GetChildExitTimeout();
                    ChildRunOutcome const outcome = RunChildProcess(
                        "-m", runTime, exitTimeout, m_stopEvent, m_childProcessModel );
                    if ( outcome.exitCode.Exists() && outcome.exitCode.Get() == 0 ) {
                        // An orderly end: at once, unless it keeps ending soon on its own.
                        if ( outcome.askedToStop ) {
                            backoff.Reset();
                            pause = 0;
                        } else {
                            pause = backoff.After( outcome.ran, 0 );
                        }
                    }
                } catch ( ... ) {
                    KORVEL_LOG(
                        0, "Vexil exited abnormally: " << WhatOfCaughtException() << std::endl );
                }
            }
            disabled = GetAppConfig().GetBoolOr( "DisableVexil", false );
            if ( pause.Seconds() > 0 ) {
                m_stopEvent.WaitFor( pause );
            }
        }
    } catch ( ... ) {
        m_stopEvent.RequestStop();
        throw;
    }
    m_stopEvent.RequestStop();
}

AppConfig& UnixSenderService::GetAppConfig() {
    return *m_settings;
}

int UnixSenderService::CallVexilLegacyMonitor() {
    return 1;
}

std::int32_t UnixSenderService::GetMonitorMode() {
    boost::system::error_code error;
    bool const library = fs::exists( fs::symlink_status( GetExtensionLibraryPath(), error ) );
    bool const signature = fs::exists( fs::symlink_status( GetExtensionSignaturePath(), error ) );
    return library && signature ? 1 : 0;
}

std::string UnixSenderService::GetConfigFolderPath() {
    return m_configFolder;
}

NetworkConfig* UnixSenderService::GetNetworkConfigPtr() {
    return m_mainChild ? m_mainChild->GetNetworkConfigPtr() : nullptr;
}

void UnixSenderService::RestoreConfigIfCorrupt() {
    if ( m_settingsDatabase->IsCorrupt() ) {
        m_settingsDatabase->TryRestore();
        RestoreServerNameIfNotExists( GetAppConfig(), ExecutableInfo::GetExecutableFolderPath() );
    }
}

void UnixSenderService::BackupConfigIfValid() {
    m_settingsDatabase->TryBackup();
}

void UnixSenderService::RefreshConfiguration( StopEvent& stopEvent ) {
    GetMainChild().RefreshConfiguration( stopEvent );
}

int UnixSenderService::RunChild() {
    return GetMainChild().RunChild();
}

int UnixSenderService::RunScriptChild() {
    SensorEnvironment environment( GetThreadModel() );
    ClientScriptChildEngine engine( GetChildProcessModel(), GetThreadModel(), GetClock(),
                                    GetStopEvent(), environment, &GetAppConfig() );
    return RunScriptChildRole( GetAppConfig(), ExecutableInfo::GetExecutableFolderPath(),
                               GetChildProcessModel(), engine,
                               [this]( std::string const& logsFolder, bool disabled ) {
                                   StartLogging( false, logsFolder );
                                   if ( disabled ) {
                                       DisableLogOutput();
                                   }
                               } );
}

// ---------------------------------------------------------------------------------------------

namespace {

// The regular files directly in the folder, listed before any is moved.
std::vector<fs::path> RegularFilesIn( std::string const& folder ) {
    std::vector<fs::path> files;
    for ( fs::directory_iterator it( folder ), end; it != end; ++it ) {
        if ( fs::is_regular_file( it->symlink_status() ) ) {
            files.push_back( it->path() );
        }
    }
    return files;
}

// Moves the file to the target name, or deletes it when that name is taken.
void MoveUnlessTaken( fs::path const& file, fs::path const& target ) {
    if ( fs::exists( fs::symlink_status( target ) ) ) {
        fs::remove( file );
    } else {
        fs::rename( file, target );
    }
}

}  // namespace

void MigrateClientLogs( std::string const& fromFolder, std::string const& toFolder ) {
    try {
        if ( !fs::is_directory( fromFolder ) ) {
            return;
        }
        fs::create_directories( toFolder );
        for ( fs::path const& file : RegularFilesIn( fromFolder ) ) {
            std::string const name = file.filename().string();
            if ( IsClientLogName( name ) ) {
                MoveUnlessTaken( file, fs::path( toFolder ) / name );
            }
        }
        for ( fs::path const& file : RegularFilesIn( toFolder ) ) {
            std::string const name = file.filename().string();
            if ( name.compare( 0, 4, "log_" ) == 0 && IsClientLogName( name ) ) {
                MoveUnlessTaken( file, fs::path( toFolder ) / ( "log" + name.substr( 4 ) ) );
            }
        }
    } catch ( ... ) {
        // An unfinished migration is taken up again at the next start.
    }
}
