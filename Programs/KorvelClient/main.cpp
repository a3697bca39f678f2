// main.cpp - the entry point of the KorvelClient executable: the supervisor, its child roles and
// the administrator's commands.

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include "CLI/ServiceCLI.h"
#include "Client/ClientCommandLine.h"
#include "Client/SenderService.h"
#include "Client/ServerNameSelection.h"
#include "Config/AppConfig.h"
#include "Config/CryptosystemStartup.h"
#include "Config/IniMigration.h"
#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Foundation/ProductNames.h"
#include "Runtime/Posix/FileDescriptor.h"
#include "Runtime/StopEvent.h"

namespace {

// Everything the agent keeps lives beside the executable, so a vanished folder is made again.
void EnsureExecutableFolder() {
    std::string const folder = ExecutableInfo::GetExecutableFolderPath();
    bool exists = false;
    try {
        exists = std::filesystem::exists( folder );
    } catch ( ... ) {
        std::cerr << "Error checking whether executable path exists: " << WhatOfCaughtException()
                  << std::endl;
    }
    if ( exists ) {
        return;
    }
    std::cerr << "Warning: Executable path does not exist: " << folder << std::endl;
    try {
        std::filesystem::create_directories( folder );
    } catch ( ... ) {
        std::cerr << "Error creating executable path: " << WhatOfCaughtException() << std::endl;
    }
}

// The config command only reads and writes settings, so it starts without FIPS mode: with
// FIPSMode set on a system that cannot run it, it is the one way left to clear the setting.
// The client's options are all switches, so the first word that is no option is the command.
bool IsConfigCommand( int argc, char** argv ) {
    for ( int i = 1; i < argc; ++i ) {
        if ( argv[i][0] != '-' ) {
            return std::strcmp( argv[i], "config" ) == 0;
        }
    }
    return false;
}

bool StartCryptosystem( AppConfig& settings, bool configCommand ) {
    if ( configCommand ) {
        return InitializeCryptosystemNoFIPS();
    }
    return InitializeCryptosystemPerhapsWithFIPS( settings, "fips.log" );
}

}  // namespace

int main( int argc, char** argv ) {
    bool serviceMode = true;
    if ( argc < 2 ) {
        if ( daemon( 1, 0 ) != 0 ) {
            std::cerr << "Failed to run process as daemon: " << ErrnoToString( errno ) << std::endl;
        }
    } else {
        serviceMode = ServiceCLI::IsDebugCommand( argc, argv );
    }
    Posix::SetKorvelUmask();
    EnsureExecutableFolder();

    try {
        StopEvent stopEvent;
        UnixSenderService service( stopEvent, serviceMode );
        AppConfig& settings = service.GetAppConfig();
        MigrateIniToAppConfig( GetClientIniPath(), settings, "" );
        if ( !StartCryptosystem( settings, !serviceMode && IsConfigCommand( argc, argv ) ) ) {
            return 1;
        }
        CurrentUserKeyEncryptionKey::Init();
        if ( serviceMode ) {
            std::string const executableFolder = ExecutableInfo::GetExecutableFolderPath();
            RestoreServerNameIfNotExists( settings, executableFolder );
            CreateServerNameBackupIfNotExists( settings, executableFolder );
            service.Run( argc, argv );
            return 0;
        }
        return ProcessClientCommandLine( argc, argv, service, std::cout, std::cerr );
    } catch ( ... ) {
        std::cerr << WhatOfCaughtException() << std::endl;
        return 1;
    }
}
