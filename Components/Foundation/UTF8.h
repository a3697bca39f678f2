// UTF8.h - the UTF-8 text encoding and its code point iterator.

#pragma once

#include <cstdint>

#include "Foundation/AbstractTextEncoding.h"

// Well-formed UTF-8 as RFC 3629 defines it: no overlong forms, no surrogates, nothing above
// U+10FFFF. Each byte of a malformed or truncated sequence counts as one U+FFFD, which a valid
// copy writes as EF BF BD; the valid copy of valid text is identical to it.
class UTF8 : public AbstractTextEncoding<unsigned char> {
public:
    using Unit = unsigned char;

    static constexpr unsigned replacementCodepoint = 0xFFFD;
    static constexpr unsigned largestCodepoint = 0x10FFFF;

    class CodepointIterator;

    bool IsValidText( Range<Unit const*> text ) const override;

    // True at the end of the text or before a byte that can begin a sequence.
    bool IsValidSplit( SplitRange<Unit const*> split ) const override;

    bool IsValidSubrange( Subrange<Unit const*> sub ) const override;

    std::size_t SizeOfValidCopy( Range<Unit const*> text ) const override;

    std::size_t SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const override;

    std::size_t SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const override;

    std::pair<SplitRange<Unit const*>, SplitRange<Unit*>> CopyMakingValid(
        Range<Unit const*> in, Range<Unit*> out ) const override;

    std::pair<SplitRange<Unit const*>, SplitRange<unsigned char*>> TranscodeToUTF8(
        Range<Unit const*> in, Range<unsigned char*> out ) const override;

    std::pair<SplitRange<unsigned char const*>, SplitRange<Unit*>> TranscodeFromUTF8(
        Range<unsigned char const*> in, Range<Unit*> out ) const override;

    // The bytes EF BF BD, U+FFFD encoded.
    static Range<Unit const*> ReplacementCharacter();

    // 1 below 0x80, 2 below 0x800, 3 below 0x10000, else 4.
    static unsigned SizeOfCodepoint( unsigned codepoint ) {
        return codepoint < 0x80 ? 1 : codepoint < 0x800 ? 2 : codepoint < 0x10000 ? 3 : 4;
    }

    // Writes the code point at the split and returns the split advanced past it; throws
    // OutputRangeTooSmall, writing nothing, when the aft part is too short.
    static SplitRange<Unit*> PutCodepoint( SplitRange<Unit*> out, unsigned codepoint );
};

// Walks UTF-8 bytes one code point at a time. It starts before the first code point; each ++
// moves to the next, and iteration is over (Done) when the current part begins at the end of
// the bytes. A malformed byte yields U+FFFD with a current part of that byte alone.
//
//   for ( UTF8::CodepointIterator it( bytes ); !( ++it ).Done(); ) { use( *it ); }
class UTF8::CodepointIterator {
public:
    explicit CodepointIterator( Range<Unit const*> bytes )
        : m_current( bytes.begin(), bytes.begin(), bytes.begin(), bytes.end() ) {}

    CodepointIterator& operator++();

    bool Done() const { return m_current.Selected().begin() == m_current.Whole().end(); }

    // The current code point, U+FFFD for a malformed byte.
    std::uint32_t operator*() const { return m_value; }

    // The bytes of the current code point within the whole range.
    Subrange<Unit const*> const& Current() const { return m_current; }

private:
    Subrange<Unit const*> m_current;
    std::uint32_t m_value = 0;
};

// c when it is a Unicode scalar value (below 0x110000, not a surrogate), else U+FFFD.
inline unsigned MakeValidUTFCodepoint( unsigned c ) {
    return c < 0x110000 && ( c < 0xD800 || c > 0xDFFF ) ? c : UTF8::replacementCodepoint;
}

// ASCII capitals to lower case; nothing outside ASCII is folded.
inline unsigned FoldAndNormalizeCharacter( unsigned c ) {
    return c >= 0x41 && c <= 0x5A ? c + 32 : c;
}
