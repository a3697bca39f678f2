// OctetRangeSource.cpp - an octet source over bytes in memory.

#include "Foundation/OctetRangeSource.h"

OctetRangeSource::OctetRangeSource( Range<std::uint8_t const*> bytes ) : m_bytes( bytes ) {
    exhausted = bytes.empty();
}

std::size_t OctetRangeSource::ReadSome( Range<std::uint8_t*> buffer ) {
    auto const [read, written] = copy( m_bytes.Aft(), buffer );
    std::size_t const count = written.Fore().size();
    m_bytes.Advance( count );
    exhausted = m_bytes.Aft().empty();
    return count;
}
