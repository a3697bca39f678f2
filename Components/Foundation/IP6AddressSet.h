// IP6AddressSet.h - a merged set of IPv6 address blocks with a fast membership test.

#pragma once

#include <vector>

#include "Foundation/IP6Address.h"
#include "Foundation/IP6AddressRange.h"

// The union of address blocks, kept as sorted boundaries b0 <= b1 < b2 <= b3 < ...: each pair
// [b0, b1), [b2, b3), ... is a covered interval with its end excluded, and an odd count means the
// last interval runs to ffff:...:ffff inclusive. Immutable after construction, so it may be read
// from any number of threads.
class IP6AddressSet {
public:
    IP6AddressSet() = default;

    explicit IP6AddressSet( std::vector<IP6AddressRange> const& ranges );

    // True when an odd number of boundaries are at or below the address.
    bool Contains( IP6Address address ) const;

    std::vector<IP6Address> const& Boundaries() const { return m_boundaries; }

private:
    std::vector<IP6Address> m_boundaries;
};
