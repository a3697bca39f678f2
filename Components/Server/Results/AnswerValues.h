// AnswerValues.h - the answer values that stand for "no result" or for an error.

#pragma once

#include <cstdint>

#include "Messages/QueryMessage.h"

class SQLStringHashes;

inline bool IsNoResultValue( std::uint32_t value ) {
    return value == QueryMessage::NoResultsHash || value == QueryMessage::NoResultsStringHash;
}

// StaleSensorHash, or a text the store flags as an error for the computer; a text the store does
// not know counts as an error.
bool IsErrorValue( SQLStringHashes& hashes,
                   std::uint32_t value,
                   std::uint32_t whatHash,
                   std::uint32_t computerID );
