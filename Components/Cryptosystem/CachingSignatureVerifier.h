// CachingSignatureVerifier.h - the verifier of signed peer messages, which remembers the digests
// of messages whose signature it has checked.

#pragma once

#include <cstddef>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/HashCache.h"
#include "Foundation/Owned.h"
#include "Runtime/Cryptosystem.h"

// Accepts a message whose digest is in its cache without checking the signature again; checks
// every other one with the key's verifier and remembers its digest when the check passes. A
// wrong signature leaves the cache as it was. No lock of its own: owners hold a mutex around
// Verify and swap.
class CachingSignatureVerifier : public AuthenticationVerifier {
public:
    class NoPublicKey : public BasicException {};

    // No verifier: every Verify throws NoPublicKey. Owners swap a configured one in.
    CachingSignatureVerifier();

    // A cache of cacheSize digests (0: no caching). The key's verifier's exceptions pass out;
    // when no hash creator can be made every signature is checked.
    CachingSignatureVerifier( PublicKey const& key,
                              std::size_t cacheSize,
                              Crypto::HashAlgorithm algorithm );

    void Verify( Range<std::uint8_t const*> signature,
                 Range<std::uint8_t const*> message ) override;

    using AuthenticationVerifier::Verify;

    void swap( CachingSignatureVerifier& other );

    // The steps of Verify for owners that hold their lock only around the cache, so that
    // signatures are checked in parallel: LookUp and Remember under the owner's lock, the check
    // with the lookup's own verifier without it.
    struct Lookup {
        std::vector<std::uint8_t> digest;
        std::size_t slot = 0;
        bool cached = false;
        // The signature verifier for this one message; null when the digest was cached.
        Owned<AuthenticationVerifier*, DisposeByDeleting> verifier;
        unsigned generation = 0;
    };

    // Throws NoPublicKey without a verifier.
    Lookup LookUp( Range<std::uint8_t const*> message );
    // Remembers the digest of a message whose signature was checked; nothing when the verifier
    // was swapped since the lookup, or when there is nothing to remember.
    void Remember( Lookup const& lookup );

    void SetCacheSize( std::size_t count );

    HashCache const& GetCacheForTesting() const { return m_cache; }

private:
    Owned<AuthenticationVerifier*, DisposeByDeleting> m_verifier;
    // For verifiers of single lookups; null in a default-made object.
    Owned<PublicKey*, DisposeByDeleting> m_key;
    Crypto::HashAlgorithm m_algorithm{};
    unsigned m_generation = 0;
    Owned<AuthenticationCreator*, DisposeByDeleting> m_hashCreator;
    std::vector<std::uint8_t> m_digest;
    HashCache m_cache;
};
