// VectorSink.h - octet sinks that append to a byte vector of their own or to a caller's vector.

#pragma once

#include <vector>

#include "Foundation/OctetRangeSource.h"
#include "Foundation/OctetSink.h"

// Appends every write to its own vector; End does nothing.
class VectorSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> octets ) override;

    void End() override {}

    std::vector<std::uint8_t> const& GetVector() const { return m_vector; }

    // Moves the collected bytes out, leaving the sink empty.
    std::vector<std::uint8_t> TakeVector() { return std::move( m_vector ); }

    // Makes room for that many octets in all, so a writer that knows its size grows it once.
    void Reserve( std::size_t size ) { m_vector.reserve( size ); }

    // Reads the vector in place: valid until the sink is written again or destroyed.
    OctetRangeSource AsSource() const { return OctetRangeSource( AllAsArray( m_vector ) ); }

private:
    std::vector<std::uint8_t> m_vector;
};

// Appends every write to a caller's vector, which must outlive it; End does nothing.
class VectorRefSink : public OctetSink {
public:
    explicit VectorRefSink( std::vector<std::uint8_t>& target ) : m_vector( target ) {}

    void Write( Range<std::uint8_t const*> octets ) override;

    void End() override {}

    // Reads the vector in place: valid until the sink is written again or the vector changes.
    OctetRangeSource AsSource() const {
        return OctetRangeSource( AllAsArray( std::as_const( m_vector ) ) );
    }

private:
    std::vector<std::uint8_t>& m_vector;
};
