// OpenSSLDigest.cpp - OpenSSL message digests: the digest of each hash algorithm, digest
// contexts, and the hash creator and verifier.

#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include "Foundation/Assertions.h"
#include "Protobuf/Crypto.pb.h"

EVP_MD const* GetDigest( Crypto::HashAlgorithm algorithm ) {
    switch ( algorithm ) {
    case Crypto::SHA512:
        return EVP_sha512();
    case Crypto::SHA256:
        return EVP_sha256();
    default:
        throw UnknownHashAlgorithm();
    }
}

OwnedDigestContext CreateDigestContext() {
    OwnedDigestContext context( EVP_MD_CTX_new() );
    KORVEL_ASSERT( context.Get() != nullptr );
    return context;
}

OwnedDigestContext CreateDigestContext( EVP_MD const* digest ) {
    KORVEL_ASSERT( digest != nullptr );
    OwnedDigestContext context = CreateDigestContext();
    if ( EVP_DigestInit_ex( context.Get(), digest, nullptr ) != 1 ) {
        throw DigestInitError();
    }
    return context;
}

OwnedDigestContext CreateSigningContext( EVP_MD const* digest ) {
    KORVEL_ASSERT( digest != nullptr );
    OwnedDigestContext context = CreateDigestContext();
    if ( EVP_DigestInit_ex( context.Get(), digest, nullptr ) != 1 ) {
        throw SignInitError();
    }
    return context;
}

OpenSSLHashCreator::OpenSSLHashCreator( Crypto::HashAlgorithm algorithm )
    : m_mdPtr( GetDigest( algorithm ) ), m_scratch( CreateDigestContext() ) {
    // A failed fetch only costs speed: its errors are not the caller's business.
    ERR_set_mark();
    m_fetched.Reset( EVP_MD_fetch( nullptr, EVP_MD_get0_name( m_mdPtr ), nullptr ) );
    ERR_pop_to_mark();
    KORVEL_ASSERT( MaximumTokenSize() <= AuthenticationToken::max_size() );
}

std::size_t OpenSSLHashCreator::MaximumTokenSize() const {
    return static_cast<std::size_t>( EVP_MD_get_size( m_mdPtr ) );
}

SplitRange<std::uint8_t*> OpenSSLHashCreator::CreateToken( SplitRange<std::uint8_t*> out,
                                                           Range<std::uint8_t const*> message ) {
    std::size_t size = MaximumTokenSize();
    if ( out.Aft().size() < size ) {
        throw HashOutputRangeTooSmall();
    }
    if ( m_context.Get() != nullptr ) {
        throw HashCreatorStateInvalid();
    }
    EVP_MD const* digest = m_fetched.Get() != nullptr ? m_fetched.Get() : m_mdPtr;
    if ( EVP_DigestInit_ex( m_scratch.Get(), digest, nullptr ) != 1 ) {
        throw DigestInitError();
    }
    if ( EVP_DigestUpdate( m_scratch.Get(), message.begin(), message.size() ) != 1 ) {
        throw DigestUpdateError();
    }
    if ( EVP_DigestFinal_ex( m_scratch.Get(), out.Aft().begin(), nullptr ) != 1 ) {
        throw DigestFinalError();
    }
    return out.Advance( size );
}

void OpenSSLHashCreator::UpdateToken( Range<std::uint8_t const*> data ) {
    if ( m_context.Get() == nullptr ) {
        m_context = CreateDigestContext( m_mdPtr );
    }
    if ( EVP_DigestUpdate( m_context.Get(), data.begin(), data.size() ) != 1 ) {
        throw DigestUpdateError();
    }
}

void OpenSSLHashCreator::GetFinalToken( Range<std::uint8_t*> out ) {
    if ( m_context.Get() == nullptr ) {
        throw HashCreatorStateInvalid();
    }
    OwnedDigestContext context( std::move( m_context ) );
    if ( out.size() < MaximumTokenSize() ) {
        throw HashOutputRangeTooSmall();
    }
    if ( EVP_DigestFinal_ex( context.Get(), out.begin(), nullptr ) != 1 ) {
        throw DigestFinalError();
    }
}

OpenSSLHashVerifier::OpenSSLHashVerifier( Crypto::HashAlgorithm algorithm )
    : m_mdPtr( GetDigest( algorithm ) ),
      m_digest( static_cast<std::size_t>( EVP_MD_get_size( m_mdPtr ) ) ) {}

void OpenSSLHashVerifier::Verify( Range<std::uint8_t const*> token,
                                  Range<std::uint8_t const*> message ) {
    if ( token.size() != m_digest.size() ) {
        throw DigestHasWrongSize();
    }
    OwnedDigestContext context = CreateDigestContext( m_mdPtr );
    if ( EVP_DigestUpdate( context.Get(), message.begin(), message.size() ) != 1 ) {
        throw DigestUpdateError();
    }
    if ( EVP_DigestFinal_ex( context.Get(), m_digest.data(), nullptr ) != 1 ) {
        throw DigestFinalError();
    }
    if ( CRYPTO_memcmp( m_digest.data(), token.begin(), m_digest.size() ) != 0 ) {
        throw DigestDoesNotMatchMessage();
    }
}
