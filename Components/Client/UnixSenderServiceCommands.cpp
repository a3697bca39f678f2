// UnixSenderServiceCommands.cpp - the service object's quarantine and runscript operations.

#include <iostream>

#include "Client/ClientCommands.h"
#include "Client/SenderService.h"
#include "Foundation/Exceptions.h"
#include "Foundation/ExecutableInfo.h"

int UnixSenderService::RunQuarantine( std::string const& command, unsigned int sensorId ) {
    try {
        // The default sensors folder lies below the configuration folder.
        SetUpConfigFolder( true );
        return RunSensorQuarantine( *this, command, sensorId, std::cout, std::cerr );
    } catch ( ... ) {
        std::cerr << "Error: " << WhatOfCaughtException() << std::endl;
        return 1;
    }
}

int UnixSenderService::RunScript( std::string const& engine, std::string const& file ) {
    return RunScriptCommand(
        ExecutableInfo::GetExecutableFolderPath(), engine, file,
        [this]( std::string const& wrapped ) { return EvaluateScriptAsSensor( *this, wrapped ); },
        std::cout, std::cerr );
}
