// PlatformTime.h - reading the system's wall and monotonic clocks.

#pragma once

#include <cstdint>

#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"

// Reads CLOCK_MONOTONIC. Stateless and embedded by value in the clocks; safe from any thread.
class LinuxMonotonicClock {
public:
    // Throws ErrnoException "Failed to get monotonic time" if the clock cannot be read.
    MonotonicTime Now() const;
};

// The platform's wall clock.
class PlatformTime {
public:
    PlatformTime() = delete;

    static AbsoluteTime NowSystemTime();

    // Milliseconds since 1970-01-01T00:00:00Z.
    static std::int64_t NowUnixTimeMillis();
};
