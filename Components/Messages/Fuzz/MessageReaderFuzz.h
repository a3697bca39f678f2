// MessageReaderFuzz.h - what the message readers' fuzz targets share: the first octet picks the
// type the rest of the input is read as, and whatever is read must write and read back the same.

#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Foundation/Assertions.h"
#include "FuzzReplay/FuzzCheck.h"
#include "Messages/HypothesisProtocol.h"

// A message's reader and writer in the peer protocol; a target with another layout passes its own
// codec of the same shape.
template <typename Message>
struct PeerCodec {
    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> in,
                                                 Message& message ) {
        return FieldOperator<HypothesisProtocol_1, Message>::Read( in, HypothesisProtocol_1(),
                                                                   message );
    }

    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> out,
                                            Message const& message ) {
        return FieldOperator<HypothesisProtocol_1, Message>::Write( out, HypothesisProtocol_1(),
                                                                    message );
    }
};

// Whether a message read may be asked to write back as it was read: a target overloads this
// (in the global namespace, where the call finds it by the message's type) for a type with a form
// that is only read and never written.
template <typename Message>
bool WritesBackAsRead( Message const& ) {
    return true;
}

// Reads a message from the input. The system's own exceptions are clean refusals, and so is a
// failed check: the peer codecs refuse input that runs short or counts past its bytes through
// their presence checks. A message read must then write, read back from exactly the octets written
// to an equal message (where the type compares), and write again to the same octets: a reader
// that accepts what its writer cannot write, or a pair that drifts, is a fault. Crashes, sanitizer
// reports and foreign exceptions are faults too. Returns whether the input was read.
template <typename Message, typename Codec = PeerCodec<Message>>
bool ReadAndRoundTrip( SplitRange<std::uint8_t const*> in ) {
    // Some messages hold blocks in place: too large for a small stack.
    auto const first = std::make_unique<Message>();
    try {
        if ( !Accepts( [&] { Codec::Read( in, *first ); } ) ) {
            return false;
        }
    } catch ( Assertions::AssertionFailure const& ) {
        return false;
    }
    if ( !WritesBackAsRead( *first ) ) {
        return true;
    }
    // A reader never takes more than its input; fixed parts and defaults of older forms written
    // back stay far below the margin.
    std::size_t const capacity = 2 * in.Aft().size() + 65536;
    std::vector<std::uint8_t> written( capacity );
    Range<std::uint8_t const*> const octets =
        Codec::Write( Range<std::uint8_t*>( written.data(), written.data() + written.size() ),
                      *first )
            .Fore();
    auto const second = std::make_unique<Message>();
    FUZZ_CHECK( Codec::Read( SplitRange<std::uint8_t const*>( octets ), *second ).Aft().empty() );
    if constexpr ( std::equality_comparable<Message> ) {
        // A message holding a NaN (times travel as doubles) is unequal even to itself: for it
        // the octets below are the check.
        FUZZ_CHECK( *first == *second || !( *first == *first ) );
    }
    std::vector<std::uint8_t> again( capacity );
    Range<std::uint8_t const*> const rewritten =
        Codec::Write( Range<std::uint8_t*>( again.data(), again.data() + again.size() ), *second )
            .Fore();
    FUZZ_CHECK( std::equal( octets.begin(), octets.end(), rewritten.begin(), rewritten.end() ) );
    return true;
}

// Reads the input after its first octet as the one of Messages that octet picks (modulo their
// count), with the checks of ReadAndRoundTrip.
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
            ReadAndRoundTrip<Message>( in );
        }
    };
    ( readIfChosen( static_cast<Messages*>( nullptr ) ), ... );
    return 0;
}
