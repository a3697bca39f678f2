// StringSink.cpp - octet sinks that append to a string.

#include "Foundation/StringSink.h"

void StringSink::Write( Range<std::uint8_t const*> octets ) {
    m_string.append( reinterpret_cast<char const*>( octets.begin() ), octets.size() );
}

void StringRefSink::Write( Range<std::uint8_t const*> octets ) {
    m_string.append( reinterpret_cast<char const*>( octets.begin() ), octets.size() );
}
