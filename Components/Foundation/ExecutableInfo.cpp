// ExecutableInfo.cpp - the running executable's version, path, name and folder, and its parent's.

#include "Foundation/ExecutableInfo.h"

#include <unistd.h>

#include "Foundation/Exceptions.h"
#include "Foundation/NumericConversion.h"

namespace {

// Targets of 4096 bytes or more are cut to 4095, the buffer keeping room as the C API did.
std::string ReadLink( std::string const& link ) {
    char buffer[4096];
    ssize_t const length = readlink( link.c_str(), buffer, sizeof buffer - 1 );
    if ( length < 0 ) {
        throw DetailedException( "Unable to get path from " + link );
    }
    return std::string( buffer, Narrow<unsigned long>( length ) );
}

}  // namespace

std::string ExecutableInfo::GetExeVersion() {
    return "7.2.314.3211";
}

std::string ExecutableInfo::GetExecutablePath() {
    return ReadLink( "/proc/self/exe" );
}

std::string ExecutableInfo::GetParentExecutablePath() {
    return ReadLink( "/proc/" + std::to_string( getppid() ) + "/exe" );
}

std::string ExecutableInfo::GetFileName() {
    std::string const path = GetExecutablePath();
    std::size_t const slash = path.rfind( '/' );
    return slash == std::string::npos ? path : path.substr( slash + 1 );
}

std::string ExecutableInfo::GetExecutableFolderPath() {
    std::string path = GetExecutablePath();
    std::size_t const slash = path.rfind( '/' );
    if ( slash != std::string::npos ) {
        path.resize( slash );
    }
    return path;
}
