// StopEvent.h - the platform's stop event.

#pragma once

#include "Runtime/Posix/UnixStopEvent.h"

// The stop event of a process or a child: stopped once, never reset, waitable with poll.
class StopEvent : public UnixStopEvent {};
