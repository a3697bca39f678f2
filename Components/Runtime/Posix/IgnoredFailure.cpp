// IgnoredFailure.cpp - logging a failed system call that a destructor or release must not throw.

#include "Runtime/Posix/IgnoredFailure.h"

#include "Foundation/Exceptions.h"
#include "Foundation/LogStream.h"

namespace Posix {

void LogIgnoredFailure( char const* text, int error ) noexcept {
    KORVEL_LOG( 0, "Error: " << text << ": " << ErrnoToString( error ) << std::endl );
}

void LogIgnoredException() noexcept {
    KORVEL_LOG( 0, "Error: " << WhatOfCaughtException() << std::endl );
}

}  // namespace Posix
