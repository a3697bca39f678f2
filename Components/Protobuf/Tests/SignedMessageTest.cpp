// SignedMessageTest.cpp - wire forms of signed messages and wire messages, and the crypto names.

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Protobuf/Crypto.pb.h"
#include "Protobuf/SignedMessage.pb.h"
#include "Protobuf/Tests/WireBytes.h"
#include "Protobuf/WireMessage.pb.h"

namespace {

TEST( SignedMessageTest, SignedWireMessage ) {
    WireMessage wire;
    SignedMessage::SignedMessage& message = *wire.mutable_signed_message();
    message.set_signed_bytes( "hi" );
    SignedMessage::SignatureBlock& block = *message.add_signature_block();
    block.set_public_key_id( "K" );
    SignedMessage::Signature& signature = *block.add_signatures();
    signature.set_signature_algorithm( Crypto::ECDSA );
    signature.set_hash_algorithm( Crypto::SHA512 );
    signature.set_signature( "s" );

    EXPECT_EQ( wire.msg_case(), WireMessage::kSignedMessage );
    EXPECT_EQ( Hex( wire.SerializeAsString() ),
               "0a 12 0a 02 68 69 12 0c 0a 01 4b 12 07 08 01 10 01 1a 01 73" );
}

TEST( SignedMessageTest, EmptySignedBytesAreWrittenUnsetAreNot ) {
    SignedMessage::SignedMessage message;
    EXPECT_EQ( message.SerializeAsString(), "" );
    message.set_signed_bytes( "" );
    EXPECT_EQ( Hex( message.SerializeAsString() ), "0a 00" );
}

TEST( SignedMessageTest, UnknownHashAlgorithmStaysUnsetAndIsWrittenBack ) {
    SignedMessage::Signature signature;
    ASSERT_TRUE( signature.ParseFromString( Bytes( "08 01 10 07 1a 01 73" ) ) );
    EXPECT_TRUE( signature.has_signature_algorithm() );
    EXPECT_FALSE( signature.has_hash_algorithm() );
    EXPECT_EQ( signature.hash_algorithm(), Crypto::UNKNOWN_HashAlgorithm );
    ASSERT_EQ( signature.unknown_fields().field_count(), 1 );
    EXPECT_EQ( signature.unknown_fields().field( 0 ).number(), 2 );
    EXPECT_EQ( signature.unknown_fields().field( 0 ).varint(), 7u );
    EXPECT_EQ( Hex( signature.SerializeAsString() ), "08 01 1a 01 73 10 07" );
}

TEST( SignedMessageTest, EnumerationValidity ) {
    struct {
        char const* name;
        std::function<bool( int )> isValid;
        std::vector<int> valid;
    } const cases[] = {
        { "SignatureAlgorithm", Crypto::SignatureAlgorithm_IsValid, { 0, 1 } },
        { "HashAlgorithm", Crypto::HashAlgorithm_IsValid, { 0, 1, 2 } },
        { "KeyType", Crypto::KeyType_IsValid, { 0, 1, 2 } },
        // 2 is not assigned.
        { "EllipticCurveName", Crypto::EllipticCurveName_IsValid, { 0, 1, 3 } },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.name );
        std::vector<int> valid;
        for ( int value = -1; value <= 5; ++value ) {
            if ( c.isValid( value ) ) {
                valid.push_back( value );
            }
        }
        EXPECT_EQ( valid, c.valid );
    }
    EXPECT_EQ( Crypto::PRIME256V1, 3 );
    EXPECT_EQ( Crypto::EC, 2 );
    EXPECT_EQ( Crypto::SHA256, 2 );
}

TEST( WireMessageTest, CaseIsTheNumberOfTheLastMemberRead ) {
    struct {
        char const* bytes;
        int msgCase;
    } const cases[] = {
        { "", 0 },
        { "a8 38 05", 901 },
        // debug_int, then debug_string: the later one wins.
        { "a8 38 05 a2 38 01 78", 900 },
        { "a2 38 01 78 0a 00", 1 },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.bytes );
        WireMessage wire;
        ASSERT_TRUE( wire.ParseFromString( Bytes( c.bytes ) ) );
        EXPECT_EQ( wire.msg_case(), c.msgCase );
    }
    EXPECT_EQ( WireMessage::kDebugString, 900 );
    EXPECT_EQ( WireMessage::kDebugInt, 901 );
}

TEST( WireMessageTest, DebugMembersTagsAndSignExtension ) {
    WireMessage wire;
    wire.set_debug_string( "x" );
    EXPECT_EQ( Hex( wire.SerializeAsString() ), "a2 38 01 78" );
    wire.set_debug_int( -1 );
    EXPECT_EQ( Hex( wire.SerializeAsString() ), "a8 38 ff ff ff ff ff ff ff ff ff 01" );
}

TEST( WireMessageTest, SignedMessageArrivingTwiceIsMerged ) {
    WireMessage wire;
    ASSERT_TRUE( wire.ParseFromString( Bytes( "0a 03 0a 01 41 0a 05 12 03 0a 01 4b" ) ) );
    EXPECT_EQ( wire.signed_message().signed_bytes(), "A" );
    ASSERT_EQ( wire.signed_message().signature_block_size(), 1 );
    EXPECT_EQ( wire.signed_message().signature_block( 0 ).public_key_id(), "K" );
}

}  // namespace
