// HubMessagesFuzz.cpp - fuzz target of the hub message readers; the first octet picks one.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/Assertions.h"
#include "Messages/HubMessages.h"

namespace {

template <typename T>
void ReadOne( SplitRange<std::uint8_t const*> in ) {
    // Registration data holds a block in place: too large for a small stack.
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
            ReadOne<HubRegistrationDataMessage>( in );
            break;
        case 1:
            ReadOne<HubGetRegistrationDataMessage>( in );
            break;
        case 2:
            ReadOne<HubClientStatusMessage>( in );
            break;
        case 3:
            ReadOne<HubResetIDsMessage>( in );
            break;
        default:
            ReadOne<HubSendZoneServerDataMessage>( in );
            break;
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
