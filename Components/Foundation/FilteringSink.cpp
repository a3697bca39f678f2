// FilteringSink.cpp - an octet sink that passes its input through a filter.

#include "Foundation/FilteringSink.h"

#include "Foundation/StringSink.h"
#include "Foundation/VectorSink.h"

void FilteringSink::Write( Range<std::uint8_t const*> octets ) {
    SplitRange<std::uint8_t const*> input( octets );
    while ( !input.Aft().empty() ) {
        auto const [consumed, produced] = m_filter.Filter( input.Aft(), Buffer() );
        // A filter that neither reads nor writes while input remains would spin here for ever.
        KORVEL_ASSERT( consumed > 0 || produced > 0 );
        if ( produced > 0 ) {
            m_next.Write(
                Range<std::uint8_t const*>( m_buffer.data(), m_buffer.data() + produced ) );
        }
        input.Advance( consumed );
    }
}

void FilteringSink::End() {
    for ( ;; ) {
        std::size_t const produced = m_filter.Flush( Buffer() );
        if ( produced == 0 ) {
            break;
        }
        m_next.Write( Range<std::uint8_t const*>( m_buffer.data(), m_buffer.data() + produced ) );
    }
    m_next.End();
}

std::string FilterToString( OctetFilter& filter,
                            Range<std::uint8_t const*> input,
                            std::size_t sizeHint ) {
    StringSink collected;
    collected.Reserve( sizeHint );
    FilteringSink( filter, collected ).WriteAndEnd( input );
    return collected.TakeString();
}

std::vector<std::uint8_t> FilterToVector( OctetFilter& filter,
                                          Range<std::uint8_t const*> input,
                                          std::size_t sizeHint ) {
    VectorSink collected;
    collected.Reserve( sizeHint );
    FilteringSink( filter, collected ).WriteAndEnd( input );
    return collected.TakeVector();
}
