// Cryptosystem.h - the abstract process-wide cryptosystem and the slot through which it is
// installed and reached.

#pragma once

#include <cstdint>

#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

// All cryptography of a process goes through one object of this class. The interface lives with
// the runtime services so that code below the cryptography library (random strings, the string
// scrambler) can draw from it without linking that library; the implementations over OpenSSL
// live in Components/Cryptosystem and are installed by the process at start-up.
class Cryptosystem {
public:
    virtual ~Cryptosystem();

    // One cryptographically strong random 32-bit word.
    virtual unsigned int GenerateWord32() const = 0;

    // Fills the aft part of the range (split to end) with cryptographically strong random bytes;
    // the range is not advanced. An empty aft part does nothing.
    virtual void GenerateRandomBytes( SplitRange<unsigned char*> range ) const = 0;
};

// Thrown by KorvelCryptosystem() while no cryptosystem is installed.
class UninitializedKorvelCryptoLibraryCryptosystem : public BasicException {};

// The installed process-wide cryptosystem; throws UninitializedKorvelCryptoLibraryCryptosystem
// when there is none.
Cryptosystem* KorvelCryptosystem();

// Makes the given cryptosystem (null: none) the process-wide one and gives the one installed
// before. The caller keeps ownership and must keep it alive while it is installed; a process
// installs its instance once at start-up and never destroys it, tests restore the previous one.
Cryptosystem* InstallKorvelCryptosystem( Cryptosystem* cryptosystem );
