// SensorHashSetFuzz.cpp - fuzz target of the sensor hash set reader: whatever it accepts writes
// back to the octets it read.

#include <cstring>
#include <vector>

#include "FuzzReplay/FuzzCheck.h"
#include "Messages/SensorHashSet.h"

extern "C" int LLVMFuzzerTestOneInput( uint8_t const* data, size_t size ) {
    Assertions::SilenceAssertionFailure( true );
    SplitRange<std::uint8_t const*> in( Range<std::uint8_t const*>( data, data + size ) );
    SensorHashSet set;
    try {
        in = in >> set;
    } catch ( BasicException const& ) {
        // Short input and bad counts fail the codec's own checks: a refusal.
        return 0;
    }
    std::size_t const consumed = in.Fore().size();
    // A hash bit count of 31 would need 2^31 hashes; the reader never gets that far.
    FUZZ_CHECK( set.hashBitCount < 32 && set.fixedBitCount + set.hashBitCount <= 32 );
    std::vector<std::uint8_t> out( consumed );
    SplitRange<std::uint8_t*> written(
        Range<std::uint8_t*>( out.data(), out.data() + out.size() ) );
    written = written << set;
    FUZZ_CHECK( written.Aft().empty() );
    // The set masks fixedBits, so only the octets around them must match exactly.
    FUZZ_CHECK( std::memcmp( out.data(), data, consumed - 6 ) == 0 );
    FUZZ_CHECK( std::memcmp( out.data() + consumed - 2, data + consumed - 2, 2 ) == 0 );
    return 0;
}
