// SignedProtobufMessage.cpp - signature blocks of the protocol-buffer signed message.

#include "Messages/SignedProtobufMessage.h"

#include <cstdint>
#include <vector>

#include "Cryptosystem/Authentication.h"
#include "Cryptosystem/Keys.h"
#include "Protobuf/Crypto.pb.h"
#include "Protobuf/SignedMessage.pb.h"

namespace SignedMessage {

namespace {

Range<std::uint8_t const*> Bytes( std::string const& text ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( text.data() );
    return Range<std::uint8_t const*>( begin, begin + text.size() );
}

std::string Fingerprint( PublicKey const& key ) {
    OwnedCryptoLibraryString const fingerprint = key.GetFingerprintSHA512();
    return fingerprint->GetString();
}

}  // namespace

void Sign( SignedMessage& message, PrivateKey const& key ) {
    Owned<PublicKey*, DisposeByDeleting> const publicKey( key.NewPublicKey() );
    SignatureBlock& block = *message.add_signature_block();
    block.set_public_key_id( Fingerprint( *publicKey ) );
    Signature& signature = *block.add_signatures();
    signature.set_signature_algorithm( Crypto::ECDSA );
    signature.set_hash_algorithm( Crypto::SHA512 );

    Owned<AuthenticationCreator*, DisposeByDeleting> const signer(
        key.NewSigner( Crypto::SHA512 ) );
    std::vector<std::uint8_t> token( signer->MaximumTokenSize(), 0 );
    SplitRange<std::uint8_t*> const written =
        signer->CreateToken( Range<std::uint8_t*>( token.data(), token.data() + token.size() ),
                             Bytes( message.signed_bytes() ) );
    signature.set_signature( std::string( reinterpret_cast<char const*>( written.Fore().begin() ),
                                          written.Fore().size() ) );
}

bool Verify( SignedMessage const& message, TrustedKeys const& trusted ) {
    if ( message.signature_block_size() == 0 || !message.has_signed_bytes() ) {
        return false;
    }
    for ( SignatureBlock const& block : message.signature_block() ) {
        if ( !block.has_public_key_id() ) {
            continue;
        }
        auto const key = trusted.find( block.public_key_id() );
        if ( key == trusted.end() || !key->second ) {
            continue;
        }
        for ( Signature const& signature : block.signatures() ) {
            if ( !signature.has_signature_algorithm() || !signature.has_hash_algorithm() ||
                 !signature.has_signature() ) {
                continue;
            }
            try {
                Owned<AuthenticationVerifier*, DisposeByDeleting> const verifier(
                    key->second->NewVerifier( signature.hash_algorithm() ) );
                verifier->Verify( Bytes( signature.signature() ), Bytes( message.signed_bytes() ) );
                return true;
            } catch ( ... ) {
                // A bad or unverifiable signature proves nothing; try the next one.
            }
        }
    }
    return false;
}

void AddTrustedPublicKey( TrustedKeys& trusted, std::shared_ptr<PublicKey> key ) {
    std::string fingerprint = Fingerprint( *key );
    trusted[std::move( fingerprint )] = std::move( key );
}

}  // namespace SignedMessage
