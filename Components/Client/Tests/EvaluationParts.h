// EvaluationParts.h - what a real Linux sensor evaluation interface stands on, for tests that
// build one.

#pragma once

#include "Client/Sensors/SensorDatabase.h"
#include "Client/Sensors/SensorEnvironment.h"
#include "Runtime/Clock.h"
#include "Runtime/Posix/ChildProcess.h"
#include "Runtime/Posix/ThreadModel.h"
#include "Runtime/StopEvent.h"

namespace SensorTest {

// An empty in-memory sensor store among them.
struct EvaluationParts {
    Posix::ThreadModel threadModel;
    CStandardClock clock;
    Unix::ChildProcessModel model{ clock, threadModel };
    StopEvent stop;
    SensorDatabase database{ ":memory:" };
    SensorEnvironment environment{ threadModel };
};

}  // namespace SensorTest
