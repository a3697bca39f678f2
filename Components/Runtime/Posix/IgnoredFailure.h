// IgnoredFailure.h - logging a failed system call that a destructor or release must not throw.

#pragma once

namespace Posix {

// Logs "Error: <text>: <error text>" at level 0 on the general log. Never throws.
void LogIgnoredFailure( char const* text, int error ) noexcept;

// Logs "Error: " and the text of the exception being handled at level 0; call only inside a
// catch block. Never throws.
void LogIgnoredException() noexcept;

}  // namespace Posix
