// OpenSSLASN1BitString.cpp - an ASN.1 BIT STRING over OpenSSL.

#include "Cryptosystem/OpenSSL/OpenSSLASN1BitString.h"

#include <openssl/asn1.h>

#include <string>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Foundation/NumericConversion.h"

OpenSSLASN1BitString::OpenSSLASN1BitString() : m_bits( NewASN1BitString().Release() ) {}

OpenSSLASN1BitString::OpenSSLASN1BitString( Range<std::uint8_t const*> der )
    : m_bits( DecodeASN1BitString( der ).Release() ) {}

OpenSSLASN1BitString::~OpenSSLASN1BitString() {
    ASN1_BIT_STRING_free( m_bits );
}

Owned<CryptoLibraryString*> OpenSSLASN1BitString::Encode() const {
    auto encoded = EncodeASN1String( m_bits );
    Range<std::uint8_t const*> bytes = ASN1StringAsRange( encoded.Get() );
    return Owned<CryptoLibraryString*>(
        new CryptoLibraryString( std::string( bytes.begin(), bytes.end() ) ) );
}

bool OpenSSLASN1BitString::IsBitSet( unsigned bit ) const {
    return ASN1_BIT_STRING_get_bit( m_bits, Narrow<int>( bit ) ) == 1;
}

void OpenSSLASN1BitString::SetBit( unsigned bit, bool value ) {
    if ( ASN1_BIT_STRING_set_bit( m_bits, Narrow<int>( bit ), value ? 1 : 0 ) != 1 ) {
        throw OpenSSLError( "Failed to set bit " + std::to_string( bit ) + " to value " +
                            ( value ? "1" : "0" ) );
    }
}
