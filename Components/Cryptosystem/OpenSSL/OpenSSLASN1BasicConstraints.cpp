// OpenSSLASN1BasicConstraints.cpp - basic constraints over OpenSSL.

#include "Cryptosystem/OpenSSL/OpenSSLASN1BasicConstraints.h"

#include <openssl/asn1.h>
#include <openssl/x509v3.h>

#include "Cryptosystem/OpenSSL/OpenSSLASN1.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Cryptosystem/OpenSSL/OpenSSLSerialization.h"
#include "Foundation/NumericConversion.h"

OpenSSLASN1BasicConstraints::OpenSSLASN1BasicConstraints()
    : m_constraints( BASIC_CONSTRAINTS_new() ) {
    if ( m_constraints == nullptr ) {
        throw OpenSSLError( "Failed to allocate basic constraints" );
    }
}

OpenSSLASN1BasicConstraints::OpenSSLASN1BasicConstraints( Range<std::uint8_t const*> der )
    : m_constraints( nullptr ) {
    unsigned char const* cursor = der.begin();
    m_constraints = d2i_BASIC_CONSTRAINTS( nullptr, &cursor, Narrow<long>( der.size() ) );
    if ( m_constraints == nullptr ) {
        throw OpenSSLError( "Failed to decode" );
    }
}

OpenSSLASN1BasicConstraints::~OpenSSLASN1BasicConstraints() {
    BASIC_CONSTRAINTS_free( m_constraints );
}

Owned<CryptoLibraryString*> OpenSSLASN1BasicConstraints::Encode() const {
    return OpenSSLSerialization::ASN1EncodeToString( m_constraints, i2d_BASIC_CONSTRAINTS );
}

bool OpenSSLASN1BasicConstraints::IsCA() const {
    return m_constraints->ca != 0;
}

Potential<unsigned> OpenSSLASN1BasicConstraints::GetPathLength() const {
    if ( m_constraints->pathlen == nullptr ) {
        return Potential<unsigned>();
    }
    long value = ASN1_INTEGER_get( m_constraints->pathlen );
    if ( value < 0 ) {
        throw InvalidNegativePathLength();
    }
    return Potential<unsigned>( Narrow<unsigned>( value ) );
}

void OpenSSLASN1BasicConstraints::SetIsCA( bool ca ) {
    // DER's BOOLEAN TRUE is 0xFF; OpenSSL writes the stored value as the content byte.
    m_constraints->ca = ca ? 0xFF : 0;
}

void OpenSSLASN1BasicConstraints::SetPathLength( Potential<unsigned> pathLength ) {
    ASN1_INTEGER_free( m_constraints->pathlen );
    m_constraints->pathlen = nullptr;
    if ( pathLength.Exists() ) {
        m_constraints->pathlen = NewASN1Integer( pathLength.Get() ).Release();
    }
}
