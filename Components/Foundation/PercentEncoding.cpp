// PercentEncoding.cpp - percent encoding and decoding of bytes.

#include "Foundation/PercentEncoding.h"

#include "Foundation/Hex.h"

namespace {

bool IsGraphic( unsigned char c ) {
    return c >= 0x21 && c <= 0x7E;
}

bool IsLetterOrDigit( unsigned char c ) {
    return ( c >= '0' && c <= '9' ) || ( c >= 'A' && c <= 'Z' ) || ( c >= 'a' && c <= 'z' );
}

template <typename Keep>
std::string Encode( Range<unsigned char const*> bytes, Keep keep ) {
    std::string encoded;
    encoded.reserve( bytes.size() );
    for ( unsigned char const b : bytes ) {
        if ( keep( b ) ) {
            encoded.push_back( static_cast<char>( b ) );
        } else {
            char const escaped[] = { '%', HexDigit1( b ), HexDigit0( b ) };
            encoded.append( escaped, sizeof escaped );
        }
    }
    return encoded;
}

bool KeptByDefault( unsigned char c ) {
    return IsGraphic( c ) && c != '%';
}

}  // namespace

std::string PercentEncode( Text<UTF8> text ) {
    return Encode( text.Units(), KeptByDefault );
}

std::string PercentEncodeString( std::string const& text, bool lettersAndDigitsOnly ) {
    return lettersAndDigitsOnly ? Encode( AsOctets( text ), IsLetterOrDigit )
                                : Encode( AsOctets( text ), KeptByDefault );
}

std::string PercentDecodeString( std::string const& text, bool anyByteAllowed ) {
    std::string decoded;
    decoded.reserve( text.size() );
    for ( std::size_t i = 0; i < text.size(); ) {
        char const c = text[i];
        if ( !anyByteAllowed && !IsGraphic( static_cast<unsigned char>( c ) ) ) {
            throw PercentDecodeFailed( text );
        }
        if ( c == '%' ) {
            if ( text.size() - i < 3 ) {
                throw PercentDecodeFailed( text );
            }
            decoded.push_back( static_cast<char>( CombineHexDigits( text[i + 1], text[i + 2] ) ) );
            i += 3;
        } else {
            decoded.push_back( c );
            ++i;
        }
    }
    return decoded;
}

Owned<Text<UTF8>> PercentDecode( std::string const& text ) {
    return MakeTextFromUTF8( UTF8(), AsOctets( PercentDecodeString( text, false ) ) );
}
