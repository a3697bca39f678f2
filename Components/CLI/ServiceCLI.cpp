// ServiceCLI.cpp - tests on the raw argument list that decide whether a process runs as the
// service.

#include "CLI/ServiceCLI.h"

#include <cstring>

#include "CLI/ValueTypes.h"

namespace ServiceCLI {

bool IsDebugCommand( int argc, char** argv ) {
    return argc == 2 && argv[1][0] == '-' && argv[1][1] == 'd';
}

bool IsServiceCommand( int argc, char** argv ) {
    if ( argc < 1 ) {
        return false;
    }
    if ( argc == 1 ) {
        return true;
    }
    char const* first = argv[1];
    return first[0] == '-' && first[1] != '\0' && std::strchr( "deisu", first[1] ) != nullptr;
}

}  // namespace ServiceCLI
