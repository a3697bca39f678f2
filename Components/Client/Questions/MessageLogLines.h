// MessageLogLines.h - one log line for each message the agent receives or sends.

#pragma once

#include <utility>

#include "Messages/ContentMessages.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/QueryMessage.h"
#include "Messages/RingMessages.h"

class LogStream;

// The caller opens the statement at its level and adds the line end. Numbers in decimal, flags
// as "true" or "false".
LogStream& operator<<( LogStream& stream, QueryMessage const& message );
LogStream& operator<<( LogStream& stream, KeepAliveMessage const& message );
LogStream& operator<<(
    LogStream& stream,
    std::pair<ClientSettingMessageClear, ClientSettingMessageSigned> const& message );
LogStream& operator<<( LogStream& stream,
                       std::pair<AddSensorMessageClear, AddSensorMessageSigned> const& message );
LogStream& operator<<( LogStream& stream,
                       std::pair<EventValueMessageClear, EventValueMessageSigned> const& message );
LogStream& operator<<(
    LogStream& stream,
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned> const& message );
