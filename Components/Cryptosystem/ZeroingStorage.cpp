// ZeroingStorage.cpp - the wipe that survives optimisation, and the zeroing storage helpers.

#include "Cryptosystem/ZeroingStorage.h"

#include <atomic>
#include <cstring>

#include "Foundation/OctetSource.h"

namespace {

// Read at every wipe: the compiler cannot know the target, so it cannot drop the call.
std::atomic<ZeroMemoryFunction> g_zeroMemory{ &std::memset };

template <typename C>
ZeroingBasicString<C> CopyIntoZeroingString( C const* chars, std::size_t count ) {
    if ( count > 0 && chars[count - 1] == C() ) {
        --count;
    }
    return ZeroingBasicString<C>( chars, count );
}

}  // namespace

void SafeZeroMemory( void* p, std::size_t n ) {
    if ( n == 0 ) {
        return;
    }
    g_zeroMemory.load( std::memory_order_relaxed )( p, 0, n );
}

ZeroMemoryFunction SetZeroMemoryFunctionForTesting( ZeroMemoryFunction function ) {
    return g_zeroMemory.exchange( function ? function : &std::memset );
}

void SafeZeroMemory( Range<std::uint8_t*> range ) {
    SafeZeroMemory( range.begin(), range.size() );
}

void SafeZeroMemory( std::vector<std::uint8_t>& bytes ) {
    SafeZeroMemory( bytes.data(), bytes.size() );
}

void SafeZeroMemory( ZeroingData& bytes ) {
    SafeZeroMemory( bytes.data(), bytes.size() );
}

void SafeZeroMemory( std::string& text ) {
    SafeZeroMemory( text.data(), text.size() );
}

void SafeZeroMemory( std::wstring& text ) {
    SafeZeroMemory( text.data(), text.size() * sizeof( wchar_t ) );
}

ZeroingData NewZeroingData( Range<std::uint8_t const*> bytes ) {
    return ZeroingData( bytes.begin(), bytes.end() );
}

ZeroingData NewZeroingData( std::vector<std::uint8_t> const& bytes ) {
    return ZeroingData( bytes.begin(), bytes.end() );
}

void ClearZeroingData( ZeroingData& data ) {
    SafeZeroMemory( data );
    data.clear();
}

ZeroingData ReadIntoZeroingData( OctetSource& source ) {
    std::size_t const piece = 8192;
    ZeroingData bytes;
    std::size_t used = 0;
    while ( !source.exhausted ) {
        // Growing moves the bytes through the zeroing allocator, which wipes the old block.
        if ( bytes.size() < used + piece ) {
            bytes.resize( used + piece );
        }
        used += source.ReadSome(
            Range<std::uint8_t*>( bytes.data() + used, bytes.data() + used + piece ) );
    }
    SafeZeroMemory( Range<std::uint8_t*>( bytes.data() + used, bytes.data() + bytes.size() ) );
    bytes.resize( used );
    return bytes;
}

ZeroingBasicString<char> NewZeroingString( Range<std::uint8_t const*> bytes ) {
    return CopyIntoZeroingString( reinterpret_cast<char const*>( bytes.begin() ), bytes.size() );
}

ZeroingBasicString<char> ConsumeIntoZeroingString( Range<std::uint8_t*> bytes ) {
    ZeroingBasicString<char> text = NewZeroingString( bytes );
    SafeZeroMemory( bytes );
    return text;
}

ZeroingBasicString<char> ConsumeIntoZeroingString( std::string& text ) {
    ZeroingBasicString<char> copy = CopyIntoZeroingString( text.data(), text.size() );
    SafeZeroMemory( text );
    return copy;
}

ZeroingBasicString<wchar_t> ConsumeIntoZeroingWideString( std::wstring& text ) {
    ZeroingBasicString<wchar_t> copy = CopyIntoZeroingString( text.data(), text.size() );
    SafeZeroMemory( text );
    return copy;
}

Range<std::uint8_t const*> AllAsConstOctetRange( ZeroingBasicString<char> const& text ) {
    auto const* bytes = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( bytes, bytes + text.size() );
}
