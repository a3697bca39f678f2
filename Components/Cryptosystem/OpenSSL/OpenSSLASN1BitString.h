// OpenSSLASN1BitString.h - an ASN.1 BIT STRING over OpenSSL.

#pragma once

#include <openssl/types.h>

#include <cstdint>

#include "Cryptosystem/ASN1Object.h"
#include "Foundation/Range.h"

// Owns an ASN1_BIT_STRING. Setting a bit beyond the end grows the string; DER encoding drops
// trailing zero bytes and counts the unused bits of the last one.
class OpenSSLASN1BitString : public ASN1BitString {
public:
    // An empty bit string.
    OpenSSLASN1BitString();
    // Decodes a complete DER BIT STRING, tag included.
    explicit OpenSSLASN1BitString( Range<std::uint8_t const*> der );
    ~OpenSSLASN1BitString() override;

    OpenSSLASN1BitString( OpenSSLASN1BitString const& ) = delete;
    OpenSSLASN1BitString& operator=( OpenSSLASN1BitString const& ) = delete;

    Owned<CryptoLibraryString*> Encode() const override;
    bool IsBitSet( unsigned bit ) const override;
    void SetBit( unsigned bit, bool value ) override;

private:
    ASN1_BIT_STRING* m_bits;
};
