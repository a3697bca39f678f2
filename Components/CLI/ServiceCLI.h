// ServiceCLI.h - tests on the raw argument list that decide whether a process runs as the service.

#pragma once

namespace ServiceCLI {

// Exactly one argument, and it begins with "-d": the supervisor in the foreground.
bool IsDebugCommand( int argc, char** argv );

// No argument, or a first argument that begins with "-d", "-e", "-i", "-s" or "-u".
bool IsServiceCommand( int argc, char** argv );

}  // namespace ServiceCLI
