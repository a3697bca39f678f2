// main.cpp - the entry point of the KorvelServer executable: the server role over the settings of
// its folder, or the server's commands.

#include <signal.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <string>

#include <boost/program_options.hpp>

#include "Config/AppConfig.h"
#include "Config/CryptosystemStartup.h"
#include "Config/SQLiteAppConfigDB.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/LogStream.h"
#include "Runtime/Posix/FileDescriptor.h"
#include "Runtime/Posix/SignalAction.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"
#include "Server/Core/KorvelServer.h"
#include "Server/Core/ServerCommandLine.h"
#include "ServerInstanceLock.h"
#include "ServerSchemaCommand.h"

namespace {

// Read by the signal handlers, so all are lock-free atomics.
std::atomic<StopEvent*> g_runStopper{ nullptr };
std::atomic<int> g_restartRequested{ 0 };
std::atomic<int> g_endRequested{ 0 };

static_assert( std::atomic<StopEvent*>::is_always_lock_free &&
               std::atomic<int>::is_always_lock_free );

void StopRun() {
    if ( StopEvent* const stopper = g_runStopper.load() ) {
        stopper->RequestStop();
    }
}

// SIGTERM and SIGINT end the process; SIGHUP ends this run and starts the next.
void EndSignalHandler( int ) {
    g_endRequested.store( 1 );
    StopRun();
}

void RestartSignalHandler( int ) {
    g_restartRequested.store( 1 );
    StopRun();
}

void InstallServerSignals() {
    Posix::InstallSignalAction( SIGTERM, &EndSignalHandler );
    Posix::InstallSignalAction( SIGINT, &EndSignalHandler );
    Posix::InstallSignalAction( SIGHUP, &RestartSignalHandler );
    Posix::InstallEmptySignalAction( SIGPIPE );
    Posix::InstallEmptySignalAction( SIGUSR1 );
}

// Runs the server until SIGTERM or SIGINT, starting it again after each SIGHUP.
int RunServerRole( AppConfig& config, ThreadModel& threads ) {
    if ( !InitializeCryptosystemPerhapsWithFIPS( config, "fips.log" ) ) {
        return 1;
    }
    InstallServerSignals();
    for ( ;; ) {
        StopEvent stop;
        g_restartRequested.store( 0 );
        g_runStopper.store( &stop );
        // A signal between the start of the loop and here found no stop event to set.
        if ( g_endRequested.load() != 0 ) {
            stop.RequestStop();
        }
        try {
            GetKorvelServer().Run( stop, threads, config );
        } catch ( ... ) {
            g_runStopper.store( nullptr );
            throw;
        }
        g_runStopper.store( nullptr );
        if ( g_endRequested.load() != 0 || g_restartRequested.load() == 0 ) {
            return 0;
        }
        KORVEL_LOG( 0, "Restarting the Korvel server." << std::endl );
    }
}

// The program's own commands, beside the server's.
ProcessCLICommandTable ServerProgramCommands() {
    namespace po = boost::program_options;
    ProcessCLICommandTable commands;
    ProcessCLICommand& schema = commands["apply-schema"];
    schema.summary = "Give the empty database of SQLConnectionString the server's schema";
    schema.argumentsText = "[<schema file>]";
    schema.options.add_options()( "schema-file", po::value<std::string>(),
                                  "the schema file (default: the product's ServerSchema.sql)" );
    schema.positionalOptions.add( "schema-file", 1 );
    schema.handler = []( po::variables_map const&, po::variables_map const& command,
                         AppConfig& config, ThreadModel&, StopEvent&, std::ostream& out,
                         std::ostream& err ) {
        std::string const file = command.count( "schema-file" ) != 0
                                     ? command["schema-file"].as<std::string>()
                                     : FindServerSchemaFile();
        return ApplyServerSchema( config, file, out, err );
    };
    return commands;
}

}  // namespace

int main( int argc, char** argv ) {
    Posix::SetKorvelUmask();
    try {
        // A second server is turned away before it opens the settings the first one uses.
        std::unique_ptr<ServerInstanceLock> lock;
        if ( argc < 2 ) {
            lock =
                std::make_unique<ServerInstanceLock>( ExecutableInfo::GetExecutableFolderPath() );
        }
        Posix::ThreadModel threads;
        StopEvent settingsStop;
        SQLiteAppConfigDB settings( SQLiteAppConfigDB::AppName::Server, settingsStop, threads,
                                    SQLiteAppConfigDB::ActionWhenCorrupt::RestoreFromBackup );
        AppConfig& config = settings.GetAppConfig();
        if ( argc < 2 ) {
            return RunServerRole( config, threads );
        }
        // The commands only read and write settings and the database.
        if ( !InitializeCryptosystemNoFIPS() ) {
            return 1;
        }
        return ProcessServerCommandLine( argc, argv, config, threads, settingsStop, std::cout,
                                         std::cerr, ServerProgramCommands() );
    } catch ( ... ) {
        std::cerr << WhatOfCaughtException() << std::endl;
        return 1;
    }
}
