// UTF32.h - the UTF-32 text encoding: one unit per code point.

#pragma once

#include "Foundation/UTF8.h"

// Valid UTF-32 holds only Unicode scalar values: nothing in D800..DFFF or above 10FFFF. Every
// unit boundary is a character boundary.
class UTF32 : public AbstractTextEncoding<unsigned int> {
public:
    using Unit = unsigned int;

    bool IsValidText( Range<Unit const*> text ) const override;

    bool IsValidSplit( SplitRange<Unit const*> ) const override { return true; }

    bool IsValidSubrange( Subrange<Unit const*> ) const override { return true; }

    std::size_t SizeOfValidCopy( Range<Unit const*> text ) const override { return text.size(); }

    std::size_t SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const override;

    // The number of code points UTF8::CodepointIterator yields.
    std::size_t SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const override;

    // Each unit through MakeValidUTFCodepoint.
    std::pair<SplitRange<Unit const*>, SplitRange<Unit*>> CopyMakingValid(
        Range<Unit const*> in, Range<Unit*> out ) const override;

    // A unit that is not a scalar value is written as U+FFFD, so the output is always valid.
    std::pair<SplitRange<Unit const*>, SplitRange<unsigned char*>> TranscodeToUTF8(
        Range<Unit const*> in, Range<unsigned char*> out ) const override;

    // Each malformed byte becomes U+FFFD.
    std::pair<SplitRange<unsigned char const*>, SplitRange<Unit*>> TranscodeFromUTF8(
        Range<unsigned char const*> in, Range<Unit*> out ) const override;
};
