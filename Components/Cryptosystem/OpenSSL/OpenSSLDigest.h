// OpenSSLDigest.h - OpenSSL message digests: the digest of each hash algorithm, digest contexts,
// and the hash creator and verifier.

#pragma once

#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/OpenSSL/OpenSSLDisposers.h"
#include "Cryptosystem/OpenSSL/OpenSSLError.h"
#include "Runtime/Cryptosystem.h"

class UnknownHashAlgorithm : public BasicException {};

class DigestInitError : public OpenSSLError {
public:
    DigestInitError() = default;
};

class SignInitError : public OpenSSLError {
public:
    SignInitError() = default;
};

using OwnedDigestContext = Owned<EVP_MD_CTX*, DisposeByEVP_MD_CTX_destroy>;

// EVP_sha512() for SHA512, EVP_sha256() for SHA256; else UnknownHashAlgorithm.
EVP_MD const* GetDigest( Crypto::HashAlgorithm algorithm );

OwnedDigestContext CreateDigestContext();
// Initialised for the digest; DigestInitError when OpenSSL refuses.
OwnedDigestContext CreateDigestContext( EVP_MD const* digest );
// As above, but SignInitError.
OwnedDigestContext CreateSigningContext( EVP_MD const* digest );

// Makes message digests, whole or in pieces. One thread at a time.
class OpenSSLHashCreator : public AuthenticationCreator {
public:
    class HashOutputRangeTooSmall : public BasicException {};

    class HashCreatorStateInvalid : public BasicException {};

    class DigestUpdateError : public BasicException {};

    class DigestFinalError : public BasicException {};

    explicit OpenSSLHashCreator( Crypto::HashAlgorithm algorithm );

    // The digest size.
    std::size_t MaximumTokenSize() const override;
    // HashCreatorStateInvalid while a piece-wise message is open (which it leaves untouched).
    SplitRange<std::uint8_t*> CreateToken( SplitRange<std::uint8_t*> out,
                                           Range<std::uint8_t const*> message ) override;
    void UpdateToken( Range<std::uint8_t const*> data ) override;
    // HashCreatorStateInvalid when no piece-wise message is open; afterwards none is, whatever
    // happened.
    void GetFinalToken( Range<std::uint8_t*> out ) override;

    using AuthenticationCreator::CreateToken;

private:
    EVP_MD const* m_mdPtr;
    // Fetched once, so that a whole message costs no algorithm lookup (null: fetch failed, the
    // digest above is used).
    Owned<EVP_MD*, DisposeByEVP_MD_free> m_fetched;
    // Reused by CreateToken, which never leaves a message open in it.
    OwnedDigestContext m_scratch;
    OwnedDigestContext m_context;
};

// Compares digests. One thread at a time: it computes into a buffer of its own.
class OpenSSLHashVerifier : public AuthenticationVerifier {
public:
    class DigestHasWrongSize : public BasicException {};

    class DigestDoesNotMatchMessage : public BasicException {};

    class DigestUpdateError : public BasicException {};

    class DigestFinalError : public BasicException {};

    explicit OpenSSLHashVerifier( Crypto::HashAlgorithm algorithm );

    // DigestHasWrongSize, without hashing, for a token that is not exactly a digest long.
    void Verify( Range<std::uint8_t const*> token, Range<std::uint8_t const*> message ) override;

    using AuthenticationVerifier::Verify;

private:
    EVP_MD const* m_mdPtr;
    std::vector<std::uint8_t> m_digest;
};
