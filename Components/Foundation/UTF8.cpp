// UTF8.cpp - the UTF-8 automaton, validation, repair and code point iteration.

#include "Foundation/UTF8.h"

#include <array>
#include <cstring>

namespace {

// Byte classes. Each has a mask selecting the payload bits of a byte of that class.
constexpr unsigned ascii = 0;        // 00..7F
constexpr unsigned lead2 = 1;        // C2..DF
constexpr unsigned lead3 = 2;        // E1..EC, EE, EF
constexpr unsigned leadE0 = 3;       // E0
constexpr unsigned leadED = 4;       // ED
constexpr unsigned lead4 = 5;        // F1..F3
constexpr unsigned leadF0 = 6;       // F0
constexpr unsigned leadF4 = 7;       // F4
constexpr unsigned continue8 = 8;    // 80..8F
constexpr unsigned continue9 = 9;    // 90..9F
constexpr unsigned continueA = 10;   // A0..BF
constexpr unsigned neverValid = 11;  // C0, C1, F5..FF
constexpr unsigned classCount = 12;

constexpr std::array<std::uint8_t, classCount> masks = { 0x7F, 0x1F, 0x0F, 0x0F, 0x0F, 0x07,
                                                         0x07, 0x07, 0x3F, 0x3F, 0x3F, 0x00 };

constexpr std::array<std::uint8_t, 256> MakeClasses() {
    std::array<std::uint8_t, 256> classes{};
    for ( unsigned b = 0; b < 256; ++b ) {
        classes[b] = b < 0x80    ? ascii
                     : b < 0x90  ? continue8
                     : b < 0xA0  ? continue9
                     : b < 0xC0  ? continueA
                     : b < 0xC2  ? neverValid
                     : b < 0xE0  ? lead2
                     : b == 0xE0 ? leadE0
                     : b == 0xED ? leadED
                     : b < 0xF0  ? lead3
                     : b == 0xF0 ? leadF0
                     : b < 0xF4  ? lead4
                     : b == 0xF4 ? leadF4
                                 : neverValid;
    }
    return classes;
}

constexpr std::array<std::uint8_t, 256> classes = MakeClasses();

// States are premultiplied by the class count, so a transition is one look-up of state + class.
// The start state is also the accepting one; reject leads only to itself.
constexpr unsigned start = 0 * classCount;
constexpr unsigned reject = 1 * classCount;
constexpr unsigned needOne = 2 * classCount;
constexpr unsigned needTwo = 3 * classCount;
constexpr unsigned needThree = 4 * classCount;
constexpr unsigned afterE0 = 5 * classCount;
constexpr unsigned afterED = 6 * classCount;
constexpr unsigned afterF0 = 7 * classCount;
constexpr unsigned afterF4 = 8 * classCount;
constexpr unsigned stateEnd = 9 * classCount;

constexpr std::array<std::uint8_t, stateEnd> MakeTransitions() {
    std::array<std::uint8_t, stateEnd> next{};
    for ( auto& n : next ) {
        n = reject;
    }
    next[start + ascii] = start;
    next[start + lead2] = needOne;
    next[start + lead3] = needTwo;
    next[start + lead4] = needThree;
    next[start + leadE0] = afterE0;
    next[start + leadED] = afterED;
    next[start + leadF0] = afterF0;
    next[start + leadF4] = afterF4;
    for ( unsigned c : { continue8, continue9, continueA } ) {
        next[needThree + c] = needTwo;
        next[needTwo + c] = needOne;
        next[needOne + c] = start;
    }
    next[afterE0 + continueA] = needOne;
    next[afterED + continue8] = needOne;
    next[afterED + continue9] = needOne;
    next[afterF0 + continue9] = needTwo;
    next[afterF0 + continueA] = needTwo;
    next[afterF4 + continue8] = needTwo;
    return next;
}

constexpr std::array<std::uint8_t, stateEnd> transitions = MakeTransitions();

constexpr std::array<unsigned char, 3> replacement = { 0xEF, 0xBF, 0xBD };

using Byte = unsigned char;

// The first byte at or after p that is not ASCII, testing 16 bytes at a time.
inline Byte const* SkipAscii( Byte const* p, Byte const* end ) {
    constexpr std::uint64_t highBits = 0x8080808080808080ull;
    while ( end - p >= 16 ) {
        std::uint64_t a;
        std::uint64_t b;
        std::memcpy( &a, p, 8 );
        std::memcpy( &b, p + 8, 8 );
        if ( ( ( a | b ) & highBits ) != 0 ) {
            break;
        }
        p += 16;
    }
    while ( p != end && *p < 0x80 ) {
        ++p;
    }
    return p;
}

// The end of the longest prefix of [p, limit) made of whole well-formed sequences.
Byte const* ValidPrefixEnd( Byte const* p, Byte const* limit ) {
    Byte const* boundary = p;
    unsigned state = start;
    while ( p != limit ) {
        Byte const b = *p;
        if ( state == start ) {
            if ( b < 0x80 ) {
                p = SkipAscii( p + 1, limit );
                boundary = p;
                continue;
            }
            boundary = p;
        }
        state = transitions[state + classes[b]];
        ++p;
        if ( state == reject ) {
            return boundary;
        }
    }
    return state == start ? limit : boundary;
}

// Short copies, frequent in repaired text, cost less as a loop than as a call to memcpy.
inline void CopyBytes( Byte* out, Byte const* in, std::size_t n ) {
    if ( n >= 16 ) {
        std::memcpy( out, in, n );
    } else {
        for ( std::size_t k = 0; k < n; ++k ) {
            out[k] = in[k];
        }
    }
}

struct Decoded {
    std::size_t length;
    std::uint32_t value;
};

// The code point that begins at p (p != end): its bytes and value, or U+FFFD and one byte when
// the sequence is malformed or cut off by the end.
inline Decoded DecodeCodepoint( Byte const* p, Byte const* end ) {
    unsigned cls = classes[*p];
    std::uint32_t value = *p & masks[cls];
    unsigned state = transitions[start + cls];
    Byte const* q = p + 1;
    while ( state != start && state != reject && q != end ) {
        cls = classes[*q];
        value = ( value << 6 ) | ( *q & masks[cls] );
        state = transitions[state + cls];
        ++q;
    }
    if ( state == start ) {
        return { static_cast<std::size_t>( q - p ), value };
    }
    return { 1, UTF8::replacementCodepoint };
}

}  // namespace

