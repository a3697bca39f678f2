// VectorSink.cpp - octet sinks that append to a byte vector.

#include "Foundation/VectorSink.h"

void VectorSink::Write( Range<std::uint8_t const*> octets ) {
    m_vector.insert( m_vector.end(), octets.begin(), octets.end() );
}

void VectorRefSink::Write( Range<std::uint8_t const*> octets ) {
    m_vector.insert( m_vector.end(), octets.begin(), octets.end() );
}
