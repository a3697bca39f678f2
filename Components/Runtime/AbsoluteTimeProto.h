// AbsoluteTimeProto.h - conversions between AbsoluteTime and its protobuf message.

#pragma once

#include <memory>

#include "Runtime/AbsoluteTime.h"

class AbsoluteTimeProto;

// A new message with epoch_millis always set: milliseconds since AbsoluteTimeEpoch(), with
// fraction.
std::unique_ptr<AbsoluteTimeProto> ToAbsoluteTimeProto( AbsoluteTime const& time );

// A message without epoch_millis reads as AbsoluteTimeEpoch().
AbsoluteTime FromAbsoluteTimeProto( AbsoluteTimeProto const& proto );
