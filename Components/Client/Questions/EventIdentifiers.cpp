// EventIdentifiers.cpp - event and condition hashes and the text forms of event identifiers.

#include "Client/Questions/EventIdentifiers.h"

#include <iomanip>
#include <istream>
#include <limits>
#include <ostream>

#include "Client/Questions/HashedString.h"
#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"
#include "Foundation/StreamFormats.h"

namespace {

constexpr UnsignedDecimal HASH_FORMAT{ 10 };

std::uint32_t ReadHash( InStream& in ) {
    return static_cast<std::uint32_t>(
        ReadFormattedUIntMax( in, HASH_FORMAT, std::numeric_limits<std::uint32_t>::max() ) );
}

}  // namespace

std::uint32_t CalculateKeyHash( std::string_view key ) {
    return HashedString::CalculateHash( key );
}

std::uint32_t CalculateValueHash( std::string_view value ) {
    return HashedString::CalculateHash( value );
}

EventID MakeEventID( std::string_view key, std::string_view value ) {
    return EventID{ CalculateKeyHash( key ), CalculateValueHash( value ) };
}

std::uint32_t MakeConditionID( std::string_view text ) {
    return static_cast<std::uint32_t>( FNV64HashString( text, false ) );
}

std::ostream& operator<<( std::ostream& stream, EventID const& id ) {
    return stream << std::setw( 10 ) << id.whatHash << ' ' << std::setw( 10 ) << id.valueHash;
}

std::istream& operator>>( std::istream& stream, EventID& id ) {
    EventID read;
    if ( stream >> read.whatHash >> read.valueHash ) {
        id = read;
    }
    return stream;
}

OutStream& operator<<( OutStream& out, EventID const& id ) {
    WriteFormattedUIntMax( out, HASH_FORMAT, id.whatHash );
    WriteFormattedUIntMax( out, HASH_FORMAT, id.valueHash );
    return out;
}

InStream& operator>>( InStream& in, EventID& id ) {
    EventID read;
    read.whatHash = ReadHash( in );
    read.valueHash = ReadHash( in );
    id = read;
    return in;
}
