// FilteringSink.h - an octet sink that passes its input through a filter, and the one-call
// filter runs.

#pragma once

#include <array>
#include <string>
#include <vector>

#include "Foundation/OctetFilter.h"
#include "Foundation/OctetSink.h"

// Runs every write through the filter and writes what it produces to the next sink; End drains
// the filter, then ends the next sink. Owns neither. Works through an 8192-octet buffer held in
// the object, so nothing is allocated per write.
class FilteringSink : public OctetSink {
public:
    FilteringSink( OctetFilter& filter, OctetSink& next ) : m_filter( filter ), m_next( next ) {}

    void Write( Range<std::uint8_t const*> octets ) override;

    void End() override;

private:
    Range<std::uint8_t*> Buffer() {
        return Range<std::uint8_t*>( m_buffer.data(), m_buffer.data() + m_buffer.size() );
    }

    OctetFilter& m_filter;
    OctetSink& m_next;
    std::array<std::uint8_t, 8192> m_buffer;
};

// The whole input run through the filter, its flush included. A caller that knows the output's
// size (or a bound) passes it as sizeHint, so the result is allocated once.
std::string FilterToString( OctetFilter& filter,
                            Range<std::uint8_t const*> input,
                            std::size_t sizeHint = 0 );
std::vector<std::uint8_t> FilterToVector( OctetFilter& filter,
                                          Range<std::uint8_t const*> input,
                                          std::size_t sizeHint = 0 );
