// Base64.cpp - Base64 encoding and decoding filters.

#include "Foundation/Base64.h"

#include <algorithm>
#include <array>

#include "Foundation/FilteringSink.h"

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr unsigned char invalid = 0xFF;
constexpr unsigned firstCharacter = '+';

// The values of the characters '+' (43) to 'z' (122); every other entry is invalid.
constexpr std::array<unsigned char, 'z' - '+' + 1> MakeValues() {
    std::array<unsigned char, 'z' - '+' + 1> values{};
    for ( auto& v : values ) {
        v = invalid;
    }
    for ( unsigned i = 0; i < 64; ++i ) {
        values[static_cast<unsigned char>( alphabet[i] ) - firstCharacter] =
            static_cast<unsigned char>( i );
    }
    return values;
}

constexpr auto values = MakeValues();

// The character's value, or invalid (high bit set).
inline unsigned ValueOf( unsigned char c ) {
    unsigned const index = c - firstCharacter;  // wraps for characters below '+'
    return index < values.size() ? values[index] : invalid;
}

inline void EncodeGroup( unsigned char const* in, unsigned char* out ) {
    unsigned const b0 = in[0];
    unsigned const b1 = in[1];
    unsigned const b2 = in[2];
    out[0] = alphabet[b0 >> 2];
    out[1] = alphabet[( ( b0 & 3 ) << 4 ) | ( b1 >> 4 )];
    out[2] = alphabet[( ( b1 & 15 ) << 2 ) | ( b2 >> 6 )];
    out[3] = alphabet[b2 & 63];
}

inline void DecodeGroup( unsigned char const* in, unsigned char* out ) {
    unsigned const a = ValueOf( in[0] );
    unsigned const b = ValueOf( in[1] );
    unsigned const c = ValueOf( in[2] );
    unsigned const d = ValueOf( in[3] );
    if ( ( a | b | c | d ) & 0x80 ) {
        throw InvalidBase64();
    }
    out[0] = static_cast<unsigned char>( ( a << 2 ) | ( b >> 4 ) );
    out[1] = static_cast<unsigned char>( ( b << 4 ) | ( c >> 2 ) );
    out[2] = static_cast<unsigned char>( ( c << 6 ) | d );
}

unsigned CheckedValueOf( unsigned char c ) {
    unsigned const value = ValueOf( c );
    if ( value == invalid ) {
        throw InvalidBase64();
    }
    return value;
}

std::pair<std::size_t, std::size_t> Counts( Range<unsigned char const*> input,
                                            unsigned char const* in,
                                            Range<unsigned char*> output,
                                            unsigned char const* out ) {
    return { static_cast<std::size_t>( in - input.begin() ),
             static_cast<std::size_t>( out - output.begin() ) };
}

}  // namespace

std::pair<std::size_t, std::size_t> Base64Encoder::Filter( Range<unsigned char const*> input,
                                                           Range<unsigned char*> output ) {
    unsigned char const* in = input.begin();
    unsigned char* out = output.begin();
    for ( ;; ) {
        out = WritePartial( out, output.end() );
        if ( m_outputIndex != 4 ) {
            break;  // the output is full
        }
        if ( m_inputCount == 0 ) {
            // Whole groups straight from the input to the output.
            std::size_t const groups =
                std::min( static_cast<std::size_t>( input.end() - in ) / 3,
                          static_cast<std::size_t>( output.end() - out ) / 4 );
            for ( std::size_t g = 0; g < groups; ++g, in += 3, out += 4 ) {
                EncodeGroup( in, out );
            }
        }
        if ( in == input.end() || out == output.end() ) {
            break;
        }
        in = ReadPartial( in, input.end() );
    }
    return Counts( input, in, output, out );
}

std::size_t Base64Encoder::Flush( Range<unsigned char*> output ) {
    if ( m_outputIndex == 4 && m_inputCount > 0 ) {
        unsigned const b0 = m_input[0];
        unsigned const b1 = m_inputCount > 1 ? m_input[1] : 0;
        m_output[0] = alphabet[b0 >> 2];
        m_output[1] = alphabet[( ( b0 & 3 ) << 4 ) | ( b1 >> 4 )];
        m_output[2] = m_inputCount > 1 ? alphabet[( b1 & 15 ) << 2] : '=';
        m_output[3] = '=';
        m_outputIndex = 0;
        m_inputCount = 0;
    }
    return static_cast<std::size_t>( WritePartial( output.begin(), output.end() ) -
                                     output.begin() );
}

