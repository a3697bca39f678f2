// TextString.h - TextString<E>, text owned by value and always valid in its encoding.

#pragma once

#include <cstring>
#include <functional>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

#include "Foundation/Text.h"

// Owns its units (no terminator). Every constructor and insertion makes the new units valid,
// replacing each invalid piece by U+FFFD, so the text is always valid in E and later
// conversions can rely on that. Ordered by its units as unsigned values, for maps and sets.
template <typename E>
class TextString {
public:
    using Unit = typename E::Unit;

    TextString() = default;

    explicit TextString( Text<E> const& text )
        : m_encoding( text.Encoding() ), m_units( text.begin(), text.end() ) {
        MakeValid();
    }

    // A UTF-8 literal without its terminating NUL.
    template <std::size_t N,
              typename Encoding = E,
              std::enable_if_t<std::is_same_v<Encoding, UTF8>, int> = 0>
    TextString( char const ( &literal )[N], UTF8 const& encoding )
        : m_encoding( encoding ), m_units( literal, literal + N - 1 ) {
        MakeValid();
    }

    TextString( std::string const& text, UTF8 const& encoding ) requires std::is_same_v<E, UTF8>
        : m_encoding( encoding ), m_units( text.begin(), text.end() ) {
        MakeValid();
    }

    // Replaces the text by its valid copy when it is not valid; valid text costs one pass.
    void MakeValid() { MakeValid( begin(), end() ); }

    // The same for the units [first, last) of this text; the units around them are kept as they
    // are.
    void MakeValid( Unit const* first, Unit const* last ) {
        Range<Unit const*> const part( first, last );
        KORVEL_ASSERT( first >= begin() && last <= end() );
        if ( m_encoding.IsValidText( part ) ) {
            return;
        }
        std::size_t const before = static_cast<std::size_t>( first - begin() );
        std::size_t const after = static_cast<std::size_t>( end() - last );
        std::vector<Unit> rebuilt( before + m_encoding.SizeOfValidCopy( part ) + after );
        std::copy( begin(), first, rebuilt.begin() );
        m_encoding.CopyMakingValid( part, Range<Unit*>( rebuilt.data() + before,
                                                        rebuilt.data() + rebuilt.size() - after ) );
        std::copy( last, end(), rebuilt.end() - static_cast<std::ptrdiff_t>( after ) );
        m_units.swap( rebuilt );
    }

    // Inserts the units before position, which must be a character boundary, and makes the
    // inserted part valid.
    void insert( Unit const* position, Text<E> const& text ) {
        SplitRange<Unit const*> const split( begin(), position, end() );
        KORVEL_ASSERT( m_encoding.IsValidSplit( split ) );
        std::size_t const offset = static_cast<std::size_t>( position - begin() );
        if ( Overlaps( text ) ) {
            std::vector<Unit> const copied( text.begin(), text.end() );
            m_units.insert( m_units.begin() + static_cast<std::ptrdiff_t>( offset ), copied.begin(),
                            copied.end() );
        } else {
            m_units.insert( m_units.begin() + static_cast<std::ptrdiff_t>( offset ), text.begin(),
                            text.end() );
        }
        MakeValid( begin() + offset, begin() + offset + text.size() );
    }

    Text<E> All() const { return Text<E>( Range<Unit const*>( begin(), end() ), m_encoding ); }

    // The UTF-8 bytes.
    operator std::string() const requires std::is_same_v<E, UTF8> {
        return std::string( reinterpret_cast<char const*>( begin() ), size() );
    }

    E const& Encoding() const { return m_encoding; }

    Unit const* begin() const { return m_units.empty() ? nullptr : m_units.data(); }

    Unit const* end() const { return m_units.empty() ? nullptr : m_units.data() + m_units.size(); }

    std::size_t size() const { return m_units.size(); }

    bool empty() const { return m_units.empty(); }

    friend bool operator==( TextString const& a, TextString const& b ) {
        return a.m_units == b.m_units;
    }

    friend bool operator<( TextString const& a, TextString const& b ) {
        return a.m_units < b.m_units;
    }

private:
    bool Overlaps( Text<E> const& text ) const {
        std::less<Unit const*> const before;
        return !text.empty() && !empty() && before( text.begin(), end() ) &&
               before( begin(), text.end() );
    }

    E m_encoding;
    std::vector<Unit> m_units;
};

// Equal when the text holds exactly the literal's bytes (without its NUL).
template <std::size_t N>
bool operator==( TextString<UTF8> const& text, char const ( &literal )[N] ) {
    return text.size() == N - 1 && ( N == 1 || std::memcmp( text.begin(), literal, N - 1 ) == 0 );
}

// The literal made valid, then the text's units, which are valid already.
template <std::size_t N>
TextString<UTF8> operator+( char const ( &left )[N], TextString<UTF8> const& right ) {
    TextString<UTF8> result( left, UTF8() );
    result.insert( result.end(), right.All() );
    return result;
}

// The text, then the literal's units made valid.
template <std::size_t N>
TextString<UTF8> operator+( TextString<UTF8> const& left, char const ( &right )[N] ) {
    TextString<UTF8> result( left );
    result.insert( result.end(), Text<UTF8>( right ) );
    return result;
}

// The literal made valid, then the view's units made valid.
template <std::size_t N>
TextString<UTF8> operator+( char const ( &left )[N], Text<UTF8> const& right ) {
    TextString<UTF8> result( left, UTF8() );
    result.insert( result.end(), right );
    return result;
}

// The bytes, unchanged.
std::ostream& operator<<( std::ostream& stream, TextString<UTF8> const& text );
// One whitespace-delimited word, as the standard string extractor reads it, made valid.
std::istream& operator>>( std::istream& stream, TextString<UTF8>& text );
// One line without its newline, as std::getline reads it, made valid.
std::istream& getline( std::istream& stream, TextString<UTF8>& text );