bool UTF8::IsValidText( Range<Unit const*> text ) const {
    Byte const* p = text.begin();
    Byte const* const end = text.end();
    unsigned state = start;
    while ( p != end ) {
        Byte const b = *p;
        if ( state == start && b < 0x80 ) {
            p = SkipAscii( p + 1, end );
            continue;
        }
        state = transitions[state + classes[b]];
        ++p;
    }
    return state == start;
}

bool UTF8::IsValidSplit( SplitRange<Unit const*> split ) const {
    return split.Aft().empty() || transitions[start + classes[*split.Split()]] != reject;
}

bool UTF8::IsValidSubrange( Subrange<Unit const*> sub ) const {
    Range<Unit const*> const whole = sub.Whole();
    Range<Unit const*> const selected = sub.Selected();
    return IsValidSplit(
               SplitRange<Unit const*>( whole.begin(), selected.begin(), whole.end() ) ) &&
           IsValidSplit( SplitRange<Unit const*>( whole.begin(), selected.end(), whole.end() ) );
}

std::size_t UTF8::SizeOfValidCopy( Range<Unit const*> text ) const {
    std::size_t size = 0;
    Byte const* p = text.begin();
    Byte const* const end = text.end();
    while ( p != end ) {
        Byte const* const valid = ValidPrefixEnd( p, end );
        size += static_cast<std::size_t>( valid - p );
        p = valid;
        if ( p == end ) {
            break;
        }
        // A valid prefix ends only before a malformed byte, which becomes EF BF BD.
        size += replacement.size();
        ++p;
    }
    return size;
}

std::size_t UTF8::SizeWhenTranscodedToUTF8( Range<Unit const*> text ) const {
    return SizeOfValidCopy( text );
}

