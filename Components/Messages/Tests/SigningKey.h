// SigningKey.h - a P-521 signing key of the process cryptosystem for signed-message tests.

#pragma once

#include <memory>

#include "Cryptosystem/CachingSignatureVerifier.h"
#include "Cryptosystem/HashAlgorithms.h"
#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Protobuf/Crypto.pb.h"
#include "Runtime/MutexGuarded.h"
#include "Runtime/Posix/ThreadModel.h"

// The key pair, a signer and a guarded caching verifier of the public key, as an agent holds it.
class SigningKey {
public:
    explicit SigningKey( std::size_t cacheSize = 16000 ) {
        static bool const started = InitializeCryptosystemNoFIPS();
        (void)started;
        Owned<KeyBuilder*, DisposeByDeleting> builder(
            KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
        builder->SetEllipticCurve( Crypto::SECP521R1 );
        m_private = builder->Generate();
        m_public.Reset( m_private->NewPublicKey() );
        m_signer.Reset( m_private->NewSigner( GetProtocol314Hash() ) );
        m_verifier = std::make_unique<MutexGuarded<CachingSignatureVerifier>>( m_threadModel );
        CachingSignatureVerifier configured( *m_public, cacheSize, GetProtocol314Hash() );
        m_verifier->Lock()->swap( configured );
    }

    AuthenticationCreator& Signer() { return *m_signer; }

    PublicKey const& Public() const { return *m_public; }

    MutexGuarded<CachingSignatureVerifier>& Verifier() { return *m_verifier; }

private:
    Posix::ThreadModel m_threadModel;
    OwnedPrivateKey m_private;
    Owned<PublicKey*, DisposeByDeleting> m_public;
    Owned<AuthenticationCreator*, DisposeByDeleting> m_signer;
    std::unique_ptr<MutexGuarded<CachingSignatureVerifier>> m_verifier;
};
