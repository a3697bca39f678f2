// main.cpp - a stand-in for the agent's executable in tests: the supervisor and its child roles
// over the real service object, with a few test behaviours chosen by environment variables.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "Client/SenderService.h"
#include "Config/AppConfig.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"
#include "Runtime/StopEvent.h"

namespace {

std::string Variable( char const* name ) {
    char const* value = std::getenv( name );
    return value == nullptr ? std::string( "-" ) : std::string( value );
}

std::string DescriptorKind( int fd ) {
    struct stat status {};

    if ( ::fstat( fd, &status ) != 0 ) {
        return "closed";
    }
    if ( S_ISFIFO( status.st_mode ) ) {
        return "pipe";
    }
    if ( S_ISCHR( status.st_mode ) ) {
        return "char";
    }
    return "other";
}

// One line per start of a role, appended to the file KORVEL_TEST_RECORD names.
void Record( std::string const& role ) {
    char const* path = std::getenv( "KORVEL_TEST_RECORD" );
    if ( path == nullptr ) {
        return;
    }
    timespec now{};
    ::clock_gettime( CLOCK_MONOTONIC, &now );
    std::ostringstream line;
    line << role << " pid=" << ::getpid() << " pgid=" << ::getpgrp() << " ppid=" << ::getppid()
         << " root=" << Variable( "KORVEL_CLIENT_ROOT_PID" )
         << " preload=" << Variable( "LD_PRELOAD" ) << " libpath=" << Variable( "LD_LIBRARY_PATH" )
         << " python=" << Variable( "PYTHONPATH" ) << " kept=" << Variable( "KORVEL_TEST_KEPT" )
         << " stdin=" << DescriptorKind( 0 ) << " time=" << now.tv_sec + now.tv_nsec / 1e9 << "\n";
    std::string const text = line.str();
    int const fd = ::open( path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600 );
    if ( fd >= 0 ) {
        (void)!::write( fd, text.data(), text.size() );
        ::close( fd );
    }
}

// The test signer's public key, when the test put one beside the executable.
void InstallTestSignerKey() {
    std::ifstream file( ExecutableInfo::GetExecutableFolderPath() + "/signer.der",
                        std::ios::binary );
    if ( file ) {
        std::ostringstream bytes;
        bytes << file.rdbuf();
        InstallKorvelCryptoSignerPublicKey( bytes.str() );
    }
}

// Puts the file KORVEL_TEST_SWAP_WITH names in the extension library's place.
void SwapExtensionLibrary() {
    std::string const replacement = Variable( "KORVEL_TEST_SWAP_WITH" );
    (void)::rename( replacement.c_str(), SenderService::GetExtensionLibraryPath().c_str() );
}

}  // namespace

int main( int argc, char** argv ) {
    ::umask( 027 );
    std::string const first = argc > 1 ? argv[1] : "";
    std::string const mode = Variable( "KORVEL_TEST_CHILD_MODE" );
    if ( first == "-c" ) {
        Record( "child" );
        if ( mode == "exit-now" ) {
            return 3;
        }
        if ( mode == "ignore-stop" ) {
            ::signal( SIGTERM, SIG_IGN );
            // A process of its own, as a sensor would be: it must end with the child.
            if ( ::fork() == 0 ) {
                Record( "grandchild" );
                for ( ;; ) {
                    ::pause();
                }
            }
            for ( ;; ) {
                ::pause();
            }
        }
    } else if ( first == "-m" ) {
        Record( "monitor" );
    }
    bool const service = argc < 2 || ( argc == 2 && first.rfind( "-d", 0 ) == 0 );
    try {
        StopEvent stopEvent;
        UnixSenderService sender( stopEvent, service );
        InitializeCryptosystemNoFIPS();
        InstallTestSignerKey();
        if ( std::getenv( "KORVEL_TEST_SWAP_WITH" ) != nullptr ) {
            SenderService::SetExtensionVerifiedHookForTesting( &SwapExtensionLibrary );
        }
        if ( service ) {
            Record( "supervisor" );
            sender.Run( argc, argv );
            return 0;
        }
        if ( first == "-c" ) {
            return sender.RunChild();
        }
        if ( first == "-m" ) {
            return sender.RunMonitor();
        }
        if ( first == "-a" ) {
            return sender.RunScriptChild();
        }
        // set <key> <number> | set-string <key> <text>: settings for the next start.
        if ( first == "set" && argc == 4 ) {
            sender.GetAppConfig().SetNumeric( argv[2], std::stoul( argv[3] ) );
            return 0;
        }
        if ( first == "set-string" && argc == 4 ) {
            sender.GetAppConfig().SetString( argv[2], argv[3] );
            return 0;
        }
        std::cerr << "unknown driver command\n";
        return 1;
    } catch ( ... ) {
        std::cerr << WhatOfCaughtException() << std::endl;
        return 1;
    }
}