unsigned char const* Base64Encoder::ReadPartial( unsigned char const* first,
                                                 unsigned char const* last ) {
    while ( m_inputCount < 3 && first != last ) {
        m_input[m_inputCount++] = *first++;
    }
    if ( m_inputCount == 3 ) {
        EncodeGroup( m_input, m_output );
        m_outputIndex = 0;
        m_inputCount = 0;
    }
    return first;
}

unsigned char* Base64Encoder::WritePartial( unsigned char* first, unsigned char* last ) {
    while ( m_outputIndex < 4 && first != last ) {
        *first++ = m_output[m_outputIndex++];
    }
    return first;
}

std::pair<std::size_t, std::size_t> Base64Decoder::Filter( Range<unsigned char const*> input,
                                                           Range<unsigned char*> output ) {
    unsigned char const* in = input.begin();
    unsigned char* out = output.begin();
    for ( ;; ) {
        out = WritePartial( out, output.end() );
        if ( m_outputIndex != 3 ) {
            break;  // the output is full
        }
        if ( m_inputCount == 0 ) {
            // Whole groups straight through, always leaving the input's last complete group for
            // the pending group, so that a padded final group reaches Flush.
            std::size_t const available = static_cast<std::size_t>( input.end() - in ) / 4;
            std::size_t const groups =
                std::min( available > 0 ? available - 1 : 0,
                          static_cast<std::size_t>( output.end() - out ) / 3 );
            for ( std::size_t g = 0; g < groups; ++g, in += 4, out += 3 ) {
                DecodeGroup( in, out );
            }
        }
        if ( in == input.end() || out == output.end() ) {
            break;
        }
        in = ReadPartial( in, input.end() );
    }
    return Counts( input, in, output, out );
}

std::size_t Base64Decoder::Flush( Range<unsigned char*> output ) {
    unsigned char* out = WritePartial( output.begin(), output.end() );
    if ( m_outputIndex == 3 && m_inputCount > 0 ) {
        DecodeFinalGroup();
        m_inputCount = 0;
        out = WritePartial( out, output.end() );
    }
    return static_cast<std::size_t>( out - output.begin() );
}

unsigned char const* Base64Decoder::ReadPartial( unsigned char const* first,
                                                 unsigned char const* last ) {
    if ( m_inputCount == 4 ) {
        // Decoded only now that more input follows: the group cannot be the final one.
        if ( first != last && m_outputIndex == 3 ) {
            DecodeGroup( m_input, m_output );
            m_outputIndex = 0;
            m_inputCount = 0;
        }
        return first;
    }
    while ( m_inputCount < 4 && first != last ) {
        m_input[m_inputCount++] = *first++;
    }
    return first;
}

unsigned char* Base64Decoder::WritePartial( unsigned char* first, unsigned char* last ) {
    while ( m_outputIndex < 3 && first != last ) {
        *first++ = m_output[m_outputIndex++];
    }
    return first;
}

void Base64Decoder::DecodeFinalGroup() {
    unsigned count = m_inputCount;
    if ( count == 4 && m_input[3] == '=' ) {
        count = m_input[2] == '=' ? 2 : 3;
    }
    switch ( count ) {
    case 2: {
        unsigned const a = CheckedValueOf( m_input[0] );
        unsigned const b = CheckedValueOf( m_input[1] );
        m_output[2] = static_cast<unsigned char>( ( a << 2 ) | ( b >> 4 ) );
        m_outputIndex = 2;
        break;
    }
    case 3: {
        unsigned const a = CheckedValueOf( m_input[0] );
        unsigned const b = CheckedValueOf( m_input[1] );
        unsigned const c = CheckedValueOf( m_input[2] );
        m_output[1] = static_cast<unsigned char>( ( a << 2 ) | ( b >> 4 ) );
        m_output[2] = static_cast<unsigned char>( ( b << 4 ) | ( c >> 2 ) );
        m_outputIndex = 1;
        break;
    }
    case 4:
        DecodeGroup( m_input, m_output );
        m_outputIndex = 0;
        break;
    default:
        throw InvalidBase64();
    }
}

std::string Base64Encode( Range<unsigned char const*> bytes ) {
    Base64Encoder encoder;
    return FilterToString( encoder, bytes, ( bytes.size() + 2 ) / 3 * 4 );
}

std::string Base64Encode( std::vector<unsigned char> const& bytes ) {
    return Base64Encode( AllAsArray( bytes ) );
}

std::vector<unsigned char> Base64Decode( Range<unsigned char const*> text ) {
    Base64Decoder decoder;
    // At most three bytes for every four characters, and two for a short final group.
    return FilterToVector( decoder, text, text.size() / 4 * 3 + 2 );
}

std::vector<unsigned char> Base64Decode( std::string const& text ) {
    return Base64Decode( AsOctets( text ) );
}
