// BufferingSink.cpp - an octet sink that gathers small writes for the next sink.

#include "Foundation/BufferingSink.h"

#include <cstring>

void BufferingSink::Write( Range<std::uint8_t const*> octets ) {
    SplitRange<std::uint8_t const*> input( octets );
    if ( m_held > 0 ) {
        std::size_t const n = std::min( input.Aft().size(), m_buffer.size() - m_held );
        std::memcpy( m_buffer.begin() + m_held, input.Split(), n );
        m_held += n;
        input.Advance( n );
        if ( m_held == m_buffer.size() ) {
            Flush();
        }
    }
    Range<std::uint8_t const*> const rest = input.Aft();
    if ( rest.empty() ) {
        return;
    }
    if ( rest.size() >= m_buffer.size() ) {
        m_next.Write( rest );
    } else {
        std::memcpy( m_buffer.begin() + m_held, rest.begin(), rest.size() );
        m_held += rest.size();
    }
}

void BufferingSink::End() {
    if ( m_held > 0 ) {
        Flush();
    }
    m_next.End();
}

void BufferingSink::Flush() {
    m_next.Write( Held() );
    m_held = 0;
}
