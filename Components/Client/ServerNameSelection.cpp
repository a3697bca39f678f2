// ServerNameSelection.cpp - server choice, name checks and the server-name backups.

#include "Client/ServerNameSelection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "Client/Sensors/Posix/UnixSensorEvaluation.h"
#include "Config/AppConfig.h"
#include "Foundation/Exceptions.h"
#include "Foundation/FileUtilities.h"
#include "Foundation/GetObjectFromString.h"
#include "Foundation/LogStream.h"
#include "Foundation/RenamingTempFileSink.h"
#include "Foundation/StringHelpers.h"
#include "Foundation/StringUtilities.h"
#include "Network/HostAndPort.h"
#include "Network/SocketAddress.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/ChildProcessOptions.h"
#include "Runtime/Clock.h"
#include "Runtime/StopEvent.h"
#include "Topology/NetworkConfig.h"

namespace {

char const* const kLoopbackHost = "localhost";
char const* const kNameSeparators = " \t\r\n,";
// Characters a "FILE:" name may not hold: the name is a plain file name beside the executable.
char const* const kRefusedFileNameCharacters = "!@#$%^&*?:|'\"`~<=>+/\\";
constexpr unsigned kDefaultServerPort = 17472;
constexpr unsigned kMaxServerPort = 65023;

bool IsRefusedScriptFileName( std::string const& name ) {
    return name.find_first_of( kRefusedFileNameCharacters ) != std::string::npos ||
           name.find( ".." ) != std::string::npos;
}

// Reads a script file that the agent, running as root, may run: a regular file reached without
// a link, owned by root or this user and writable by neither group nor others.
std::string ReadTrustedScriptFile( std::string const& path ) {
    int const fd = ::open( path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK );
    if ( fd < 0 ) {
        throw ErrnoException( "Failed to open file \"" + path + "\"", errno );
    }

    struct Closer {
        int fd;

        ~Closer() { ::close( fd ); }
    } closer{ fd };

    struct stat status {};

    if ( ::fstat( fd, &status ) != 0 ) {
        throw ErrnoException( "Failed to inspect file \"" + path + "\"", errno );
    }
    if ( !S_ISREG( status.st_mode ) ) {
        throw DetailedException( "Not a regular file: \"" + path + "\"" );
    }
    if ( status.st_uid != 0 && status.st_uid != ::geteuid() ) {
        throw DetailedException( "File is not owned by root or the agent's user: \"" + path +
                                 "\"" );
    }
    if ( ( status.st_mode & ( S_IWGRP | S_IWOTH ) ) != 0 ) {
        throw DetailedException( "File is writable by group or others: \"" + path + "\"" );
    }
    return FileUtils::ReadToEnd( fd, path );
}

// The script text the selection runs: the setting itself, or the content of the "FILE:" file.
std::string LoadScriptText( std::string script, std::string const& executableFolder ) {
    std::string const prefix = "FILE:";
    if ( script.compare( 0, prefix.size(), prefix ) != 0 ) {
        return script;
    }
    std::string const name = script.substr( prefix.size() );
    if ( IsRefusedScriptFileName( name ) ) {
        // The setting names a file; its own text is no script.
        KORVEL_LOG( 10, "ServerNameScript file name refused, no script is run. File: "
                            << script << std::endl );
        return std::string();
    }
    try {
        return ReadTrustedScriptFile( executableFolder + "/" + name );
    } catch ( ... ) {
        KORVEL_LOG( 10, "Unable to load ServerNameScript. Exception: "
                            << WhatOfCaughtException() << " File: " << script << std::endl );
        return std::string();
    }
}

void Shuffle( std::vector<std::string>& names ) {
    for ( int pass = 0; pass < 10; ++pass ) {
        for ( std::size_t i = 1; i < names.size(); ++i ) {
            std::size_t const j = static_cast<std::size_t>( std::rand() ) % ( i + 1 );
            std::swap( names[i], names[j] );
        }
    }
}

std::vector<std::string> SplitNames( std::string const& text ) {
    return MySplit( text, kNameSeparators );
}

void WriteBackupFile( std::string const& path, std::string const& content ) {
    RenamingTempFileSink sink( path );
    sink.Write( Range<std::uint8_t const*>(
        reinterpret_cast<std::uint8_t const*>( content.data() ),
        reinterpret_cast<std::uint8_t const*>( content.data() + content.size() ) ) );
    sink.End();
}

// Whether a backup file is there. A link planted in its place is removed, never followed.
bool Exists( std::string const& path ) {
    if ( FileUtils::RemoveLink( path ) ) {
        KORVEL_LOG( 0, "Removed the link at backup file " << path << std::endl );
        return false;
    }
    return boost::filesystem::exists( boost::filesystem::symlink_status( path ) );
}

// The backup file's content; nothing when it is missing or unreadable, which is logged.
std::optional<std::string> ReadBackupFile( std::string const& path ) {
    if ( !Exists( path ) ) {
        return std::nullopt;
    }
    try {
        return FileToString( path );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Failed to read backup file " << path << ": " << WhatOfCaughtException()
                                                     << std::endl );
        return std::nullopt;
    }
}

}  // namespace

