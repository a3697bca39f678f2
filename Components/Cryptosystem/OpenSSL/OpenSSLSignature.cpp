// OpenSSLSignature.cpp - signatures made with a private key and checked with a public key, and the
// conversion between the DER and the fixed-width forms of P-521 ECDSA signatures.

#include "Cryptosystem/OpenSSL/OpenSSLSignature.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

#include "Cryptosystem/OpenSSL/OpenSSLKey.h"
#include "Cryptosystem/SignatureConversionFlag.h"
#include "Foundation/Assertions.h"
#include "Protobuf/Crypto.pb.h"

namespace {

std::size_t const HALF = SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE / 2;

bool IsEC( OpenSSLKey const& key ) {
    return EVP_PKEY_get_base_id( key.GetKey() ) == EVP_PKEY_EC;
}

// The 132-byte form also read as DER: SEQUENCE of 129 bytes with two integers filling it.
bool LooksLikeLongDER( Range<std::uint8_t const*> s ) {
    if ( s.size() != SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE || s[0] != 0x30 ||
         s[1] != 0x81 || s[2] != 0x81 || s[3] != 0x02 ) {
        return false;
    }
    std::size_t rLength = s[4];
    if ( rLength > HALF || s[rLength + 5] != 0x02 ) {
        return false;
    }
    return rLength + s[rLength + 6] == 125;
}

}  // namespace

namespace SignatureConversion {

bool ConvertOpenSSLSigToCryptoPPSig( Range<std::uint8_t*> out, Range<std::uint8_t const*> der ) {
    if ( !GetConvertSigsToCryptoPPFlag() || out.size() != FIXED_WIDTH_SIGNATURE_SIZE ) {
        return false;
    }
    std::size_t length = der.size();
    if ( length < 7 || length >= 140 ) {
        return false;
    }
    if ( der[0] != 0x30 || der[1] != 0x81 || der[2] != length - 3 || der[3] != 0x02 ) {
        return false;
    }
    std::size_t rLength = der[4];
    if ( rLength > HALF || 5 + rLength + 2 > length ) {
        return false;
    }
    std::uint8_t const* r = der.begin() + 5;
    if ( r[rLength] != 0x02 ) {
        return false;
    }
    std::size_t sLength = r[rLength + 1];
    std::uint8_t const* s = r + rLength + 2;
    if ( sLength > HALF || s + sLength > der.end() ) {
        return false;
    }
    std::fill( out.begin(), out.end(), 0 );
    std::copy( r, r + rLength, out.begin() + ( HALF - rLength ) );
    std::copy( s, s + sLength, out.begin() + ( 2 * HALF - sLength ) );
    return true;
}

std::vector<std::uint8_t> ConvertCryptoPPSigToOpenSSLSig( Range<std::uint8_t const*> fixed ) {
    KORVEL_ASSERT( fixed.size() == FIXED_WIDTH_SIGNATURE_SIZE );
    Owned<ECDSA_SIG*, DisposeByECDSA_SIG_free> signature( ECDSA_SIG_new() );
    BIGNUM* r = BN_bin2bn( fixed.begin(), static_cast<int>( HALF ), nullptr );
    BIGNUM* s = BN_bin2bn( fixed.begin() + HALF, static_cast<int>( HALF ), nullptr );
    if ( signature.Get() == nullptr || r == nullptr || s == nullptr ||
         ECDSA_SIG_set0( signature.Get(), r, s ) != 1 ) {
        BN_free( r );
        BN_free( s );
        throw OpenSSLError();
    }
    int length = i2d_ECDSA_SIG( signature.Get(), nullptr );
    if ( length <= 0 ) {
        throw OpenSSLError();
    }
    std::vector<std::uint8_t> der( static_cast<std::size_t>( length ) );
    unsigned char* out = der.data();
    i2d_ECDSA_SIG( signature.Get(), &out );
    return der;
}

}  // namespace SignatureConversion

OpenSSLSigner::OpenSSLSigner( OpenSSLKey const& key, Crypto::HashAlgorithm algorithm )
    : m_algorithm( algorithm ), m_mdPtr( GetDigest( algorithm ) ) {
    if ( key.HasKey() ) {
        m_privateKey = key.CloneKey();
    }
    if ( !m_privateKey || !m_privateKey->HasKey() ) {
        throw NoPrivateKeyFound();
    }
    KORVEL_ASSERT( MaximumTokenSize() <= AuthenticationToken::max_size() );
}

OpenSSLSigner::~OpenSSLSigner() = default;

std::size_t OpenSSLSigner::MaximumTokenSize() const {
    return static_cast<std::size_t>( EVP_PKEY_get_size( m_privateKey->GetKey() ) );
}

