// OpenSSLASN1BasicConstraints.h - basic constraints over OpenSSL.

#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "Cryptosystem/ASN1Object.h"
#include "Foundation/Exceptions.h"
#include "Foundation/Range.h"

struct BASIC_CONSTRAINTS_st;

// Owns a BASIC_CONSTRAINTS: the CA flag and an optional path length.
class OpenSSLASN1BasicConstraints : public ASN1BasicConstraints {
public:
    class InvalidNegativePathLength : public BasicException {};

    // Not a CA, no path length.
    OpenSSLASN1BasicConstraints();
    // Decodes DER basic constraints.
    explicit OpenSSLASN1BasicConstraints( Range<std::uint8_t const*> der );
    ~OpenSSLASN1BasicConstraints() override;

    OpenSSLASN1BasicConstraints( OpenSSLASN1BasicConstraints const& ) = delete;
    OpenSSLASN1BasicConstraints& operator=( OpenSSLASN1BasicConstraints const& ) = delete;

    Owned<CryptoLibraryString*> Encode() const override;
    bool IsCA() const override;
    Potential<unsigned> GetPathLength() const override;

    void SetIsCA( bool ca );
    // Removes any present path length, then stores the given one if any.
    void SetPathLength( Potential<unsigned> pathLength );

private:
    BASIC_CONSTRAINTS_st* m_constraints;
};
