// StringSink.h - octet sinks that append to a string of their own or to a caller's string.

#pragma once

#include <string>

#include "Foundation/OctetRangeSource.h"
#include "Foundation/OctetSink.h"

// Appends every write to its own string; End does nothing.
class StringSink : public OctetSink {
public:
    void Write( Range<std::uint8_t const*> octets ) override;

    void End() override {}

    std::string const& GetString() const { return m_string; }

    // Moves the collected string out, leaving the sink empty.
    std::string TakeString() { return std::move( m_string ); }

    // Makes room for that many octets in all, so a writer that knows its size grows it once.
    void Reserve( std::size_t size ) { m_string.reserve( size ); }

    // Reads the string in place: valid until the sink is written again or destroyed.
    OctetRangeSource AsSource() const { return OctetRangeSource( AsOctets( m_string ) ); }

private:
    std::string m_string;
};

// Appends every write to a caller's string, which must outlive it; End does nothing.
class StringRefSink : public OctetSink {
public:
    explicit StringRefSink( std::string& target ) : m_string( target ) {}

    void Write( Range<std::uint8_t const*> octets ) override;

    void End() override {}

    // Reads the string in place: valid until the sink is written again or the string changes.
    OctetRangeSource AsSource() const { return OctetRangeSource( AsOctets( m_string ) ); }

private:
    std::string& m_string;
};
