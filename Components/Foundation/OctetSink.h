// OctetSink.h - the push interface for octets.

#pragma once

#include <cstdint>

#include "Foundation/Range.h"

// Takes ranges of octets, then the announcement that nothing more will come. Write always takes
// the whole range; End completes the sink's work (closing, renaming, flushing), after which the
// sink is not written again. Not thread-safe.
class OctetSink {
public:
    virtual ~OctetSink() = default;

    virtual void Write( Range<std::uint8_t const*> octets ) = 0;

    virtual void End() = 0;

    void WriteAndEnd( Range<std::uint8_t const*> octets ) {
        Write( octets );
        End();
    }
};
