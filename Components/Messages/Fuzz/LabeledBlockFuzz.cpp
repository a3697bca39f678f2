// LabeledBlockFuzz.cpp - fuzz target of the labelled and authenticated block readers and the
// carried protocol-buffer message.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "Foundation/Assertions.h"
#include "Messages/LabeledBlock.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    SplitRange<std::uint8_t const*> const in( Range<std::uint8_t const*>( data, data + size ) );
    auto block = std::make_unique<AuthenticatedBlock>();
    try {
        FieldOperator<HypothesisProtocol_1, AuthenticatedBlock>::Read( in, HypothesisProtocol_1(),
                                                                       *block );
    } catch ( BasicException const& ) {
    }
    try {
        FieldOperator<HypothesisProtocol_1, LabeledBlock>::Read( in, HypothesisProtocol_1(),
                                                                 block->Block() );
    } catch ( BasicException const& ) {
    }
    try {
        Protobuf314Message message;
        FieldOperator<HypothesisProtocol_1, Protobuf314Message>::Read( in, HypothesisProtocol_1(),
                                                                       message );
    } catch ( BasicException const& ) {
    }
    return 0;
}
