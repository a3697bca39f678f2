// TextEncodingBenchmark.cpp - UTF-8 validation and repair, Base64 and hex, each beside a plain
// loop doing the same work.

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "Foundation/Base64.h"
#include "Foundation/Hex.h"
#include "Foundation/UTF8.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::size_t size = 1 << 20;

Bytes AsciiText() {
    std::string const line = "The quick brown fox jumps over the lazy dog, 0123456789.\n";
    Bytes text;
    while ( text.size() < size ) {
        text.insert( text.end(), line.begin(), line.end() );
    }
    text.resize( size );
    return text;
}

// Mostly two- and three-byte sequences with some ASCII, as in non-Latin prose.
Bytes MixedText() {
    std::string const line = "Привет, мир! 你好，世界。 Grüße 2024\n";
    Bytes text;
    while ( text.size() + line.size() <= size ) {
        text.insert( text.end(), line.begin(), line.end() );
    }
    return text;
}

Bytes RandomBytes() {
    std::mt19937 random( 1 );
    Bytes bytes( size );
    for ( auto& b : bytes ) {
        b = static_cast<unsigned char>( random() );
    }
    return bytes;
}

// The plain way: decode each sequence from its lead byte and check its value's range.
bool PlainIsValidUTF8( unsigned char const* p, unsigned char const* end ) {
    while ( p != end ) {
        unsigned const lead = *p;
        std::size_t length;
        std::uint32_t value;
        if ( lead < 0x80 ) {
            ++p;
            continue;
        } else if ( ( lead & 0xE0 ) == 0xC0 ) {
            length = 2;
            value = lead & 0x1F;
        } else if ( ( lead & 0xF0 ) == 0xE0 ) {
            length = 3;
            value = lead & 0x0F;
        } else if ( ( lead & 0xF8 ) == 0xF0 ) {
            length = 4;
            value = lead & 0x07;
        } else {
            return false;
        }
        if ( static_cast<std::size_t>( end - p ) < length ) {
            return false;
        }
        for ( std::size_t k = 1; k < length; ++k ) {
            if ( ( p[k] & 0xC0 ) != 0x80 ) {
                return false;
            }
            value = ( value << 6 ) | ( p[k] & 0x3F );
        }
        static constexpr std::uint32_t smallest[] = { 0, 0, 0x80, 0x800, 0x10000 };
        if ( value < smallest[length] || value > 0x10FFFF ||
             ( value >= 0xD800 && value <= 0xDFFF ) ) {
            return false;
        }
        p += length;
    }
    return true;
}

