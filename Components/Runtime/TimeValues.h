// TimeValues.h - the three time value types: AbsoluteTime, TimeDifference and MonotonicTime.

#pragma once

#include "Runtime/AbsoluteTime.h"
#include "Runtime/MonotonicTime.h"
#include "Runtime/TimeDifference.h"
