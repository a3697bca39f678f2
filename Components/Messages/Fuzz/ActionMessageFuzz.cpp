// ActionMessageFuzz.cpp - fuzz target of the action and action-stop readers, whose messages must
// write and read back the same, and of the manifest text reader; the first octet picks one.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>

#include "Foundation/Assertions.h"
#include "Messages/ActionMessage.h"
#include "Messages/Fuzz/MessageReaderFuzz.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    switch ( data[0] % 3 ) {
    case 0:
        ReadAndRoundTrip<std::pair<ActionMessageClear, ActionMessageSigned>>( in );
        break;
    case 1:
        ReadAndRoundTrip<std::pair<ActionStopMessageClear, ActionStopMessageSigned>>( in );
        break;
    default:
        try {
            std::istringstream text(
                std::string( reinterpret_cast<char const*>( data + 1 ), size - 1 ) );
            ActionMessageSigned::FileManifest file;
            text >> file;
        } catch ( BasicException const& ) {
        }
        break;
    }
    return 0;
}
