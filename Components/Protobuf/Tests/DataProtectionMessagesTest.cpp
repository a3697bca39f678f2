// DataProtectionMessagesTest.cpp - wire forms of protected values, keys and encrypted records.

#include <string>

#include <gtest/gtest.h>

#include "Protobuf/DataProtection.pb.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

using DataProtectionProto::EncryptedDataWithKey;
using DataProtectionProto::ProtectedData;
using DataProtectionProto::SymmetricEncryptedData;
using DataProtectionProto::SymmetricPlainKey;

void Fill( SymmetricEncryptedData& data, char iv, char encrypted, char tag ) {
    data.set_cipher( 0 );
    data.set_iv( std::string( 1, iv ) );
    data.set_encrypted( std::string( 1, encrypted ) );
    data.set_tag( std::string( 1, tag ) );
}

TEST( DataProtectionMessagesTest, StoredFormOfSymmetricallyProtectedValue ) {
    EncryptedDataWithKey stored;
    Fill( *stored.mutable_key_encrypted(), 1, 2, 3 );
    Fill( *stored.mutable_data(), 4, 5, 6 );
    ProtectedData value;
    value.set_type( 3 );
    value.set_data( stored.SerializeAsString() );

    // cipher 0 is written: readers require its presence.
    EXPECT_EQ( Hex( value.SerializeAsString() ),
               "08 03 12 1a "
               "12 0b 08 00 12 01 01 1a 01 02 22 01 03 "
               "1a 0b 08 00 12 01 04 1a 01 05 22 01 06" );

    ProtectedData parsedValue;
    ASSERT_TRUE( parsedValue.ParseFromString( value.SerializeAsString() ) );
    EncryptedDataWithKey parsed;
    ASSERT_TRUE( parsed.ParseFromString( parsedValue.data() ) );
    EXPECT_TRUE( parsed.key_encrypted().has_cipher() );
    EXPECT_EQ( parsed.key_encrypted().tag(), "\x03" );
    EXPECT_EQ( parsed.data().iv(), "\x04" );
}

TEST( DataProtectionMessagesTest, AbsentFieldsAreDistinguishableFromEmptyOnes ) {
    // A writer that left out a cipher of 0, and an empty tag: both must be visible to readers.
    EncryptedDataWithKey stored;
    ASSERT_TRUE( stored.ParseFromString( Bytes( "12 06 12 01 01 1a 01 02 1a 02 22 00" ) ) );
    EXPECT_TRUE( stored.has_key_encrypted() );
    EXPECT_FALSE( stored.key_encrypted().has_cipher() );
    EXPECT_FALSE( stored.key_encrypted().has_tag() );
    EXPECT_TRUE( stored.data().has_tag() );
    EXPECT_EQ( stored.data().tag(), "" );

    ProtectedData noType;
    ASSERT_TRUE( noType.ParseFromString( Bytes( "12 00" ) ) );
    EXPECT_FALSE( noType.has_type() );
    EXPECT_TRUE( noType.has_data() );
}

TEST( DataProtectionMessagesTest, KeyFileMessage ) {
    SymmetricPlainKey key;
    key.set_cipher( 0 );
    key.set_key( Bytes( "aa bb" ) );
    EXPECT_EQ( Hex( key.SerializeAsString() ), "08 00 12 02 aa bb" );

    SymmetricPlainKey withoutCipher;
    ASSERT_TRUE( withoutCipher.ParseFromString( Bytes( "12 02 aa bb" ) ) );
    EXPECT_FALSE( withoutCipher.has_cipher() );
    EXPECT_TRUE( withoutCipher.has_key() );
}

}  // namespace