void Validate( benchmark::State& state, Bytes const& text ) {
    UTF8 const utf8;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( utf8.IsValidText( AllAsArray( text ) ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

void PlainValidate( benchmark::State& state, Bytes const& text ) {
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( PlainIsValidUTF8( text.data(), text.data() + text.size() ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

void CopyMakingValid( benchmark::State& state, Bytes const& text ) {
    UTF8 const utf8;
    Bytes out( utf8.SizeOfValidCopy( AllAsArray( text ) ) );
    for ( auto _ : state ) {
        auto const result = utf8.CopyMakingValid( AllAsArray( text ), AllAsArray( out ) );
        benchmark::DoNotOptimize( result );
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

void SizeOfValidCopy( benchmark::State& state, Bytes const& text ) {
    UTF8 const utf8;
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( utf8.SizeOfValidCopy( AllAsArray( text ) ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

// The ceiling for any copy.
void Memcpy( benchmark::State& state, Bytes const& text ) {
    Bytes out( text.size() );
    for ( auto _ : state ) {
        std::memcpy( out.data(), text.data(), text.size() );
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * text.size() ) );
}

Bytes const& Ascii() {
    static Bytes const text = AsciiText();
    return text;
}

Bytes const& Mixed() {
    static Bytes const text = MixedText();
    return text;
}

Bytes const& Random() {
    static Bytes const bytes = RandomBytes();
    return bytes;
}

void BM_UTF8IsValidText_Ascii( benchmark::State& state ) {
    Validate( state, Ascii() );
}

void BM_Baseline_PlainValidation_Ascii( benchmark::State& state ) {
    PlainValidate( state, Ascii() );
}

void BM_UTF8IsValidText_Mixed( benchmark::State& state ) {
    Validate( state, Mixed() );
}

void BM_Baseline_PlainValidation_Mixed( benchmark::State& state ) {
    PlainValidate( state, Mixed() );
}

void BM_UTF8CopyMakingValid_Ascii( benchmark::State& state ) {
    CopyMakingValid( state, Ascii() );
}

void BM_UTF8CopyMakingValid_Mixed( benchmark::State& state ) {
    CopyMakingValid( state, Mixed() );
}

void BM_UTF8CopyMakingValid_RandomBytes( benchmark::State& state ) {
    CopyMakingValid( state, Random() );
}

void BM_UTF8SizeOfValidCopy_Ascii( benchmark::State& state ) {
    SizeOfValidCopy( state, Ascii() );
}

void BM_Baseline_Memcpy( benchmark::State& state ) {
    Memcpy( state, Ascii() );
}

BENCHMARK( BM_UTF8IsValidText_Ascii );
BENCHMARK( BM_Baseline_PlainValidation_Ascii );
BENCHMARK( BM_UTF8IsValidText_Mixed );
BENCHMARK( BM_Baseline_PlainValidation_Mixed );
BENCHMARK( BM_UTF8CopyMakingValid_Ascii );
BENCHMARK( BM_UTF8SizeOfValidCopy_Ascii );
BENCHMARK( BM_Baseline_Memcpy );
BENCHMARK( BM_UTF8CopyMakingValid_Mixed );
BENCHMARK( BM_UTF8CopyMakingValid_RandomBytes );

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Plain table loops: the same output without streaming, piece handling or checks beyond the table.
std::string PlainBase64Encode( Bytes const& bytes ) {
    std::string text( ( bytes.size() + 2 ) / 3 * 4, '=' );
    std::size_t o = 0;
    std::size_t i = 0;
    for ( ; i + 3 <= bytes.size(); i += 3 ) {
        unsigned const v = bytes[i] << 16 | bytes[i + 1] << 8 | bytes[i + 2];
        text[o++] = alphabet[v >> 18];
        text[o++] = alphabet[( v >> 12 ) & 63];
        text[o++] = alphabet[( v >> 6 ) & 63];
        text[o++] = alphabet[v & 63];
    }
    if ( i < bytes.size() ) {
        unsigned const v = bytes[i] << 16 | ( i + 1 < bytes.size() ? bytes[i + 1] << 8 : 0 );
        text[o++] = alphabet[v >> 18];
        text[o++] = alphabet[( v >> 12 ) & 63];
        if ( i + 1 < bytes.size() ) {
            text[o] = alphabet[( v >> 6 ) & 63];
        }
    }
    return text;
}

std::vector<unsigned char> PlainBase64Decode( std::string const& text ) {
    static auto const table = [] {
        std::array<unsigned char, 256> t{};
        t.fill( 0xFF );
        for ( unsigned i = 0; i < 64; ++i ) {
            t[static_cast<unsigned char>( alphabet[i] )] = static_cast<unsigned char>( i );
        }
        return t;
    }();
    std::size_t length = text.size();
    while ( length > 0 && text[length - 1] == '=' ) {
        --length;
    }
    std::vector<unsigned char> bytes( length / 4 * 3 + 2 );
    std::size_t o = 0;
    unsigned bits = 0;
    unsigned count = 0;
    for ( std::size_t i = 0; i < length; ++i ) {
        unsigned const v = table[static_cast<unsigned char>( text[i] )];
        if ( v == 0xFF ) {
            throw InvalidBase64();
        }
        bits = bits << 6 | v;
        if ( ++count == 4 ) {
            bytes[o++] = static_cast<unsigned char>( bits >> 16 );
            bytes[o++] = static_cast<unsigned char>( bits >> 8 );
            bytes[o++] = static_cast<unsigned char>( bits );
            bits = 0;
            count = 0;
        }
    }
    if ( count >= 2 ) {
        bits <<= 6 * ( 4 - count );
        bytes[o++] = static_cast<unsigned char>( bits >> 16 );
        if ( count == 3 ) {
            bytes[o++] = static_cast<unsigned char>( bits >> 8 );
        }
    }
    bytes.resize( o );
    return bytes;
}

std::string PlainHexEncode( Bytes const& bytes ) {
    std::string text( 2 * bytes.size(), '\0' );
    for ( std::size_t i = 0; i < bytes.size(); ++i ) {
        text[2 * i] = "0123456789abcdef"[bytes[i] >> 4];
        text[2 * i + 1] = "0123456789abcdef"[bytes[i] & 15];
    }
    return text;
}

std::vector<unsigned char> PlainHexDecode( std::string const& text ) {
    static auto const table = [] {
        std::array<unsigned char, 256> t{};
        t.fill( 0xFF );
        for ( unsigned i = 0; i < 16; ++i ) {
            t[static_cast<unsigned char>( "0123456789abcdef"[i] )] =
                static_cast<unsigned char>( i );
            t[static_cast<unsigned char>( "0123456789ABCDEF"[i] )] =
                static_cast<unsigned char>( i );
        }
        return t;
    }();
    if ( text.size() % 2 != 0 ) {
        throw HexStringHasOddLength();
    }
    std::vector<unsigned char> bytes( text.size() / 2 );
    for ( std::size_t i = 0; i < bytes.size(); ++i ) {
        unsigned const high = table[static_cast<unsigned char>( text[2 * i] )];
        unsigned const low = table[static_cast<unsigned char>( text[2 * i + 1] )];
        if ( ( high | low ) == 0xFF ) {
            throw NotAHexDigit();
        }
        bytes[i] = static_cast<unsigned char>( high << 4 | low );
    }
    return bytes;
}

template <typename Encode>
void EncodeBench( benchmark::State& state, Encode encode ) {
    Bytes const& bytes = Random();
    for ( auto _ : state ) {
        benchmark::DoNotOptimize( encode( bytes ) );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * bytes.size() ) );
}

// Counts decoded bytes, so decoders compare by the bytes they deliver.
template <typename Decode>
void DecodeBench( benchmark::State& state, std::string const& text, Decode decode ) {
    std::size_t decoded = 0;
    for ( auto _ : state ) {
        auto const bytes = decode( text );
        decoded = bytes.size();
        benchmark::DoNotOptimize( bytes.data() );
    }
    state.SetBytesProcessed( static_cast<std::int64_t>( state.iterations() * decoded ) );
}

std::string const& Base64Text() {
    static std::string const text = Base64Encode( Random() );
    return text;
}

std::string const& HexText() {
    static std::string const text = HexEncode( AllAsArray( Random() ) );
    return text;
}

void BM_Base64Encode( benchmark::State& state ) {
    EncodeBench( state, []( Bytes const& b ) { return Base64Encode( b ); } );
}

void BM_Baseline_PlainBase64Encode( benchmark::State& state ) {
    EncodeBench( state, PlainBase64Encode );
}

void BM_Base64Decode( benchmark::State& state ) {
    DecodeBench( state, Base64Text(), []( std::string const& t ) { return Base64Decode( t ); } );
}

void BM_Baseline_PlainBase64Decode( benchmark::State& state ) {
    DecodeBench( state, Base64Text(), PlainBase64Decode );
}

void BM_HexEncode( benchmark::State& state ) {
    EncodeBench( state, []( Bytes const& b ) { return HexEncode( AllAsArray( b ) ); } );
}

void BM_Baseline_PlainHexEncode( benchmark::State& state ) {
    EncodeBench( state, PlainHexEncode );
}

void BM_HexDecode( benchmark::State& state ) {
    DecodeBench( state, HexText(), []( std::string const& t ) { return HexDecode( t ); } );
}

void BM_Baseline_PlainHexDecode( benchmark::State& state ) {
    DecodeBench( state, HexText(), PlainHexDecode );
}

BENCHMARK( BM_Base64Encode );
BENCHMARK( BM_Baseline_PlainBase64Encode );
BENCHMARK( BM_Base64Decode );
BENCHMARK( BM_Baseline_PlainBase64Decode );
BENCHMARK( BM_HexEncode );
BENCHMARK( BM_Baseline_PlainHexEncode );
BENCHMARK( BM_HexDecode );
BENCHMARK( BM_Baseline_PlainHexDecode );

}  // namespace
