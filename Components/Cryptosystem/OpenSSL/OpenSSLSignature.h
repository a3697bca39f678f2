// OpenSSLSignature.h - signatures made with a private key and checked with a public key, and the
// conversion between the DER and the fixed-width forms of P-521 ECDSA signatures.

#pragma once

#include <memory>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/OpenSSL/OpenSSLDigest.h"
#include "Runtime/Cryptosystem.h"

class OpenSSLKey;

namespace SignatureConversion {

// The length of the fixed-width form: r then s, each 66 bytes big-endian.
constexpr std::size_t FIXED_WIDTH_SIGNATURE_SIZE = 132;

// Writes the DER ECDSA signature in the fixed-width form when the process-wide flag is set, out
// is 132 bytes and the DER has the long-form shape of a P-521 signature; false, using nothing of
// out, otherwise.
bool ConvertOpenSSLSigToCryptoPPSig( Range<std::uint8_t*> out, Range<std::uint8_t const*> der );

// The canonical DER of a fixed-width signature (132 bytes).
std::vector<std::uint8_t> ConvertCryptoPPSigToOpenSSLSig( Range<std::uint8_t const*> fixed );

}  // namespace SignatureConversion

// Signs with a copy of a private key. One thread at a time.
class OpenSSLSigner : public AuthenticationCreator {
public:
    class NoPrivateKeyFound : public BasicException {};

    class SignatureOutputRangeTooSmall : public BasicException {};

    class SignerStateInvalid : public BasicException {};

    class SignUpdateError : public BasicException {};

    class SignFinalError : public BasicException {};

    OpenSSLSigner( OpenSSLKey const& key, Crypto::HashAlgorithm algorithm );
    ~OpenSSLSigner() override;

    // The key's largest signature.
    std::size_t MaximumTokenSize() const override;
    SplitRange<std::uint8_t*> CreateToken( SplitRange<std::uint8_t*> out,
                                           Range<std::uint8_t const*> message ) override;
    void UpdateToken( Range<std::uint8_t const*> data ) override;
    void GetFinalToken( Range<std::uint8_t*> out ) override;

    using AuthenticationCreator::CreateToken;

private:
    // Signs the context's message into out; returns the signature's length after conversion.
    std::size_t Finish( EVP_MD_CTX* context, Range<std::uint8_t*> out );

    Crypto::HashAlgorithm m_algorithm;
    EVP_MD const* m_mdPtr;
    std::unique_ptr<OpenSSLKey> m_privateKey;
    OwnedDigestContext m_context;
};

// Checks signatures with a copy of a public key; accepts P-521 SHA-512 signatures in both forms.
class OpenSSLSignatureVerifier : public AuthenticationVerifier {
public:
    class NoPublicKeyFound : public BasicException {};

    class DigestVerifyInitError : public BasicException {};

    class DigestVerifyUpdateError : public BasicException {};

    class SignatureDoesNotMatchMessage : public BasicException {};

    OpenSSLSignatureVerifier( OpenSSLKey const& key, Crypto::HashAlgorithm algorithm );
    ~OpenSSLSignatureVerifier() override;

    void Verify( Range<std::uint8_t const*> signature,
                 Range<std::uint8_t const*> message ) override;

    using AuthenticationVerifier::Verify;

private:
    void Check( Range<std::uint8_t const*> signature, Range<std::uint8_t const*> message ) const;

    Crypto::HashAlgorithm m_algorithm;
    EVP_MD const* m_mdPtr;
    std::unique_ptr<OpenSSLKey> m_publicKey;
};
