// main.cpp - the entry point of KorvelKDownloader: one download of a URL for the server, whose
// outcome is written to the progress file it is given.

#include <iostream>
#include <string>
#include <vector>

#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Config/MockAppConfig.h"
#include "Config/SQLiteAppConfigDB.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Download/Downloader.h"
#include "Download/DownloaderCommandLine.h"
#include "Download/PrivateTargets.h"
#include "Download/URLAuthMap.h"
#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"
#include "Logging/StreamLogOutput.h"
#include "Runtime/Posix/FileDescriptor.h"
#include "Runtime/Posix/ThreadModel.h"

namespace fs = boost::filesystem;

namespace {

// Downloads running at once on this computer, counted by lock files in the download folder.
constexpr int kConcurrentDownloadsLimit = 10;

// The server's settings database beside this program, never written here; the downloader needs
// only the trusted host names of the server's peers from it.
void ReadServerSettings( AppConfig& config ) {
    fs::path const path = SQLiteAppConfigDB::GetDatabasePath( SQLiteAppConfigDB::AppName::Server );
    if ( !fs::exists( path ) ) {
        KORVEL_LOG( 10, "No server settings at " << path.string() );
        return;
    }
    config.SetString( "TrustedHostList", ReadTrustedHostList( path.string() ) );
}

}  // namespace

// Exit status 0 whenever a download ran, whatever its outcome: the server reads that from the
// progress file. 1 for a command line or set-up that did not let it run.
int main( int argc, char** argv ) {
    Posix::SetKorvelUmask();
    StreamLogOutput log( std::cerr );
    ScopedLogOutput logging( log );
    try {
        DownloaderCommand const command =
            ParseDownloaderCommandLine( std::vector<std::string>( argv + 1, argv + argc ) );
        if ( !InitializeCryptosystemNoFIPS() ) {
            return 1;
        }
        if ( command.refusePrivateTargets ) {
            PrivateTargets::Refuse( command.privateHostsAllowed );
        }
        MockAppConfig config;
        ReadServerSettings( config );
        Posix::ThreadModel threads;
        std::string const folder = fs::absolute( command.progressFile ).parent_path().string();
        Downloader downloader( threads, config, URLAuthMap(), command.progressFile, command.url,
                               command.hash, command.uploadHostsFile, false, false, folder, "",
                               kConcurrentDownloadsLimit );
        downloader.Run();
        return 0;
    } catch ( ... ) {
        std::cerr << WhatOfCaughtException() << std::endl;
        return 1;
    }
}
