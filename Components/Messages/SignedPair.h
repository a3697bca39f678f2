// SignedPair.h - the codec of a clear part and a signed part together, and the body of a
// signed-pair datagram.

#pragma once

#include <utility>

#include "Messages/LabeledBlock.h"

template <typename T>
concept HasHypothesisCodec = requires( SplitRange<std::uint8_t*> out,
                                       SplitRange<std::uint8_t const*> in,
                                       T& value ) {
    FieldOperator<HypothesisProtocol_1, T>::Write( out, HypothesisProtocol_1(), value );
    FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), value );
};

// The clear part's body immediately followed by the signed part's body: no label, no length. The
// reader changes the target only when both were read.
template <HasHypothesisCodec C, HasHypothesisCodec S>
struct FieldOperator<HypothesisProtocol_1, std::pair<C, S>> {
    static SplitRange<std::uint8_t*> Write( SplitRange<std::uint8_t*> buffer,
                                            HypothesisProtocol_1 const& protocol,
                                            std::pair<C, S> const& message ) {
        buffer = FieldOperator<HypothesisProtocol_1, C>::Write( buffer, protocol, message.first );
        return FieldOperator<HypothesisProtocol_1, S>::Write( buffer, protocol, message.second );
    }

    static SplitRange<std::uint8_t const*> Read( SplitRange<std::uint8_t const*> buffer,
                                                 HypothesisProtocol_1 const& protocol,
                                                 std::pair<C, S>& message ) {
        std::pair<C, S> read;
        buffer = FieldOperator<HypothesisProtocol_1, C>::Read( buffer, protocol, read.first );
        buffer = FieldOperator<HypothesisProtocol_1, S>::Read( buffer, protocol, read.second );
        message = std::move( read );
        return buffer;
    }
};

// The signed part in a block of its own, labelled for client control and signed by the creator.
template <typename S>
AuthenticatedBlock MakeSignedBlock( AuthenticationCreator& creator, S const& signedPart ) {
    return AuthenticatedBlock( creator, HypothesisProtocol_1(), IntendedForClientControl(),
                               signedPart );
}

// What follows the datagram's label in a signed pair: the clear part as a labelled message with
// its length (labelled for client control), then the signed part's block.
template <typename C>
SplitRange<std::uint8_t*> WriteSignedPair( SplitRange<std::uint8_t*> out,
                                           C const& clear,
                                           AuthenticatedBlock const& block ) {
    out = WriteLabeledMessageWithLength( out, HypothesisProtocol_1(), IntendedForClientControl(),
                                         clear );
    return FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Write(
        out, HypothesisProtocol_1(), block );
}

// The body of a labelled block (after its length and label) read with T's codec; bytes left over
// throw InputRangeTooBig. The label read is returned so that callers can check the type.
template <typename T>
SimpleMessageLabel ParseLabeledBlock( LabeledBlock const& block, T& message ) {
    SplitRange<std::uint8_t const*> in( block.Data() );
    in.Advance( block.LengthSize() );
    SimpleMessageLabel label;
    in = in >> label;
    in = FieldOperator<HypothesisProtocol_1, T>::Read( in, HypothesisProtocol_1(), message );
    if ( !in.Aft().empty() ) {
        throw InputRangeTooBig();
    }
    return label;
}