std::size_t UTF8::SizeWhenTranscodedFromUTF8( Range<unsigned char const*> bytes ) const {
    return SizeOfValidCopy( bytes );
}

std::pair<SplitRange<UTF8::Unit const*>, SplitRange<UTF8::Unit*>> UTF8::CopyMakingValid(
    Range<Unit const*> in, Range<Unit*> out ) const {
    Byte const* p = in.begin();
    Byte const* const end = in.end();
    Byte* o = out.begin();
    Byte* const outEnd = out.end();
    while ( p != end ) {
        std::size_t const room = static_cast<std::size_t>( outEnd - o );
        Byte const* const limit = static_cast<std::size_t>( end - p ) < room ? end : p + room;
        // Whole valid sequences that fit are copied in one go.
        Byte const* const valid = ValidPrefixEnd( p, limit );
        std::size_t const n = static_cast<std::size_t>( valid - p );
        CopyBytes( o, p, n );
        o += n;
        p = valid;
        if ( p == end ) {
            break;
        }
        // A malformed byte, or a sequence that runs past the output's room. A malformed byte and a
        // genuine U+FFFD both give EF BF BD.
        Decoded const next = DecodeCodepoint( p, end );
        Byte const* const bytes = next.value == replacementCodepoint ? replacement.data() : p;
        std::size_t const needed =
            next.value == replacementCodepoint ? replacement.size() : next.length;
        if ( static_cast<std::size_t>( outEnd - o ) < needed ) {
            break;
        }
        CopyBytes( o, bytes, needed );
        o += needed;
        p += next.length;
    }
    return { SplitRange<Unit const*>( in.begin(), p, end ),
             SplitRange<Unit*>( out.begin(), o, outEnd ) };
}

std::pair<SplitRange<UTF8::Unit const*>, SplitRange<unsigned char*>> UTF8::TranscodeToUTF8(
    Range<Unit const*> in, Range<unsigned char*> out ) const {
    return CopyMakingValid( in, out );
}

std::pair<SplitRange<unsigned char const*>, SplitRange<UTF8::Unit*>> UTF8::TranscodeFromUTF8(
    Range<unsigned char const*> in, Range<Unit*> out ) const {
    return CopyMakingValid( in, out );
}

Range<UTF8::Unit const*> UTF8::ReplacementCharacter() {
    return Range<Unit const*>( replacement.data(), replacement.data() + replacement.size() );
}

SplitRange<UTF8::Unit*> UTF8::PutCodepoint( SplitRange<Unit*> out, unsigned codepoint ) {
    unsigned const size = SizeOfCodepoint( codepoint );
    if ( out.Aft().size() < size ) {
        throw OutputRangeTooSmall();
    }
    Unit* const o = out.Split();
    auto const continuation = []( unsigned bits ) {
        return static_cast<Unit>( 0x80 | ( bits & 0x3F ) );
    };
    switch ( size ) {
    case 1:
        o[0] = static_cast<Unit>( codepoint );
        break;
    case 2:
        o[0] = static_cast<Unit>( 0xC0 | ( codepoint >> 6 ) );
        o[1] = continuation( codepoint );
        break;
    case 3:
        o[0] = static_cast<Unit>( 0xE0 | ( codepoint >> 12 ) );
        o[1] = continuation( codepoint >> 6 );
        o[2] = continuation( codepoint );
        break;
    default:
        o[0] = static_cast<Unit>( 0xF0 | ( codepoint >> 18 ) );
        o[1] = continuation( codepoint >> 12 );
        o[2] = continuation( codepoint >> 6 );
        o[3] = continuation( codepoint );
        break;
    }
    return out.Advance( size );
}

UTF8::CodepointIterator& UTF8::CodepointIterator::operator++() {
    Unit const* const whole = m_current.Whole().begin();
    Unit const* const end = m_current.Whole().end();
    Unit const* const next = m_current.Selected().end();
    if ( next == end ) {
        m_current = Subrange<Unit const*>( whole, end, end, end );
        return *this;
    }
    Decoded const decoded = DecodeCodepoint( next, end );
    m_current = Subrange<Unit const*>( whole, next, next + decoded.length, end );
    m_value = decoded.value;
    return *this;
}