std::size_t OpenSSLSigner::Finish( EVP_MD_CTX* context, Range<std::uint8_t*> out ) {
    unsigned int length = 0;
    if ( EVP_SignFinal( context, out.begin(), &length, m_privateKey->GetKey() ) != 1 ) {
        throw SignFinalError();
    }
    if ( m_algorithm == Crypto::SHA512 && IsEC( *m_privateKey ) &&
         MaximumTokenSize() > SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE ) {
        std::uint8_t fixed[SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE];
        if ( SignatureConversion::ConvertOpenSSLSigToCryptoPPSig(
                 Range<std::uint8_t*>( fixed, fixed + sizeof fixed ),
                 Range<std::uint8_t const*>( out.begin(), out.begin() + length ) ) ) {
            std::memcpy( out.begin(), fixed, sizeof fixed );
            length = sizeof fixed;
        }
    }
    return length;
}

SplitRange<std::uint8_t*> OpenSSLSigner::CreateToken( SplitRange<std::uint8_t*> out,
                                                      Range<std::uint8_t const*> message ) {
    KORVEL_ASSERT( m_mdPtr != nullptr );
    KORVEL_ASSERT( m_privateKey->HasKey() );
    if ( out.Aft().size() < MaximumTokenSize() ) {
        throw SignatureOutputRangeTooSmall();
    }
    if ( m_context.Get() != nullptr ) {
        throw SignerStateInvalid();
    }
    OwnedDigestContext context = CreateSigningContext( m_mdPtr );
    if ( EVP_DigestUpdate( context.Get(), message.begin(), message.size() ) != 1 ) {
        throw SignUpdateError();
    }
    return out.Advance( Finish( context.Get(), out.Aft() ) );
}

void OpenSSLSigner::UpdateToken( Range<std::uint8_t const*> data ) {
    if ( m_context.Get() == nullptr ) {
        m_context = CreateSigningContext( m_mdPtr );
    }
    if ( EVP_DigestUpdate( m_context.Get(), data.begin(), data.size() ) != 1 ) {
        throw SignUpdateError();
    }
}

void OpenSSLSigner::GetFinalToken( Range<std::uint8_t*> out ) {
    if ( m_context.Get() == nullptr ) {
        throw SignerStateInvalid();
    }
    OwnedDigestContext context( std::move( m_context ) );
    if ( out.size() < MaximumTokenSize() ) {
        throw SignatureOutputRangeTooSmall();
    }
    Finish( context.Get(), out );
}

OpenSSLSignatureVerifier::OpenSSLSignatureVerifier( OpenSSLKey const& key,
                                                    Crypto::HashAlgorithm algorithm )
    : m_algorithm( algorithm ), m_mdPtr( GetDigest( algorithm ) ) {
    if ( key.HasKey() ) {
        m_publicKey = key.CloneKey();
    }
    if ( !m_publicKey || !m_publicKey->HasKey() ) {
        throw NoPublicKeyFound();
    }
}

OpenSSLSignatureVerifier::~OpenSSLSignatureVerifier() = default;

void OpenSSLSignatureVerifier::Check( Range<std::uint8_t const*> signature,
                                      Range<std::uint8_t const*> message ) const {
    OwnedDigestContext context = CreateDigestContext();
    if ( EVP_DigestVerifyInit( context.Get(), nullptr, m_mdPtr, nullptr, m_publicKey->GetKey() ) <=
         0 ) {
        throw DigestVerifyInitError();
    }
    if ( EVP_DigestVerifyUpdate( context.Get(), message.begin(), message.size() ) <= 0 ) {
        throw DigestVerifyUpdateError();
    }
    if ( EVP_DigestVerifyFinal( context.Get(), signature.begin(), signature.size() ) <= 0 ) {
        // A wrong signature from a peer is no library failure: leave no stale errors behind for
        // the next OpenSSLError of this thread.
        ERR_clear_error();
        throw SignatureDoesNotMatchMessage();
    }
}

void OpenSSLSignatureVerifier::Verify( Range<std::uint8_t const*> signature,
                                       Range<std::uint8_t const*> message ) {
    KORVEL_ASSERT( m_publicKey->HasKey() );
    bool fixedWidth = signature.size() == SignatureConversion::FIXED_WIDTH_SIGNATURE_SIZE &&
                      m_algorithm == Crypto::SHA512 && IsEC( *m_publicKey );
    if ( !fixedWidth ) {
        Check( signature, message );
        return;
    }
    std::vector<std::uint8_t> der =
        SignatureConversion::ConvertCryptoPPSigToOpenSSLSig( signature );
    try {
        Check( AllAsArray( std::as_const( der ) ), message );
    } catch ( ... ) {
        // A DER signature that happens to be 132 bytes long.
        if ( !LooksLikeLongDER( signature ) ) {
            throw;
        }
        Check( signature, message );
    }
}
