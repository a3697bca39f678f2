// AbstractTextEncoding.h - the interface of text encodings (UTF8, UTF32, Ascii).

#pragma once

#include <cstddef>
#include <utility>

#include "Foundation/Range.h"

// A text encoding: validity checks, sizes and conversions, with UTF-8 as the pivot through which
// every other pair of encodings converts. An encoding has no data beyond its virtual table and is
// held by value inside every text object. The three copying operations copy whole code points
// only, stop when the input is exhausted or the next code point does not fit, and never throw for
// a short output: the first split is the input consumed (fore) and left (aft), the second the
// output written (fore) and free (aft). An output sized by the matching size operation always
// takes the whole input.
template <typename UnitType>
class AbstractTextEncoding {
public:
    using Unit = UnitType;

    virtual ~AbstractTextEncoding() = default;

    virtual bool IsValidText( Range<Unit const*> text ) const = 0;

    virtual bool IsValidSplit( SplitRange<Unit const*> split ) const = 0;

    virtual bool IsValidSubrange( Subrange<Unit const*> sub ) const = 0;

    // The units CopyMakingValid needs for the whole input.
    virtual std::size_t SizeOfValidCopy( Range<Unit const*> text ) const = 0;

    // The UTF-8 bytes TranscodeToUTF8 needs for the whole input.
    virtual std::size_t SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const = 0;

    // The units TranscodeFromUTF8 needs for the whole UTF-8 input.
    virtual std::size_t SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const = 0;

    virtual std::pair<SplitRange<Unit const*>, SplitRange<Unit*>> CopyMakingValid(
        Range<Unit const*> in, Range<Unit*> out ) const = 0;

    virtual std::pair<SplitRange<Unit const*>, SplitRange<unsigned char*>> TranscodeToUTF8(
        Range<Unit const*> in, Range<unsigned char*> out ) const = 0;

    virtual std::pair<SplitRange<unsigned char const*>, SplitRange<Unit*>> TranscodeFromUTF8(
        Range<unsigned char const*> in, Range<Unit*> out ) const = 0;
};
