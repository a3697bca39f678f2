// StringMessagesFuzz.cpp - fuzz target of the string hash and string retry readers; the first
// octet picks one.

#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "Messages/StringHashMessage.h"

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
            ReadOne<StringHashMessage>( in );
            break;
        case 1:
            ReadOne<StringRetryMessage>( in );
            break;
        default:
            ReadOne<StringRetryMessageSigned>( in );
            break;
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
