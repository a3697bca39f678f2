// ReportMessagesFuzz.cpp - fuzz target of the registration request, chunk request and report
// readers; the first octet picks one, and whatever is read must write and read back the same.

#include "Messages/ReportMessages.h"

// A registration request of the older form is only read: writers always write the newer one.
static bool WritesBackAsRead( RequestNetConfigMessage const& message ) {
    return message.version > kLastShortNetConfigVersion;
}

#include "Messages/Fuzz/MessageReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    return ReadMessageOfChoice<RequestNetConfigMessage, RequestChunksMessage, ReportLogMessage,
                               ReportFileMessage, RequestFileChunks>( data, size );
}
