// main.cpp - the entry point of the KorvelSensorDebugger executable.

#include <signal.h>

#include <iostream>

#include "Foundation/Exceptions.h"
#include "Runtime/Posix/FileDescriptor.h"
#include "Runtime/Posix/SignalAction.h"
#include "UnixKorvelSensorDebugger.h"

int main( int argc, char** argv ) {
    Posix::SetKorvelUmask();
    // A script child that ended makes the next request's write fail, not end the tool.
    Posix::InstallEmptySignalAction( SIGPIPE );
    try {
        UnixKorvelSensorDebugger debugger;
        return debugger.Run( argc, const_cast<char const**>( argv ) );
    } catch ( ... ) {
        std::cerr << "Error: " << WhatOfCaughtException() << std::endl;
        return 99;
    }
}
