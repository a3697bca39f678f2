// OpenSSLCryptosystem.cpp - the cryptosystem operations over OpenSSL.

#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"

#include "Cryptosystem/OpenSSL/OpenSSLRandom.h"

unsigned int OpenSSLCryptosystem::GenerateWord32() const {
    return OpenSSLRandom::GenerateWord32();
}

void OpenSSLCryptosystem::GenerateRandomBytes( SplitRange<unsigned char*> range ) const {
    OpenSSLRandom::GenerateRandomBytes( range );
}
