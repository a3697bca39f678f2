// StringMessagesFuzz.cpp - fuzz target of the string hash and string retry readers; the first
// octet picks one.

#include "Messages/Fuzz/MessageReaderFuzz.h"
#include "Messages/StringHashMessage.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<StringHashMessage, StringRetryMessage, StringRetryMessageSigned>(
        data, size );
}
