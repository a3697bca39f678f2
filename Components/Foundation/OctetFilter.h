// OctetFilter.h - the interface of octet transformers (encoders, decoders).

#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "Foundation/Range.h"

// Transforms a stream of octets given in pieces of any size. While input remains, each Filter
// call consumes or produces at least one octet (given room to write). After the last input,
// Flush is called until it returns 0 to drain what the filter still holds.
class OctetFilter {
public:
    virtual ~OctetFilter() = default;

    // Reads a prefix of input and writes a prefix of output; returns (input octets consumed,
    // output octets produced).
    virtual std::pair<std::size_t, std::size_t> Filter( Range<std::uint8_t const*> input,
                                                        Range<std::uint8_t*> output ) = 0;

    // Writes what the filter still holds; returns the octets produced, 0 once nothing is left.
    virtual std::size_t Flush( Range<std::uint8_t*> output ) = 0;
};
