// KDownloaderRunner.cpp - runs the downloader program once per URL, each on a thread of its own.

#include "Server/FileChunks/KDownloaderRunner.h"

#include <cmath>

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Foundation/PercentEncoding.h"
#include "Runtime/ChildProcess.h"
#include "Runtime/ChildProcessOptions.h"

namespace {

// The program inherits nothing of the server's environment: no proxy, library path or locale
// variable of the server's reaches it. Its settings come from the server's settings database.
constexpr char kChildPath[] = "/usr/sbin:/usr/bin:/sbin:/bin";

std::string Encoded( std::string const& text ) {
    return PercentEncodeString( text, true );
}

}  // namespace

KDownloaderRunner::KDownloaderRunner( std::string const& programPath,
                                      ChildProcessModel& childProcessModel,
                                      ThreadModel const& threadModel,
                                      StopEvent const& stopEvent )
    : m_programPath( programPath ),
      m_childProcessModel( childProcessModel ),
      m_downloads( threadModel ),
      m_stopEvent( stopEvent ) {}

KDownloaderRunner::~KDownloaderRunner() {
    // The threads read the members below the group, so they are joined before any goes.
    m_downloads.Join();
}

std::vector<std::string> KDownloaderRunner::MakeArguments(
    std::string const& programPath,
    std::string const& url,
    std::string const& hash,
    boost::filesystem::path const& progressFile,
    boost::filesystem::path const& uploadHostsFile,
    std::set<std::string> const* privateHostsAllowed ) {
    std::vector<std::string> arguments{ programPath,
                                        "download",
                                        Encoded( progressFile.string() ),
                                        Encoded( url ),
                                        hash.empty() ? std::string( "0" ) : Encoded( hash ),
                                        Encoded( uploadHostsFile.string() ) };
    if ( privateHostsAllowed != nullptr ) {
        std::string hosts;
        for ( std::string const& host : *privateHostsAllowed ) {
            hosts += ( hosts.empty() ? "" : "," ) + host;
        }
        arguments.push_back( "private-hosts=" + Encoded( hosts ) );
    }
    return arguments;
}

std::string KDownloaderRunner::MakeCommandLine( std::vector<std::string> const& arguments ) {
    std::string line;
    for ( std::size_t i = 0; i < arguments.size(); ++i ) {
        if ( i > 0 ) {
            line += ' ';
        }
        // The word "download" and the hash stand bare; the rest are quoted.
        bool const quoted = i != 1 && i != 4;
        line += quoted ? '"' + arguments[i] + '"' : arguments[i];
    }
    return line;
}

void KDownloaderRunner::TriggerDownload( std::string const& url,
                                         std::string const& hash,
                                         boost::filesystem::path const& progressFile,
                                         boost::filesystem::path const& uploadHostsFile ) {
    Start( MakeArguments( m_programPath, url, hash, progressFile, uploadHostsFile ), url );
}

void KDownloaderRunner::TriggerDownload( std::string const& url,
                                         std::string const& hash,
                                         boost::filesystem::path const& progressFile,
                                         boost::filesystem::path const& uploadHostsFile,
                                         std::set<std::string> const& privateHostsAllowed ) {
    Start( MakeArguments( m_programPath, url, hash, progressFile, uploadHostsFile,
                          &privateHostsAllowed ),
           url );
}

void KDownloaderRunner::Start( std::vector<std::string> arguments, std::string const& url ) {
    m_downloads.CreateThread(
        [this, arguments = std::move( arguments )]() { LaunchKDownloader( arguments ); }, url );
}

bool KDownloaderRunner::IsDownloading( std::string const& url ) const {
    return m_downloads.HasRunningThread( url );
}

void KDownloaderRunner::SetProcessTimeout( TimeDifference timeout ) {
    m_processTimeoutSeconds.store( timeout.Seconds() );
}

TimeDifference KDownloaderRunner::ProcessTimeout() const {
    double const seconds = m_processTimeoutSeconds.load();
    // Before the settings arrive the time-out is 0, which must not kill a download at once.
    if ( !std::isfinite( seconds ) || seconds <= 0 ) {
        return kDefaultProcessTimeoutSeconds;
    }
    return seconds;
}

void KDownloaderRunner::LaunchKDownloader( std::vector<std::string> const& arguments ) {
    std::string const commandLine = MakeCommandLine( arguments );
    try {
        KORVEL_LOG( 90, "Begin Download: " << commandLine );
        ChildProcessOptions options( arguments );
        options.DropInheritedEnv( "*" ).Env( "PATH", kChildPath );
        Owned<ChildProcess*, DisposeByDeleting> child = m_childProcessModel.Spawn( options );
        if ( !child->WaitFor( ProcessTimeout(), m_stopEvent ) ) {
            child->Kill();
            KORVEL_LOG( 0, "Download command timed out: " << commandLine );
        }
        KORVEL_LOG( 90, "End Download: " << commandLine );
    } catch ( ... ) {
        KORVEL_LOG( 0, "Download threw exception: " << WhatOfCaughtException() );
    }
}
