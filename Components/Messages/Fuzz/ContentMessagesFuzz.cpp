// ContentMessagesFuzz.cpp - fuzz target of the sensor, setting, auto-update and computer-group
// readers; the first octet picks one.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/Assertions.h"
#include "Messages/ContentMessages.h"

namespace {

template <typename T>
void ReadOne( SplitRange<std::uint8_t const*> in ) {
    // Groups hold two blocks in place: too large for a small stack.
    auto message = std::make_unique<T>();
    FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), *message );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    try {
        switch ( data[0] % 5 ) {
        case 0:
            ReadOne<std::pair<AddSensorMessageClear, AddSensorMessageSigned>>( in );
            break;
        case 1:
            ReadOne<std::pair<ClientSettingMessageClear, ClientSettingMessageSigned>>( in );
            break;
        case 2:
            ReadOne<std::pair<AutoUpdateMessageClear, AutoUpdateMessageSigned>>( in );
            break;
        case 3:
            ReadOne<ComputerGroupMessageSigned>( in );
            break;
        default:
            ReadOne<ComputerGroupMessageEntrySigned>( in );
            break;
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
