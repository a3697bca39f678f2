// SharedChildProcessModel.h - the one child-process model of a test or benchmark process.

#pragma once

#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"

// A process has one child wait thread, which a model owns, so a second model alive at the same
// time fails its construction. Code that keeps a model for the rest of the process, or shares
// one binary with code that does, takes this one; made on first use and never replaced.
inline ChildProcessModel& SharedChildProcessModel() {
    static Posix::ThreadModel threadModel;
    static CStandardClock clock;
    static Unix::ChildProcessModel model( clock, threadModel );
    return model;
}
