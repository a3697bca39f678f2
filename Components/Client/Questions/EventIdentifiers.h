// EventIdentifiers.h - the hashes that name sensors, values and conditions, and the text forms of
// event identifiers.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <string_view>

#include "Messages/StringHashMessage.h"

class InStream;
class OutStream;

// The hash of a sensor's name and of a value's text (HashedString's hash, case-sensitive).
std::uint32_t CalculateKeyHash( std::string_view key );
std::uint32_t CalculateValueHash( std::string_view value );

EventID MakeEventID( std::string_view key, std::string_view value );

// The low 32 bits of 64-bit FNV-1a over the text: 0x84222325 for the empty text.
std::uint32_t MakeConditionID( std::string_view text );

// Both words right-aligned in fields of 10, one blank between. The reader changes the identifier
// only when both numbers were read.
std::ostream& operator<<( std::ostream& stream, EventID const& id );
std::istream& operator>>( std::istream& stream, EventID& id );

// Both words as unsigned fields of width 10; a number above 4294967295 throws
// UnsignedDecimalOutOfRange and leaves the identifier unchanged.
OutStream& operator<<( OutStream& out, EventID const& id );
InStream& operator>>( InStream& in, EventID& id );
