// XORScramble.cpp - the XOR string scrambler.

#include "Foundation/XORScramble.h"

#include <boost/lexical_cast.hpp>

#include "Foundation/Hex.h"
#include "Foundation/NumericConversion.h"
#include "Runtime/Cryptosystem.h"

namespace {

// The largest length the two-digit prefix can state.
constexpr int LONGEST_TEXT = 99;

}  // namespace

XORStringData XORStringEncode( std::string const& text, int minimumLength ) {
    int const length = Narrow<int>( text.size() );
    if ( length > LONGEST_TEXT ) {
        throw XORStringTextTooLong();
    }
    Cryptosystem const& random = *KorvelCryptosystem();

    std::string padded = length <= 9 ? "0" : "";
    padded += std::to_string( length );
    padded += text;
    if ( static_cast<long>( padded.size() ) < minimumLength ) {
        while ( static_cast<long>( padded.size() ) < minimumLength ) {
            padded += std::to_string( random.GenerateWord32() );
        }
        padded.resize( static_cast<std::size_t>( minimumLength ) );
    }

    XORStringData scrambled;
    scrambled.key.reserve( 2 * padded.size() );
    scrambled.data.reserve( 2 * padded.size() );
    unsigned int word = 0;
    for ( std::size_t i = 0; i < padded.size(); ++i ) {
        // One fresh word per group of four bytes, its lowest byte first.
        if ( i % 4 == 0 ) {
            word = random.GenerateWord32();
        }
        auto const pad = static_cast<unsigned char>( word >> ( 8 * ( i % 4 ) ) );
        auto const scrambledByte = static_cast<unsigned char>( pad ^ padded[i] );
        scrambled.key += HexDigit1( pad );
        scrambled.key += HexDigit0( pad );
        scrambled.data += HexDigit1( scrambledByte );
        scrambled.data += HexDigit0( scrambledByte );
    }
    return scrambled;
}

std::string XORStringDecode( XORStringData const& scrambled ) {
    std::string const& key = scrambled.key;
    std::string const& data = scrambled.data;
    if ( key.size() != data.size() ) {
        return "";
    }
    std::string padded;
    padded.reserve( key.size() / 2 );
    for ( std::size_t i = 0; i + 1 < key.size(); i += 2 ) {
        padded += static_cast<char>( CombineHexDigits( key[i], key[i + 1] ) ^
                                     CombineHexDigits( data[i], data[i + 1] ) );
    }
    int length = 0;
    if ( padded.size() < 2 ||
         !boost::conversion::try_lexical_convert( padded.substr( 0, 2 ), length ) ) {
        return "";
    }
    // "-1" reads as a number but states no length.
    if ( length < 0 ) {
        return "";
    }
    return padded.substr( 2, static_cast<std::size_t>( length ) );
}
