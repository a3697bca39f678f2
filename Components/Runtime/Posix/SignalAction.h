// SignalAction.h - installing signal handlers that interrupt blocking calls.

#pragma once

#include <signal.h>

namespace Posix {

// Installs handler with an empty mask and no flags: calls it interrupts fail with EINTR instead
// of restarting. The old action goes to previous when that is not null.
void InstallSignalAction( int signal, void ( *handler )( int ), struct sigaction* previous );
void InstallSignalAction( int signal, void ( *handler )( int ) );

// A handler that does nothing: the signal neither ends the process nor is ignored, so it only
// interrupts blocking calls.
void InstallEmptySignalAction( int signal );

}  // namespace Posix
