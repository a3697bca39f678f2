// MessageLogLines.cpp - the log lines of received and sent messages.

#include "Client/Questions/MessageLogLines.h"

#include "Foundation/LogStream.h"
#include "Messages/ContentMessages.h"
#include "Messages/Evidence.h"
#include "Messages/HypothesisVolumeControls.h"
#include "Messages/QueryMessage.h"
#include "Messages/RingMessages.h"
#include "Messages/StringHashMessage.h"

namespace {

char const* Flag( bool value ) {
    return value ? "true" : "false";
}

}  // namespace

LogStream& operator<<( LogStream& stream, QueryMessage const& message ) {
    return stream << "query message QID " << message.QuestionID() << " ttl=" << message.ttl
                  << " hopsPerReport=" << message.HopsPerReport()
                  << " numSelectWhats=" << message.SelectWhatHashes().size()
                  << " tested=" << message.tested << " passed=" << message.passed
                  << " MRtested=" << message.mrTested << " MRpassed=" << message.mrPassed;
}

LogStream& operator<<( LogStream& stream, KeepAliveMessage const& message ) {
    return stream << "keepalive message "
                  << " ttl=" << message.ttl << " InitialTTL=" << message.initialTTL
                  << " HopsPerReport=" << message.hopsPerReport
                  << " HopsFromLeader=" << message.hopsFromLeader
                  << " ReverseFlag=" << Flag( message.reverseFlag );
}

LogStream& operator<<(
    LogStream& stream,
    std::pair<ClientSettingMessageClear, ClientSettingMessageSigned> const& message ) {
    stream << "ClientSetting message "
           << " ttl=" << message.first.ttl << " Name=" << message.second.name;
    if ( message.second.isText ) {
        stream << " TextValue=" << message.second.textValue;
    } else {
        stream << " NumericValue=" << message.second.numericValue;
    }
    return stream << " Override=" << Flag( message.second.override );
}

LogStream& operator<<( LogStream& stream,
                       std::pair<AddSensorMessageClear, AddSensorMessageSigned> const& message ) {
    return stream << "AddSensor message "
                  << " ttl=" << message.first.ttl << " NameHash=" << message.second.nameHash
                  << " ContentHash=" << message.second.contentHash;
}

LogStream& operator<<( LogStream& stream,
                       std::pair<EventValueMessageClear, EventValueMessageSigned> const& message ) {
    return stream << "event " << message.second.event << " valued at " << message.second.value;
}

LogStream& operator<<(
    LogStream& stream,
    std::pair<ValueThresholdMessageClear, ValueThresholdMessageSigned> const& message ) {
    return stream << "volume controls  " << message.second.controls;
}
