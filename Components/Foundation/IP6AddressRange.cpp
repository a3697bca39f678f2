// IP6AddressRange.cpp - the first and last address of a prefix block.

#include "Foundation/IP6AddressRange.h"

#include <algorithm>

namespace {

// The top `bits` bits of a half set (0 to 64); shifting a 64-bit value by 64 is undefined.
std::uint64_t PrefixMask( std::uint64_t bits ) {
    return bits == 0 ? 0 : ~std::uint64_t( 0 ) << ( 64 - bits );
}

}  // namespace

IP6AddressRange::IP6AddressRange( IP6Address const& address, std::uint64_t prefixLength )
    : m_prefixLength( prefixLength ) {
    std::uint64_t highBits = std::min<std::uint64_t>( prefixLength, 64 );
    std::uint64_t lowBits =
        prefixLength > 64 ? std::min<std::uint64_t>( prefixLength - 64, 64 ) : 0;
    std::uint64_t highMask = PrefixMask( highBits );
    std::uint64_t lowMask = PrefixMask( lowBits );
    m_first = IP6Address::FromHalves( address.High() & highMask, address.Low() & lowMask );
    m_last = IP6Address::FromHalves( address.High() | ~highMask, address.Low() | ~lowMask );
}
