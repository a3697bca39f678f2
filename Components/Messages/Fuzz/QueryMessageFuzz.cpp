// QueryMessageFuzz.cpp - fuzz target of the question reader: what it accepts writes back and reads
// again to the same question.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Foundation/Assertions.h"
#include "Messages/QueryMessage.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    QueryMessage question;
    try {
        FieldOperator<HypothesisProtocol_1, QueryMessage>::Read(
            SplitRange<std::uint8_t const*>( Range<std::uint8_t const*>( data, data + size ) ),
            HypothesisProtocol_1(), question );
    } catch ( BasicException const& ) {
        return 0;
    }
    std::vector<std::uint8_t> buffer( 2 * MAX_DATAGRAM_ON_STREAM_SIZE );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, QueryMessage>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), question );
    QueryMessage again;
    FieldOperator<HypothesisProtocol_1, QueryMessage>::Read(
        SplitRange<std::uint8_t const*>( out.Fore() ), HypothesisProtocol_1(), again );
    // The expiration is a double of seconds moved between epochs, so it is left out.
    bool const same = again.SelectResults() == question.SelectResults() &&
                      again.GetFilterGroup() == question.GetFilterGroup() &&
                      again.GetManagementRightsGroup() == question.GetManagementRightsGroup() &&
                      again.SelectWhatHashes() == question.SelectWhatHashes() &&
                      again.SelectFilterGroups() == question.SelectFilterGroups() &&
                      again.ttl == question.ttl && again.InitialTTL() == question.InitialTTL() &&
                      again.SkipLockFlag() == question.SkipLockFlag();
    if ( !same ) {
        std::abort();
    }
    return 0;
}
