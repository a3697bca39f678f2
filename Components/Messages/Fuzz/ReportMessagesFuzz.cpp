// ReportMessagesFuzz.cpp - fuzz target of the registration request, chunk request and report
// readers; the first octet picks one, and whatever is read must write and read back the same.

#include "Messages/Fuzz/MessageReaderFuzz.h"
#include "Messages/ReportMessages.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<RequestNetConfigMessage, RequestChunksMessage, ReportLogMessage,
                               ReportFileMessage, RequestFileChunks>( data, size );
}
