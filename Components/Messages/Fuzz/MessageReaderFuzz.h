// MessageReaderFuzz.h - what the message readers' fuzz targets share: the first octet picks the
// type the rest of the input is read as.

#pragma once

#include <cstddef>
#include <cstdint>

#include "Foundation/Assertions.h"
#include "FuzzReplay/FuzzCheck.h"
#include "Messages/HypothesisProtocol.h"

// Reads the input after its first octet as the one of Messages that octet picks (modulo their
// count). The system's own exceptions are clean refusals, and so is a failed check: the peer
// codecs refuse input that runs short or counts past its bytes through their presence checks.
// Crashes, sanitizer reports and foreign exceptions remain faults.
template <typename... Messages>
int ReadMessageOfChoice( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> const in( Range<std::uint8_t const*>( data + 1, data + size ) );
    unsigned const choice = data[0] % sizeof...( Messages );
    unsigned index = 0;
    auto readIfChosen = [&]<typename Message>( Message* ) {
        if ( index++ == choice ) {
            Message message;
            try {
                Accepts( [&] {
                    FieldOperator<HypothesisProtocol_1, Message>::Read( in, HypothesisProtocol_1(),
                                                                        message );
                } );
            } catch ( Assertions::AssertionFailure const& ) {
            }
        }
    };
    ( readIfChosen( static_cast<Messages*>( nullptr ) ), ... );
    return 0;
}
