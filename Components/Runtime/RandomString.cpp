// RandomString.cpp - random hexadecimal strings from the cryptosystem and the random device.

#include "Runtime/RandomString.h"

#include <cstdint>
#include <random>
#include <vector>

#include "Foundation/Hex.h"
#include "Runtime/Cryptosystem.h"

std::string RandomString( unsigned n ) {
    Cryptosystem* cryptosystem = KorvelCryptosystem();
    std::vector<unsigned char> bytes( n );
    // The whole buffer is the aft part to fill; an empty one is left alone by the cryptosystem.
    cryptosystem->GenerateRandomBytes(
        SplitRange<unsigned char*>( bytes.data(), bytes.data(), bytes.data() + n ) );
    return HexEncode( AllAsArray( bytes ) );
}

std::string GetNonCryptoRandomString( unsigned n ) {
    std::random_device device( "default" );
    std::vector<unsigned char> bytes( n );
    for ( auto& byte : bytes ) {
        // 0xFFFFFF00 = 256 * 16777215: values below it map evenly onto 0 to 255.
        std::uint32_t value;
        do {
            value = device();
        } while ( value >= 0xFFFFFF00u );
        byte = static_cast<unsigned char>( value / 16777215u );
    }
    return HexEncode( AllAsArray( bytes ) );
}
