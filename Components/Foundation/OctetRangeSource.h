// OctetRangeSource.h - an octet source over bytes in memory.

#pragma once

#include "Foundation/OctetSource.h"

// Reads a caller's bytes, which must outlive it. Exhausted from the start when the range is
// empty, else as soon as the last octet has been handed out.
class OctetRangeSource : public OctetSource {
public:
    explicit OctetRangeSource( Range<std::uint8_t const*> bytes );

    std::size_t ReadSome( Range<std::uint8_t*> buffer ) override;

    // Fore: the octets already read; aft: those still to read.
    SplitRange<std::uint8_t const*> const& Bytes() const { return m_bytes; }

private:
    SplitRange<std::uint8_t const*> m_bytes;
};
