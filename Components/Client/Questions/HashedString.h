// HashedString.h - texts paired with the 32-bit hash by which agents and servers name them.

#pragma once

#include <cstdint>
#include <iosfwd>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "Foundation/Text.h"

class InStream;
class LogStream;
class OutStream;

namespace HashedStringDetail {

// 64-bit FNV-1a; with FOLD over the copy with only the ASCII capitals lowered (no copy is made).
// Inline, since hashing short texts is dominated by the call.
template <bool FOLD>
constexpr std::uint64_t Fnv64( std::string_view text ) {
    std::uint64_t h = 0xCBF29CE484222325ull;
    for ( char c : text ) {
        auto b = static_cast<unsigned char>( c );
        if constexpr ( FOLD ) {
            if ( b >= 'A' && b <= 'Z' ) {
                b = static_cast<unsigned char>( b + 0x20 );
            }
        }
        h = ( h ^ b ) * 0x100000001B3ull;
    }
    return h;
}

}  // namespace HashedStringDetail

// A text with the hash it was given when made. The hash is never recomputed: a producer may keep
// the case-insensitive hash with the text as written. Ordered and keyed by the hash alone, so a
// set holds one text per hash (the first inserted). Copies are deep.
class HashedString {
public:
    // The hash of the empty text, 0x84222325, fixed before any text form is read.
    static constexpr std::uint32_t emptyStringHash =
        static_cast<std::uint32_t>( HashedStringDetail::Fnv64<false>( {} ) );

    HashedString() : m_hash( emptyStringHash ) {}

    HashedString( std::uint32_t hash, std::string_view text ) : m_hash( hash ), m_text( text ) {}

    HashedString( std::uint32_t hash, std::string&& text )
        : m_hash( hash ), m_text( std::move( text ) ) {}

    HashedString( std::uint32_t hash, char const* text ) : m_hash( hash ), m_text( text ) {}

    // The low 32 bits of 64-bit FNV-1a over the bytes.
    static std::uint32_t CalculateHash( std::string_view text ) {
        return static_cast<std::uint32_t>( HashedStringDetail::Fnv64<false>( text ) );
    }

    // With caseInsensitive only the ASCII capitals A to Z are lowered first; no locale is used.
    static std::uint32_t HashWithCaseFlag( std::string_view text, bool caseInsensitive ) {
        return static_cast<std::uint32_t>( caseInsensitive
                                               ? HashedStringDetail::Fnv64<true>( text )
                                               : HashedStringDetail::Fnv64<false>( text ) );
    }

    static std::uint32_t Hash( std::string_view text ) { return HashWithCaseFlag( text, false ); }

    static bool ValidateHash( std::uint32_t hash, std::string_view text, bool caseInsensitive ) {
        return HashWithCaseFlag( text, caseInsensitive ) == hash;
    }

    std::uint32_t GetHash() const { return m_hash; }

    std::string const& String() const { return m_text; }

    Text<UTF8> GetText() const {
        auto const* begin = reinterpret_cast<UTF8::Unit const*>( m_text.data() );
        return Text<UTF8>( begin, begin + m_text.size() );
    }

    void swap( HashedString& other ) noexcept {
        std::swap( m_hash, other.m_hash );
        m_text.swap( other.m_text );
    }

    // Hash and text both: for tests and round trips, not for keys.
    friend bool operator==( HashedString const&, HashedString const& ) = default;

private:
    std::uint32_t m_hash;
    std::string m_text;
};

// The full 64-bit FNV-1a, optionally over the ASCII-lowered copy.
std::uint64_t FNV64HashString( std::string_view text, bool caseInsensitive );

// The order of keys that carry a hash: by hash alone, and transparent to a bare hash so that
// containers are searched without making a key.
struct HashOrder {
    using is_transparent = void;

    template <typename A, typename B>
    bool operator()( A const& a, B const& b ) const {
        return HashOf( a ) < HashOf( b );
    }

    static std::uint32_t HashOf( std::uint32_t hash ) { return hash; }

    template <typename T>
    static std::uint32_t HashOf( T const& keyed ) {
        return keyed.GetHash();
    }

    template <typename K, typename V>
    static std::uint32_t HashOf( std::pair<K, V> const& entry ) {
        return HashOf( entry.first );
    }
};

using HashedStringSet = std::set<HashedString, HashOrder>;

template <typename V>
using HashedStringMap = std::map<HashedString, V, HashOrder>;

// Lookups by a bare hash in containers ordered by HashOrder.
template <typename C>
concept HashOrderedContainer = std::is_same_v<typename C::key_compare, HashOrder>;

template <HashOrderedContainer C>
auto lower_bound( C& container, std::uint32_t hash ) {
    return container.lower_bound( hash );
}

template <HashOrderedContainer C>
auto upper_bound( C& container, std::uint32_t hash ) {
    return container.upper_bound( hash );
}

template <HashOrderedContainer C>
auto equal_range( C& container, std::uint32_t hash ) {
    return container.equal_range( hash );
}

template <HashOrderedContainer C>
auto find( C& container, std::uint32_t hash ) {
    return container.find( hash );
}

std::string MakeUTF8String( Text<UTF8> text );

// Log form: the hash, a blank and the percent-encoded text.
LogStream& operator<<( LogStream& stream, HashedString const& s );

// Plain form: the hash, a blank and the percent-encoded text (nothing for the empty text). The
// reader takes no text after emptyStringHash, so the writer writes none after it either; the
// reader changes the target only when all was read.
std::ostream& operator<<( std::ostream& stream, HashedString const& s );
std::istream& operator>>( std::istream& stream, HashedString& s );

// Versioned form: the hash in a field of 10, then the text as a string field.
OutStream& operator<<( OutStream& out, HashedString const& s );
InStream& operator>>( InStream& in, HashedString& s );

// Reads a string field into a new owned text, bytes unchanged; the old text is released. A
// malformed field throws and leaves the text as it was.
InStream& operator>>( InStream& in, Owned<Text<UTF8>>& text );