void SetServerSelectionFailure( ServerNameFailureCounts& counts, std::string const& name ) {
    ++counts[name];
}

void ClearServerSelectionFailures( ServerNameFailureCounts& counts ) {
    counts.clear();
}

std::vector<std::string> UnixServerNameScriptRunner::Run( std::string const& script,
                                                          TimeDifference timeout,
                                                          StopEvent& stop,
                                                          std::string const& folder ) {
    SensorEvaluationResult const result = UnixRunScript(
        nullptr, {}, script, timeout, stop, folder, MakeSensorFilePrefix( folder, "ServerName" ),
        m_childProcessModel, m_clock, false, m_environment, 0, SensorEvaluationMode::Normal );
    switch ( result.ResultStatus() ) {
    case SensorEvaluationResult::ResultStatusType::Ok:
        return result.Strings();
    case SensorEvaluationResult::ResultStatusType::Timeout:
        return {};
    default:
        throw DetailedException( result.ErrorMessage() );
    }
}

void ResolveServerName( std::string const& name ) {
    GetHostAddresses( name );
}

void SelectServerName( AppConfig& settings, ServerSelectionContext const& context ) {
    std::string const serverName = settings.GetStringOr( "ServerName", kLoopbackHost );
    if ( serverName == "Sleep30" ) {
        context.stop.WaitFor( 30 );
    }
    std::string const listText = settings.GetStringOr( "ServerNameList", serverName );
    std::vector<std::string> names = SplitNames( listText );
    if ( names.size() >= 2 ) {
        settings.SetString( "ServerNameList", listText );
    }
    Shuffle( names );

    std::string const script =
        LoadScriptText( settings.GetStringOr( "OverrideServerNameScript",
                                              settings.GetStringOr( "ServerNameScript", "" ) ),
                        context.executableFolder );
    unsigned const timeout =
        settings.GetNumericWith( "ServerNameScriptTimeoutInSeconds", 30 ).Min( 1 ).Max( 600 ).Get();
    if ( !script.empty() ) {
        try {
            std::vector<std::string> const lines = context.scriptRunner.Run(
                script, TimeDifference( timeout ), context.stop, context.configFolder );
            std::string joined;
            for ( std::string const& line : lines ) {
                joined += line + "\n";
            }
            names = SplitNames( joined );
        } catch ( ... ) {
            KORVEL_LOG( 0, "Exception thrown from ServerNameScript: " << WhatOfCaughtException()
                                                                      << std::endl );
        }
    }

    std::vector<std::string> candidates;
    for ( std::string const& name : names ) {
        try {
            context.resolve( name );
            candidates.push_back( name );
        } catch ( ... ) {
            KORVEL_LOG( 0,
                        "Error resolving a ServerName: " << WhatOfCaughtException() << std::endl );
        }
    }
    std::string const lastGood = settings.GetStringOr( "LastGoodServerName", "" );
    if ( !lastGood.empty() ) {
        candidates.push_back( lastGood );
    }
    if ( candidates.empty() ) {
        return;
    }

    unsigned best = std::numeric_limits<unsigned>::max();
    std::string const* chosen = nullptr;
    for ( std::string const& name : candidates ) {
        unsigned const count = context.failureCounts[name];
        if ( count < best ) {
            best = count;
            chosen = &name;
        }
        if ( best == 0 ) {
            break;
        }
    }
    if ( chosen != nullptr ) {
        settings.SetString( "ServerName", *chosen );
        KORVEL_LOG( 10, "ServerNameSelected: " << *chosen << std::endl );
    }
}

