// EvidenceFuzz.cpp - fuzz target of the hypothesis record readers; the first octet picks one, and
// what was read is merged so the arithmetic sees hostile values too.

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "Messages/Evidence.h"

namespace {

template <typename T>
T ReadOne( SplitRange<std::uint8_t const*>& in ) {
    T message{};
    in = FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), message );
    return message;
}

// Merging replays every observation of the second; keep the replay short.
template <typename E>
void Bound( E& evidence ) {
    if constexpr ( requires { evidence.found; } ) {
        evidence.found = std::min<std::uint32_t>( evidence.found, 1000 );
        evidence.notFound = std::min<std::uint32_t>( evidence.notFound, 1000 );
    } else {
        evidence.causeAndEffect = std::min<std::uint32_t>( evidence.causeAndEffect, 1000 );
        evidence.causeOnly = std::min<std::uint32_t>( evidence.causeOnly, 1000 );
        evidence.effectOnly = std::min<std::uint32_t>( evidence.effectOnly, 1000 );
        evidence.neither = std::min<std::uint32_t>( evidence.neither, 1000 );
    }
}

template <typename H>
void ReadAndMerge( SplitRange<std::uint8_t const*> in ) {
    Message<H> first = ReadOne<Message<H>>( in );
    Message<H> second = ReadOne<Message<H>>( in );
    Bound( second.evidence );
    Merge( first, second );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data + 1, data + size ) );
    try {
        switch ( data[0] % 4 ) {
        case 0:
            ReadAndMerge<Prevalence>( in );
            break;
        case 1:
            ReadAndMerge<EventCorrelation>( in );
            break;
        case 2:
            ReadOne<Message<Implication>>( in );
            break;
        default:
            ReadOne<std::pair<EventValueMessageClear, EventValueMessageSigned>>( in );
            break;
        }
    } catch ( BasicException const& ) {
    }
    return 0;
}
