// OpenSSLCryptosystem.h - the cryptosystem over OpenSSL.

#pragma once

#include "Runtime/Cryptosystem.h"

// The Cryptosystem implemented over OpenSSL. Its operations only call thread-safe library
// functions, so one instance serves the whole process.
class OpenSSLCryptosystem : public Cryptosystem {
public:
    unsigned int GenerateWord32() const override;

    void GenerateRandomBytes( SplitRange<unsigned char*> range ) const override;
};
