// ASN1Object.h - the ASN.1 values the system encodes and decodes itself: bit strings and basic
// constraints.

#pragma once

#include "Foundation/Owned.h"
#include "Foundation/Potential.h"
#include "Runtime/Cryptosystem.h"

// A value with a DER encoding.
class ASN1Object {
public:
    virtual ~ASN1Object() = default;

    // The DER encoding, tag included.
    virtual Owned<CryptoLibraryString*> Encode() const = 0;
};

// An ASN.1 BIT STRING. Bits are numbered as ASN.1 named bits: bit 0 is the most significant bit
// of the first content byte; bits beyond the end read as clear.
class ASN1BitString : public ASN1Object {
public:
    virtual bool IsBitSet( unsigned bit ) const = 0;
    virtual void SetBit( unsigned bit, bool value ) = 0;
};

// The basic constraints of a certificate: whether it is a CA and how deep a path below it may be.
class ASN1BasicConstraints : public ASN1Object {
public:
    virtual bool IsCA() const = 0;
    // Empty when the path length is absent.
    virtual Potential<unsigned> GetPathLength() const = 0;
};
