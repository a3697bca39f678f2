// SignedProtobufMessageTest.cpp - signing the protocol-buffer signed message with real P-521 keys
// and verifying it against trusted keys.

#include "Messages/SignedProtobufMessage.h"

#include <gtest/gtest.h>

#include "Cryptosystem/Keys.h"
#include "Cryptosystem/KorvelCryptosystemStartup.h"
#include "Protobuf/Crypto.pb.h"
#include "Protobuf/SignedMessage.pb.h"

namespace {

OwnedPrivateKey NewKey() {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    Owned<KeyBuilder*, DisposeByDeleting> builder(
        KorvelCryptosystem()->NewKeyBuilder( Crypto::EC ) );
    builder->SetEllipticCurve( Crypto::SECP521R1 );
    return builder->Generate();
}

std::shared_ptr<PublicKey> PublicOf( PrivateKey const& key ) {
    return std::shared_ptr<PublicKey>( key.NewPublicKey() );
}

SignedMessage::SignedMessage Message( std::string const& bytes ) {
    SignedMessage::SignedMessage message;
    message.set_signed_bytes( bytes );
    return message;
}

}  // namespace

TEST( SignedProtobufMessageTest, VerifiesOnlyThroughTrustedKeys ) {
    OwnedPrivateKey const key = NewKey();
    OwnedPrivateKey const stranger = NewKey();
    SignedMessage::SignedMessage message = Message( "payload" );
    SignedMessage::Sign( message, *key );
    SignedMessage::Sign( message, *key );
    ASSERT_EQ( message.signature_block_size(), 2 );
    EXPECT_EQ( message.signature_block( 0 ).public_key_id(),
               message.signature_block( 1 ).public_key_id() );
    EXPECT_EQ( message.signature_block( 0 ).signatures( 0 ).hash_algorithm(), Crypto::SHA512 );

    SignedMessage::TrustedKeys trusted;
    SignedMessage::AddTrustedPublicKey( trusted, PublicOf( *stranger ) );
    EXPECT_FALSE( SignedMessage::Verify( message, trusted ) );
    SignedMessage::AddTrustedPublicKey( trusted, PublicOf( *key ) );
    SignedMessage::AddTrustedPublicKey( trusted, PublicOf( *key ) );
    EXPECT_EQ( trusted.size(), 2u );
    EXPECT_TRUE( SignedMessage::Verify( message, trusted ) );

    // Other bytes under the same signatures, and no signed bytes at all.
    SignedMessage::SignedMessage altered = message;
    altered.set_signed_bytes( "payloaD" );
    EXPECT_FALSE( SignedMessage::Verify( altered, trusted ) );
    altered.clear_signed_bytes();
    EXPECT_FALSE( SignedMessage::Verify( altered, trusted ) );
    EXPECT_FALSE( SignedMessage::Verify( Message( "payload" ), trusted ) );
}

TEST( SignedProtobufMessageTest, SkipsBadAndIncompleteSignaturesForAGoodOne ) {
    OwnedPrivateKey const key = NewKey();
    SignedMessage::TrustedKeys trusted;
    SignedMessage::AddTrustedPublicKey( trusted, PublicOf( *key ) );

    SignedMessage::SignedMessage message = Message( "payload" );
    SignedMessage::Sign( message, *key );
    SignedMessage::Sign( message, *key );
    SignedMessage::Signature& corrupt =
        *message.mutable_signature_block( 0 )->mutable_signatures( 0 );
    std::string bytes = corrupt.signature();
    bytes[bytes.size() / 2] ^= 0x55;
    corrupt.set_signature( bytes );
    EXPECT_TRUE( SignedMessage::Verify( message, trusted ) );

    // The good one without its hash algorithm is skipped, so only the corrupt one is tried.
    SignedMessage::SignedMessage incomplete = message;
    incomplete.mutable_signature_block( 1 )->mutable_signatures( 0 )->clear_hash_algorithm();
    EXPECT_FALSE( SignedMessage::Verify( incomplete, trusted ) );

    // A block without a key name, then the incomplete one's twin in working order.
    SignedMessage::SignedMessage unnamed = incomplete;
    unnamed.mutable_signature_block( 0 )->clear_public_key_id();
    *unnamed.add_signature_block() = message.signature_block( 1 );
    EXPECT_TRUE( SignedMessage::Verify( unnamed, trusted ) );
}