SocketAddress GetDNS( Network& network,
                      std::string const& host,
                      unsigned port,
                      StopInterface& stop ) {
    return ResolveHost( network, stop, host, port );
}

bool CheckDNS( AppConfig& settings,
               Network& network,
               NetworkConfig const& networkConfig,
               StopInterface& runStop ) {
    std::string const host = settings.GetStringOr( "ServerName", kLoopbackHost );
    unsigned const port = settings.GetNumericWith( "ServerPort", kDefaultServerPort )
                              .Min( 0 )
                              .Max( kMaxServerPort )
                              .Get();
    bool changed = true;
    try {
        SocketAddress const resolved = GetDNS( network, host, port, runStop );
        changed = !( resolved == networkConfig.GetServerAddress( 0 ).Address() );
    } catch ( BasicException const& e ) {
        KORVEL_LOG(
            0, "Exception thrown from GetDNS.  Diagnostic Message: " << e.what() << std::endl );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Exception thrown from GetDNS.  No Diagnostic Message" << std::endl );
    }
    if ( changed ) {
        KORVEL_LOG( 0, "Server address has changed.  Requesting Reset." << std::endl );
        runStop.RequestStop();
    }
    return changed;
}

std::string ServerNameBackupFile( std::string const& executableFolder ) {
    return executableFolder + "/Backup/initial-server-name.txt";
}

std::string ServerPortBackupFile( std::string const& executableFolder ) {
    return executableFolder + "/Backup/initial-server-port.txt";
}

std::string LastGoodServerNameBackupFile( std::string const& executableFolder ) {
    return executableFolder + "/Backup/last-good-server-name.txt";
}

void RestoreServerNameIfNotExists( AppConfig& settings, std::string const& executableFolder ) {
    if ( !settings.GetValue( "ServerName" ).Exists() ) {
        if ( auto const name = ReadBackupFile( ServerNameBackupFile( executableFolder ) ) ) {
            settings.SetString( "ServerName", *name );
        }
    }
    if ( !settings.GetNumeric( "ServerPort" ).Exists() ) {
        unsigned port = 0;
        auto const text = ReadBackupFile( ServerPortBackupFile( executableFolder ) );
        if ( text && GetObjectFromString( *text, port ) && port != 0 ) {
            settings.SetNumeric( "ServerPort", port );
        }
    }
    if ( !settings.GetValue( "LastGoodServerName" ).Exists() ) {
        if ( auto const name =
                 ReadBackupFile( LastGoodServerNameBackupFile( executableFolder ) ) ) {
            settings.SetString( "LastGoodServerName", *name );
        }
    }
}

void CreateServerNameBackupIfNotExists( AppConfig const& settings,
                                        std::string const& executableFolder ) {
    Potential<std::string> const name = settings.GetString( "ServerName" );
    std::string const nameFile = ServerNameBackupFile( executableFolder );
    if ( name.Exists() && !name.Get().empty() && name.Get() != "0.0.0.0" && !Exists( nameFile ) ) {
        WriteBackupFile( nameFile, name.Get() );
    }
    Potential<unsigned> const port = settings.GetNumeric( "ServerPort" );
    std::string const portFile = ServerPortBackupFile( executableFolder );
    if ( port.Exists() && port.Get() != 0 && !Exists( portFile ) ) {
        WriteBackupFile( portFile, std::to_string( port.Get() ) );
    }
}

void BackupLastGoodServerNameIfChanged( AppConfig const& settings,
                                        std::string const& executableFolder ) {
    std::string const lastGood = settings.GetStringOr( "LastGoodServerName", "" );
    if ( lastGood.empty() ) {
        return;
    }
    std::string const file = LastGoodServerNameBackupFile( executableFolder );
    if ( ReadBackupFile( file ) != lastGood ) {
        WriteBackupFile( file, lastGood );
    }
}
