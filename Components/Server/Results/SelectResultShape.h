// SelectResultShape.h - whether a select result holds exactly what its column flags announce.

#pragma once

#include <cstddef>

#include "Messages/QueryMessage.h"

// Column i of a select result is plural when bit 7 - i % 8 of flag byte i / 8 is set; a missing
// flag byte reads as singular columns.
inline bool IsPluralColumn( QueryMessage::SelectResult const& result, std::size_t column ) {
    std::size_t const byte = column / 8;
    return byte < result.pluralFlags.size() &&
           ( result.pluralFlags[byte] & ( 0x80u >> ( column % 8 ) ) ) != 0;
}

// True when the flag bytes cover the columns and there are exactly as many plural lists and
// singular values as the first columns' flags announce. Select results come from agents, so
// every reader checks this before it walks a row by its flags.
bool IsConsistentSelectResult( QueryMessage::SelectResult const& result, std::size_t columns );
