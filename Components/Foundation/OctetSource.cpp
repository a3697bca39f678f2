// OctetSource.cpp - copying a source into a sink.

#include "Foundation/OctetSource.h"

#include <array>

#include "Foundation/OctetSink.h"

void OctetSource::Pipe( OctetSink& sink ) {
    std::array<std::uint8_t, 8192> buffer;
    while ( !exhausted ) {
        std::size_t const count =
            ReadSome( Range<std::uint8_t*>( buffer.data(), buffer.data() + buffer.size() ) );
        sink.Write( Range<std::uint8_t const*>( buffer.data(), buffer.data() + count ) );
    }
    sink.End();
}
