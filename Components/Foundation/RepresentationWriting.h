// RepresentationWriting.h - helpers shared by the writers of the number, time and address texts.

#pragma once

#include <cstddef>

#include "Foundation/Range.h"
#include "Foundation/SmallVector.h"

namespace RepresentationWriting {

// The characters of a string literal, without its terminating null.
template <std::size_t N>
Range<char const*> Literal( char const ( &text )[N] ) {
    return Range<char const*>( text, text + N - 1 );
}

// Fills a small vector through a writer: all N slots are offered, then the count is cut to the
// characters written. A text that does not fit fails in the writer.
template <std::size_t N, typename Writer>
SmallVector<char, N> MakeWith( Writer const& write ) {
    SmallVector<char, N> text;
    text.resize( N );
    SplitRange<char*> written = write( SplitRange<char*>( text.AllSlots() ) );
    text.resize( written.Fore().size() );
    return text;
}

}  // namespace RepresentationWriting
