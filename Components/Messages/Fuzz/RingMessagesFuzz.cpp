// RingMessagesFuzz.cpp - fuzz target of the ring maintenance readers; the first octet picks one.

#include "Messages/Fuzz/MessageReaderFuzz.h"
#include "Messages/RingMessages.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<AddNetConfigMessage, EndNetConfigMessage, KeepAliveMessage,
                               LastReportMessage>( data, size );
}
