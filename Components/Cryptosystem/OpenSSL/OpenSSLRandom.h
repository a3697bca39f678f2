// OpenSSLRandom.h - cryptographically strong random numbers from OpenSSL's generator.

#pragma once

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

class OpenSSLRandom {
public:
    // RAND_bytes reported that it could not produce random bytes.
    class RandBytesFailed : public BasicException {};

    // Four bytes from RAND_bytes in native order.
    static unsigned int GenerateWord32();

    // Fills the aft part of the range; the range is not advanced. An empty aft part returns at
    // once; more than 2,147,483,647 bytes (RAND_bytes takes an int) throws
    // ConversionLostHugePositive<int, unsigned long> before anything is written.
    static void GenerateRandomBytes( SplitRange<unsigned char*> range );
};
