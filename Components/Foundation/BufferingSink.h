// BufferingSink.h - an octet sink that gathers small writes for the next sink.

#pragma once

#include "Foundation/OctetSink.h"

// Gathers writes in a caller's buffer and passes them on when it is full, so the next sink sees
// few, large writes; a write at least as large as the buffer bypasses it uncopied. Owns neither
// buffer nor next sink. Never flushes on its own except when the buffer fills: destroying it
// without End loses what it holds.
class BufferingSink : public OctetSink {
public:
    BufferingSink( Range<std::uint8_t*> buffer, OctetSink& next )
        : m_buffer( buffer ), m_next( next ) {}

    void Write( Range<std::uint8_t const*> octets ) override;

    // Flushes what is held, then ends the next sink.
    void End() override;

    // Writes what is held to the next sink and empties the buffer.
    void Flush();

    Range<std::uint8_t const*> Held() const {
        return Range<std::uint8_t const*>( m_buffer.begin(), m_buffer.begin() + m_held );
    }

private:
    Range<std::uint8_t*> m_buffer;
    OctetSink& m_next;
    std::size_t m_held = 0;
};
