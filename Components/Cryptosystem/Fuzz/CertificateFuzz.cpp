// CertificateFuzz.cpp - certificates, collections, chains and signing requests read from any
// bytes, with every extension of what was read shown as text.

#include <openssl/err.h>

#include <cstddef>
#include <cstdint>

#include "Cryptosystem/ASN1Object.h"
#include "Cryptosystem/OpenSSL/OpenSSLASN1BasicConstraints.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificate.h"
#include "Cryptosystem/OpenSSL/OpenSSLCertificateSigning.h"
#include "Cryptosystem/OpenSSL/OpenSSLCryptosystem.h"
#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/OctetRangeSource.h"

namespace {

void ShowExtensions( Certificate const& certificate ) {
    for ( unsigned i = 0; i < certificate.GetExtensionCount(); ++i ) {
        CertificateExtension& extension = certificate.GetExtension( i );
        try {
            extension.GetName();
        } catch ( OpenSSLCertificateExtension::InvalidExtensionName const& ) {
        }
        extension.MakeStringValue();
        extension.IsCritical();
        try {
            extension.DecodeAsBitString()->IsBitSet( 3 );
        } catch ( OpenSSLError const& ) {
        }
        try {
            extension.DecodeAsBasicConstraints()->GetPathLength();
        } catch ( OpenSSLError const& ) {
        } catch ( OpenSSLASN1BasicConstraints::InvalidNegativePathLength const& ) {
        } catch ( ConversionLostHugePositive<unsigned, long> const& ) {
        }
    }
    certificate.GetSubject().MakeString();
    certificate.GetIssuer().MakeString();
}

Range<std::uint8_t const*> Bytes( std::uint8_t const* data, std::size_t size ) {
    return Range<std::uint8_t const*>( data, data + size );
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput( std::uint8_t const* data, std::size_t size ) {
    static OpenSSLCryptosystem cryptosystem;
    try {
        OctetRangeSource source( Bytes( data, size ) );
        OpenSSLCertificate certificate( source );
        ShowExtensions( certificate );
    } catch ( OpenSSLCertificate::NoCertificateFound const& ) {
    } catch ( OpenSSLCertificate::NoPublicKeyFoundInCertificate const& ) {
    } catch ( OpenSSLPublicKey::NoPublicKeyFound const& ) {
    } catch ( OpenSSLError const& ) {
    }
    try {
        OctetRangeSource source( Bytes( data, size ) );
        OpenSSLCertificateCollection collection( source );
        for ( unsigned i = 0; i < collection.GetCertificateCount(); ++i ) {
            ShowExtensions( collection.GetCertificate( i ) );
        }
        OpenSSLCertificateChain chain( std::move( collection ) );
        chain.IsComplete();
    } catch ( OpenSSLCertificate::NoPublicKeyFoundInCertificate const& ) {
    } catch ( OpenSSLPublicKey::NoPublicKeyFound const& ) {
    } catch ( OpenSSLCertificateChain::InvalidCertificateChain const& ) {
    } catch ( OpenSSLError const& ) {
    }
    try {
        OctetRangeSource source( Bytes( data, size ) );
        OpenSSLCertificateSigningRequest request( source );
        request.GetSubject().MakeString();
    } catch ( OpenSSLCertificateSigningRequest::NoPublicKeyFound const& ) {
    } catch ( OpenSSLPublicKey::NoPublicKeyFound const& ) {
    } catch ( OpenSSLError const& ) {
    }
    ERR_clear_error();
    return 0;
}
