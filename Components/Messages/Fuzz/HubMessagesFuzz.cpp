// HubMessagesFuzz.cpp - fuzz target of the hub message readers; the first octet picks one, and
// whatever is read must write and read back the same.

#include "Messages/Fuzz/MessageReaderFuzz.h"
#include "Messages/HubMessages.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<HubRegistrationDataMessage, HubGetRegistrationDataMessage,
                               HubClientStatusMessage, HubResetIDsMessage,
                               HubSendZoneServerDataMessage>( data, size );
}
