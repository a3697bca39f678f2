// Ascii.h - 7-bit text as a text encoding.

#pragma once

#include "Foundation/AbstractTextEncoding.h"

// Valid text has every byte below 0x80; every byte boundary is a character boundary. Other
// bytes become '?' in a valid copy and U+FFFD in UTF-8; code points from UTF-8 above 0x7F
// become '?'.
class Ascii : public AbstractTextEncoding<unsigned char> {
public:
    using Unit = unsigned char;

    bool IsValidText( Range<Unit const*> text ) const override;

    bool IsValidSplit( SplitRange<Unit const*> ) const override { return true; }

    bool IsValidSubrange( Subrange<Unit const*> ) const override { return true; }

    std::size_t SizeOfValidCopy( Range<Unit const*> text ) const override { return text.size(); }

    std::size_t SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const override;

    std::size_t SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const override;

    std::pair<SplitRange<Unit const*>, SplitRange<Unit*>> CopyMakingValid(
        Range<Unit const*> in, Range<Unit*> out ) const override;

    std::pair<SplitRange<Unit const*>, SplitRange<unsigned char*>> TranscodeToUTF8(
        Range<Unit const*> in, Range<unsigned char*> out ) const override;

    std::pair<SplitRange<unsigned char const*>, SplitRange<Unit*>> TranscodeFromUTF8(
        Range<unsigned char const*> in, Range<Unit*> out ) const override;
};
