// ReportMessagesFuzz.cpp - fuzz target of the registration request, chunk request and report
// readers; the first octet picks one, and whatever is read must write again.

#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "Messages/ReportMessages.h"

namespace {

template <typename Message>
void ReadAndWriteBack( SplitRange<std::uint8_t const*> in ) {
    Message message;
    try {
        FieldOperator<HypothesisProtocol_1, Message>::Read( in, HypothesisProtocol_1(), message );
    } catch ( BasicException const& ) {
        // Short input and refused counts fail the codecs' own checks: a refusal.
        return;
    }
    // The reader never accepts more than its input, and an address, a counter block and the
    // defaults of the older form add at most a few hundred octets.
    std::vector<std::uint8_t> out( in.Aft().size() + 1024 );
    FieldOperator<HypothesisProtocol_1, Message>::Write(
        Range<std::uint8_t*>( out.data(), out.data() + out.size() ), HypothesisProtocol_1(),
        message );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    if ( size == 0 ) {
        return 0;
    }
    SplitRange<std::uint8_t const*> const in( Range<std::uint8_t const*>( data + 1, data + size ) );
    switch ( data[0] % 5 ) {
    case 0:
        ReadAndWriteBack<RequestNetConfigMessage>( in );
        break;
    case 1:
        ReadAndWriteBack<RequestChunksMessage>( in );
        break;
    case 2:
        ReadAndWriteBack<ReportLogMessage>( in );
        break;
    case 3:
        ReadAndWriteBack<ReportFileMessage>( in );
        break;
    default:
        ReadAndWriteBack<RequestFileChunks>( in );
        break;
    }
    return 0;
}
