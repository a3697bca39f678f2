// SignalAction.cpp - installing signal handlers that interrupt blocking calls.

#include "Runtime/Posix/SignalAction.h"

#include <errno.h>

#include <string>

#include "Foundation/Exceptions.h"

namespace Posix {

namespace {

void EmptySignalHandler( int ) {}

}  // namespace

void InstallSignalAction( int signal, void ( *handler )( int ), struct sigaction* previous ) {
    struct sigaction action = {};
    action.sa_handler = handler;
    if ( sigemptyset( &action.sa_mask ) == -1 ) {
        throw ErrnoException( "Failed on sigemptyset", errno );
    }
    action.sa_flags = 0;
    if ( sigaction( signal, &action, previous ) == -1 ) {
        throw ErrnoException( "Failed set signal handler for signal " + std::to_string( signal ),
                              errno );
    }
}

void InstallSignalAction( int signal, void ( *handler )( int ) ) {
    InstallSignalAction( signal, handler, nullptr );
}

void InstallEmptySignalAction( int signal ) {
    InstallSignalAction( signal, &EmptySignalHandler );
}

}  // namespace Posix
