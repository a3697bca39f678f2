// CachingSignatureVerifier.cpp - the verifier of signed peer messages, which remembers the
// digests of messages whose signature it has checked.

#include "Cryptosystem/CachingSignatureVerifier.h"

#include <utility>

#include "Cryptosystem/Keys.h"

CachingSignatureVerifier::CachingSignatureVerifier() : m_cache( 0, 0 ) {}

CachingSignatureVerifier::CachingSignatureVerifier( PublicKey const& key,
                                                    std::size_t cacheSize,
                                                    Crypto::HashAlgorithm algorithm )
    : m_verifier( key.NewVerifier( algorithm ) ),
      m_key( key.NewClone() ),
      m_algorithm( algorithm ),
      m_cache( 0, 0 ) {
    try {
        m_hashCreator.Reset( KorvelCryptosystem()->NewHashCreator( algorithm ) );
    } catch ( ... ) {
        // Without a hash creator every signature is checked; nothing is lost but time.
    }
    if ( m_hashCreator.Get() != nullptr ) {
        m_digest.assign( m_hashCreator->MaximumTokenSize(), 0 );
    }
    HashCache( cacheSize, m_digest.size() ).swap( m_cache );
}

void CachingSignatureVerifier::Verify( Range<std::uint8_t const*> signature,
                                       Range<std::uint8_t const*> message ) {
    if ( m_verifier.Get() == nullptr ) {
        throw NoPublicKey();
    }
    if ( m_hashCreator.Get() == nullptr || m_cache.Count() == 0 ) {
        m_verifier->Verify( signature, message );
        return;
    }
    SplitRange<std::uint8_t*> digest =
        m_hashCreator->CreateToken( SplitRange<std::uint8_t*>( AllAsArray( m_digest ) ), message );
    Range<std::uint8_t const*> key = digest.Fore();
    std::size_t slot = m_cache.Locate( key );
    if ( m_cache.Match( slot, key ) ) {
        return;
    }
    m_verifier->Verify( signature, message );
    m_cache.Put( slot, key );
}

void CachingSignatureVerifier::swap( CachingSignatureVerifier& other ) {
    std::swap( m_verifier, other.m_verifier );
    std::swap( m_key, other.m_key );
    std::swap( m_algorithm, other.m_algorithm );
    ++m_generation;
    ++other.m_generation;
    std::swap( m_hashCreator, other.m_hashCreator );
    m_digest.swap( other.m_digest );
    m_cache.swap( other.m_cache );
}

void CachingSignatureVerifier::SetCacheSize( std::size_t count ) {
    m_cache.resize( count, m_cache.Width() );
}

CachingSignatureVerifier::Lookup CachingSignatureVerifier::LookUp(
    Range<std::uint8_t const*> message ) {
    if ( m_verifier.Get() == nullptr || m_key.Get() == nullptr ) {
        throw NoPublicKey();
    }
    Lookup lookup;
    lookup.generation = m_generation;
    if ( m_hashCreator.Get() != nullptr && m_cache.Count() != 0 ) {
        SplitRange<std::uint8_t*> digest = m_hashCreator->CreateToken(
            SplitRange<std::uint8_t*>( AllAsArray( m_digest ) ), message );
        lookup.digest.assign( digest.Fore().begin(), digest.Fore().end() );
        lookup.slot = m_cache.Locate( AllAsArray( std::as_const( lookup.digest ) ) );
        lookup.cached = m_cache.Match( lookup.slot, AllAsArray( std::as_const( lookup.digest ) ) );
    }
    if ( !lookup.cached ) {
        lookup.verifier.Reset( m_key->NewVerifier( m_algorithm ) );
    }
    return lookup;
}

void CachingSignatureVerifier::Remember( Lookup const& lookup ) {
    if ( lookup.generation != m_generation || lookup.digest.empty() ) {
        return;
    }
    m_cache.Put( lookup.slot, AllAsArray( lookup.digest ) );
}
