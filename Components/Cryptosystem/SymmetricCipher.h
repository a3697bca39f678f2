// SymmetricCipher.h - the names of the symmetric ciphers the cryptosystem offers.

#pragma once

#include "Foundation/Exceptions.h"

class SymmetricCipher {
public:
    // The value is also the cipher code stored in protected blobs.
    enum Cipher : int { AES256GCM = 0 };

    class UnknownSymmetricCipher : public BasicException {};
};
