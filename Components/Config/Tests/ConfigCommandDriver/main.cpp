// main.cpp - runs the config command on the settings database named by the first argument, for
// tests that drive it as a separate process.

#include <iostream>
#include <string>
#include <vector>

#include "Config/AppConfigCLI.h"
#include "Config/SQLiteAppConfig.h"
#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Runtime/Cryptosystem.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

// Usage: ConfigCommandDriver <database path> [<word>...]; exits with the command's status, or 2
// when the database cannot be opened.
int main( int argc, char** argv ) {
    if ( argc < 2 ) {
        std::cerr << "Usage: ConfigCommandDriver <database path> [<word>...]" << std::endl;
        return 2;
    }
    // What start-up will do: the process-wide cryptosystem, then the user's key file.
    OpenSSLCryptosystem cryptosystem;
    InstallKorvelCryptosystem( &cryptosystem );
    StopEvent stop;
    Posix::ThreadModel threads;
    std::vector<std::string> words( argv + 2, argv + argc );
    try {
        CurrentUserKeyEncryptionKey::Init();
        SQLiteAppConfig config( argv[1], 60, stop, threads );
        return AppConfigCLI::RunConfigCommand( config, words, std::cout, std::cerr );
    } catch ( ... ) {
        std::cerr << "Failed to open settings database: " << WhatOfCaughtException() << std::endl;
        return 2;
    }
}
