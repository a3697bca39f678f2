// ZeroingStorage.h - storage for plain secrets that is wiped before it is freed, and wipers.

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Foundation/Range.h"

class OctetSource;

// Fills n bytes with zero through the C library's memset reached by a function pointer, so the
// compiler cannot drop the fill as a dead store before a free.
void SafeZeroMemory( void* p, std::size_t n );

// Allocates as std::allocator does; wipes the whole block (count times element size) before
// freeing it, so every container over it wipes old storage when it grows and when it goes.
template <typename T>
struct ZeroingAllocator {
    using value_type = T;

    ZeroingAllocator() = default;

    template <typename U>
    ZeroingAllocator( ZeroingAllocator<U> const& ) {}

    T* allocate( std::size_t n ) { return std::allocator<T>().allocate( n ); }

    void deallocate( T* p, std::size_t n ) {
        SafeZeroMemory( p, n * sizeof( T ) );
        std::allocator<T>().deallocate( p, n );
    }

    template <typename U>
    bool operator==( ZeroingAllocator<U> const& ) const {
        return true;
    }
};

// Zeroing data: bytes of a secret.
using ZeroingData = std::vector<std::uint8_t, ZeroingAllocator<std::uint8_t>>;

// The same, under the name code written before this header used.
using ZeroingBytes = ZeroingData;

// A secret text: its characters in a vector over ZeroingAllocator, followed by one terminating
// NUL that belongs to the vector. Unlike std::basic_string it has no in-object buffer, so every
// byte that ever held a character lies in storage that is wiped. A cleared string holds no
// terminator at all; its length is 0 either way.
template <typename C>
class ZeroingBasicString {
public:
    using value_type = C;
    using Vector = std::vector<C, ZeroingAllocator<C>>;

    ZeroingBasicString() : m_chars( 1, C() ) {}

    ZeroingBasicString( C const* chars, std::size_t count ) {
        m_chars.reserve( count + 1 );
        m_chars.assign( chars, chars + count );
        m_chars.push_back( C() );
    }

    std::size_t size() const { return m_chars.empty() ? 0 : m_chars.size() - 1; }

    std::size_t length() const { return size(); }

    bool empty() const { return size() == 0; }

    // Always terminated, also after Clear().
    C const* c_str() const { return m_chars.empty() ? &s_terminator : m_chars.data(); }

    C const* data() const { return c_str(); }

    C const* begin() const { return c_str(); }

    C const* end() const { return c_str() + size(); }

    C const& operator[]( std::size_t i ) const { return m_chars[i]; }

    void push_back( C c ) {
        if ( m_chars.empty() ) {
            m_chars.push_back( C() );
        }
        m_chars.back() = c;
        m_chars.push_back( C() );
    }

    // Wipes the characters and empties the vector, terminator included; the capacity stays.
    void Clear() {
        SafeZeroMemory( m_chars.data(), m_chars.size() * sizeof( C ) );
        m_chars.clear();
    }

    // The vector with its terminator.
    Vector const& GetVector() const { return m_chars; }

private:
    static constexpr C s_terminator = C();
    Vector m_chars;
};

// Wipes the range; an empty one is left alone.
void SafeZeroMemory( Range<std::uint8_t*> range );

// Wipes the vector's elements; the size stays.
void SafeZeroMemory( std::vector<std::uint8_t>& bytes );

void SafeZeroMemory( ZeroingData& bytes );

// Wipes every character of the string (length times character width bytes); the length stays.
void SafeZeroMemory( std::string& text );

void SafeZeroMemory( std::wstring& text );

// The same, under the name code written before this header used.
inline void ZeroString( std::string& text ) {
    SafeZeroMemory( text );
}

ZeroingData NewZeroingData( Range<std::uint8_t const*> bytes );

ZeroingData NewZeroingData( std::vector<std::uint8_t> const& bytes );

// Wipes the elements and empties the vector; the capacity stays.
void ClearZeroingData( ZeroingData& data );

// The rest of the source, read straight into zeroing storage: unlike OctetSource::Pipe, no
// piece of a secret passes through a buffer that is not wiped.
ZeroingData ReadIntoZeroingData( OctetSource& source );

// The bytes as a string; a terminator is appended unless the last byte already is NUL.
ZeroingBasicString<char> NewZeroingString( Range<std::uint8_t const*> bytes );

// NewZeroingString, then wipes the source.
ZeroingBasicString<char> ConsumeIntoZeroingString( Range<std::uint8_t*> bytes );

// Copies the characters (terminator appended unless the last is NUL), then wipes the source.
ZeroingBasicString<char> ConsumeIntoZeroingString( std::string& text );

ZeroingBasicString<wchar_t> ConsumeIntoZeroingWideString( std::wstring& text );

// The characters without the terminator.
Range<std::uint8_t const*> AllAsConstOctetRange( ZeroingBasicString<char> const& text );

template <typename E>
Range<E*> AllAsArray( std::vector<E, ZeroingAllocator<E>>& vector ) {
    return vector.empty() ? Range<E*>() : Range<E*>( vector.data(), vector.data() + vector.size() );
}

template <typename E>
Range<E const*> AllAsArray( std::vector<E, ZeroingAllocator<E>> const& vector ) {
    return vector.empty() ? Range<E const*>()
                          : Range<E const*>( vector.data(), vector.data() + vector.size() );
}

template <typename C>
bool operator==( ZeroingBasicString<C> const& a, ZeroingBasicString<C> const& b ) {
    return a.size() == b.size() &&
           std::char_traits<C>::compare( a.data(), b.data(), a.size() ) == 0;
}

template <typename C>
bool operator==( ZeroingBasicString<C> const& a, std::basic_string<C> const& b ) {
    return a.size() == b.size() &&
           std::char_traits<C>::compare( a.data(), b.data(), a.size() ) == 0;
}

template <typename C>
bool operator==( std::basic_string<C> const& a, ZeroingBasicString<C> const& b ) {
    return b == a;
}

template <typename C>
bool operator!=( ZeroingBasicString<C> const& a, std::basic_string<C> const& b ) {
    return !( a == b );
}

template <typename C>
bool operator!=( std::basic_string<C> const& a, ZeroingBasicString<C> const& b ) {
    return !( b == a );
}

// The wipe behind SafeZeroMemory, replaceable so tests can see what is wiped before it is freed
// instead of reading freed memory. Gives the previous function; null restores memset.
using ZeroMemoryFunction = void* (*)( void*, int, std::size_t );

ZeroMemoryFunction SetZeroMemoryFunctionForTesting( ZeroMemoryFunction function );
