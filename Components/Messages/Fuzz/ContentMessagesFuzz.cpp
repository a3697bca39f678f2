// ContentMessagesFuzz.cpp - fuzz target of the sensor, setting, auto-update and computer-group
// readers; the first octet picks one, and whatever is read must write and read back the same.

#include <utility>

#include "Messages/ContentMessages.h"
#include "Messages/Fuzz/MessageReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<std::pair<AddSensorMessageClear, AddSensorMessageSigned>,
                               std::pair<ClientSettingMessageClear, ClientSettingMessageSigned>,
                               std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned>,
                               ComputerGroupMessageSigned, ComputerGroupMessageEntrySigned>(
        data, size );
}
