// ContainerFormats.h - the layout tags of containers in versioned text streams and their frames.

#pragma once

#include <cstdint>
#include <limits>

#include "Foundation/InStream.h"
#include "Foundation/OutStream.h"

// A container on one line: the count (width 20), "{", the items, "}", no line breaks.
struct OneLineContainer {};

// A container over lines: the count (width 20) and "{" ending the first line, each item on a line
// of its own, then "}" on a line of its own.
struct MultilineContainer {};

// The count and "{" (and for the multi-line layout the line break).
void WriteContainerOpening( OutStream& out, OneLineContainer const&, std::uint64_t count );
void WriteContainerOpening( OutStream& out, MultilineContainer const&, std::uint64_t count );

// "}" (and for the multi-line layout the line break).
void WriteContainerClosing( OutStream& out, OneLineContainer const& );
void WriteContainerClosing( OutStream& out, MultilineContainer const& );

// The count, which is never to size an allocation: read items one by one and let a damaged count
// fail at the stream's end. A count above max throws UnsignedDecimalOutOfRange.
std::uint64_t ReadContainerOpening( InStream& in,
                                    OneLineContainer const&,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max() );
std::uint64_t ReadContainerOpening( InStream& in,
                                    MultilineContainer const&,
                                    std::uint64_t max = std::numeric_limits<std::uint64_t>::max() );

void ReadContainerClosing( InStream& in, OneLineContainer const& );
void ReadContainerClosing( InStream& in, MultilineContainer const& );

// The whole container: writeItem( out, item ) for each item, each followed by a line break.
template <typename Items, typename WriteItem>
void WriteFormatted( OutStream& out,
                     MultilineContainer const& format,
                     Items const& items,
                     WriteItem&& writeItem ) {
    WriteContainerOpening( out, format, static_cast<std::uint64_t>( items.size() ) );
    for ( auto const& item : items ) {
        writeItem( out, item );
        out.WriteLineBreak();
    }
    WriteContainerClosing( out, format );
}

// The whole container: readItem( in ) once per item, each item followed by a line break.
template <typename ReadItem>
void ReadFormatted( InStream& in, MultilineContainer const& format, ReadItem&& readItem ) {
    std::uint64_t const count = ReadContainerOpening( in, format );
    for ( std::uint64_t i = 0; i < count; ++i ) {
        readItem( in );
        in.MatchLineBreak();
    }
    ReadContainerClosing( in, format );
}
