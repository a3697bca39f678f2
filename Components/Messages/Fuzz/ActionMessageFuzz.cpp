// ActionMessageFuzz.cpp - fuzz target of the action and action-stop readers and of the manifest
// text reader; the first octet picks one.

#include <cstddef>
#include <cstdint>
#include <sstream>

#include "Foundation/Assertions.h"
#include "Messages/ActionMessage.h"

namespace {

template <typename T>
void ReadOne( SplitRange<std::uint8_t const*> in ) {
    T message;
    FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), message );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    try {
        switch ( data[0] % 3 ) {
        case 0:
            ReadOne<std::pair<ActionMessageClear, ActionMessageSigned>>( in );
            break;
        case 1:
            ReadOne<std::pair<ActionStopMessageClear, ActionStopMessageSigned>>( in );
            break;
        default: {
            std::istringstream text(
                std::string( reinterpret_cast<char const*>( data + 1 ), size - 1 ) );
            ActionMessageSigned::FileManifest file;
            text >> file;
            break;
        }
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
