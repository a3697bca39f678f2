// OctetSource.h - the pull interface for octets.

#pragma once

#include <cstddef>
#include <cstdint>

#include "Foundation/Range.h"

class OctetSink;

// Hands out octets into the reader's buffer. A reader calls ReadSome until exhausted is set; a
// return of 0 with exhausted still false only means that nothing was available this time.
class OctetSource {
public:
    virtual ~OctetSource() = default;

    // Stores between 0 and buffer.size() octets at the start of the buffer; returns how many.
    virtual std::size_t ReadSome( Range<std::uint8_t*> buffer ) = 0;

    // Copies the rest of the source into the sink through an 8192-octet buffer on the stack,
    // then ends the sink.
    void Pipe( OctetSink& sink );

    bool exhausted = false;
};
