// Text.h - Text<E>, the non-owning view of text in an encoding, its owned copies and the
// conversions between encodings.

#pragma once

#include <algorithm>
#include <cstddef>
#include <iosfwd>
#include <string>
#include <type_traits>
#include <vector>

#include "Foundation/Owned.h"
#include "Foundation/Range.h"
#include "Foundation/UTF32.h"
#include "Foundation/UTF8.h"

class LogStream;

// A view of units in encoding E that someone else owns; cheap to copy, passed by value. A view
// is not checked: only TextString and the Make... conversions promise valid text.
template <typename E>
class Text {
public:
    using Unit = typename E::Unit;

    Text() = default;

    explicit Text( Range<Unit const*> units, E const& encoding = E() )
        : m_encoding( encoding ), m_units( units ) {}

    Text( Unit const* begin, Unit const* end ) : m_units( begin, end ) {}

    // A UTF-8 literal without its terminating NUL.
    template <std::size_t N,
              typename Encoding = E,
              std::enable_if_t<std::is_same_v<Encoding, UTF8>, int> = 0>
    Text( char const ( &literal )[N] )
        : m_units( reinterpret_cast<Unit const*>( literal ),
                   reinterpret_cast<Unit const*>( literal ) + N - 1 ) {}

    E const& Encoding() const { return m_encoding; }

    Range<Unit const*> Units() const { return m_units; }

    Unit const* begin() const { return m_units.begin(); }

    Unit const* end() const { return m_units.end(); }

    std::size_t size() const { return m_units.size(); }

    bool empty() const { return m_units.empty(); }

    friend bool operator==( Text const& a, Text const& b ) {
        return a.size() == b.size() && std::equal( a.begin(), a.end(), b.begin() );
    }

private:
    E m_encoding;
    Range<Unit const*> m_units;
};

// An owned text holds its units in an array of its own, deleted with it.
template <typename E>
struct DisposerTraits<Text<E>> {
    struct DefaultDisposer {
        void operator()( Text<E> const& text ) const { delete[] text.begin(); }
    };

    static Text<E> Null() { return Text<E>(); }
};

// A heap copy of the view's units; an empty view allocates nothing.
template <typename E>
Owned<Text<E>> CopyText( Text<E> const& text ) {
    Range<typename E::Unit*> const units = CopyRange( text.Units() ).Release();
    return Owned<Text<E>>( Text<E>( Range<typename E::Unit const*>( units ), text.Encoding() ) );
}

// The copier of CopyHolder for texts.
template <typename E>
struct CopyTextWithNew {
    Owned<Text<E>> operator()( Text<E> const& text ) const { return CopyText( text ); }
};

// The UTF-8 input in encoding E, in an array of exactly the size it needs; malformed input is
// replaced as the encoding's TranscodeFromUTF8 replaces it.
template <typename E>
Owned<Text<E>> MakeTextFromUTF8( E encoding, Range<unsigned char const*> bytes ) {
    using Unit = typename E::Unit;
    Owned<Range<Unit*>> units = CreateRange<Unit>( encoding.SizeWhenTranscodedFromUTF8( bytes ) );
    encoding.TranscodeFromUTF8( bytes, units.Get() );
    Range<Unit*> const filled = units.Release();
    return Owned<Text<E>>( Text<E>( Range<Unit const*>( filled ), encoding ) );
}

template <typename E>
std::vector<typename E::Unit> TranscodeUnitsFromUTF8( E encoding,
                                                      Range<unsigned char const*> bytes,
                                                      UTF8 const& ) {
    std::vector<typename E::Unit> units( encoding.SizeWhenTranscodedFromUTF8( bytes ) );
    encoding.TranscodeFromUTF8( bytes, AllAsArray( units ) );
    return units;
}

template <typename E>
std::string MakeUTF8String( Text<E> const& text ) {
    std::string bytes( text.Encoding().SizeWhenTranscodedToUTF8( text.Units() ), '\0' );
    auto* const data = reinterpret_cast<unsigned char*>( bytes.data() );
    text.Encoding().TranscodeToUTF8( text.Units(),
                                     Range<unsigned char*>( data, data + bytes.size() ) );
    return bytes;
}

// The bytes, unchanged.
std::ostream& operator<<( std::ostream& stream, Text<UTF8> const& text );
// For diagnostics: the text as UTF-8, which is one byte per unit for ASCII.
std::ostream& operator<<( std::ostream& stream, Text<UTF32> const& text );
// The bytes into the log statement, unchanged.
LogStream& operator<<( LogStream& stream, Text<UTF8> const& text );
