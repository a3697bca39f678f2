// DataProtectionSerialization.cpp - blobs, and the transformer that seals data keys under the
// user's key-encryption key.

#include "Cryptosystem/DataProtectionSerialization.h"

#include <string>

#include "Cryptosystem/CurrentUserKeyEncryptionKey.h"
#include "Foundation/Base64.h"
#include "Foundation/NumericConversion.h"
#include "Foundation/StringUtilities.h"
#include "Protobuf/DataProtection.pb.h"

namespace {

using Record = SymmetricEncryptionImpl::EncryptedDataWithPlainKey;

Range<std::uint8_t const*> Octets( std::string const& bytes ) {
    auto const* begin = reinterpret_cast<std::uint8_t const*>( bytes.data() );
    return Range<std::uint8_t const*>( begin, begin + bytes.size() );
}

std::vector<std::uint8_t> Bytes( std::string const& field ) {
    return std::vector<std::uint8_t>( field.begin(), field.end() );
}

void Fill( DataProtectionProto::SymmetricEncryptedData& message, Record const& record ) {
    message.set_cipher( record.cipher );
    message.set_iv( record.iv.data(), record.iv.size() );
    message.set_encrypted( record.encrypted.data(), record.encrypted.size() );
    message.set_tag( record.tag.data(), record.tag.size() );
}

bool IsComplete( DataProtectionProto::SymmetricEncryptedData const& message ) {
    return message.has_cipher() && !message.iv().empty() && !message.encrypted().empty() &&
           !message.tag().empty();
}

// Cipher, vector, cipher text and tag; the key stays empty.
Record ToRecord( DataProtectionProto::SymmetricEncryptedData const& message ) {
    Record record;
    record.cipher = static_cast<std::uint32_t>(
        SymmetricKeySerialization::FromSerializedCipher( message.cipher() ) );
    record.iv = Bytes( message.iv() );
    record.encrypted = Bytes( message.encrypted() );
    record.tag = Bytes( message.tag() );
    return record;
}

}  // namespace

SymmetricEncryptionDataTransformer::SymmetricEncryptionDataTransformer(
    SymmetricKey const& key, SymmetricCipher::Cipher cipher )
    : m_key( key ), m_cipher( cipher ) {}

std::vector<std::uint8_t> SymmetricEncryptionDataTransformer::PreSerializeTransform(
    Range<std::uint8_t const*> protectedBytes ) const {
    Record record;
    SymmetricEncryptionImpl::LoadInternal( protectedBytes, record );
    SymmetricKey keyEncryption = SymmetricKey::ReuseKey( m_key );
    Record sealedKey;
    SymmetricEncryptionImpl::Encrypt( AllAsArray( record.key ), keyEncryption, m_cipher,
                                      sealedKey );

    DataProtectionProto::EncryptedDataWithKey message;
    Fill( *message.mutable_key_encrypted(), sealedKey );
    Fill( *message.mutable_data(), record );
    std::vector<std::uint8_t> stored( message.ByteSizeLong() );
    message.SerializeToArray( stored.data(), Narrow<int>( stored.size() ) );
    return stored;
}

ZeroingData SymmetricEncryptionDataTransformer::PostLoadTransform(
    Range<std::uint8_t const*> stored ) const {
    DataProtectionProto::EncryptedDataWithKey message;
    message.ParseFromArray( stored.begin(), Narrow<int>( stored.size() ) );
    if ( !message.has_key_encrypted() || !IsComplete( message.key_encrypted() ) ) {
        throw MissingEncodedData( "Cannot load: missing encrypted key" );
    }
    if ( !message.has_data() || !IsComplete( message.data() ) ) {
        throw MissingEncodedData( "Cannot load: missing encrypted data" );
    }
    Record sealedKey = ToRecord( message.key_encrypted() );
    Record record = ToRecord( message.data() );

    SymmetricKey keyEncryption( AllAsArray( m_key.GetKey() ), AllAsArray( sealedKey.iv ) );
    ZeroingData dataKey;
    SymmetricEncryptionImpl::Decrypt( sealedKey, keyEncryption, dataKey );
    SymmetricEncryptionImpl::SetPlainKey( record, AllAsArray( dataKey ) );
    return SymmetricEncryptionImpl::SerializeInternal( record );
}

std::unique_ptr<DataProtectionTransformer> NewDataProtectionTransformer(
    DataProtection::ProtectorType type ) {
    if ( type != DataProtection::SymmetricEncryption ) {
        return nullptr;
    }
    CurrentUserKeyEncryptionKey const keyEncryptionKey;
    return std::make_unique<SymmetricEncryptionDataTransformer>( keyEncryptionKey.GetKey(),
                                                                 keyEncryptionKey.GetCipher() );
}

std::string DataProtectionSerialization::MakeSerializedBlob( ProtectedData const& value ) {
    DataProtectionProto::ProtectedData message;
    message.set_type( static_cast<std::uint32_t>( value.GetProtectorType() ) );
    std::unique_ptr<DataProtectionTransformer> transformer =
        NewDataProtectionTransformer( value.GetProtectorType() );
    if ( transformer ) {
        std::vector<std::uint8_t> const stored =
            transformer->PreSerializeTransform( AllAsArray( value.GetProtectedBytes() ) );
        message.set_data( stored.data(), stored.size() );
    } else {
        message.set_data( value.GetProtectedBytes().data(), value.GetProtectedBytes().size() );
    }
    std::string const serialized = message.SerializeAsString();
    return Base64Encode( Octets( serialized ) );
}

std::string DataProtectionSerialization::MakeSerializedBlob( ProtectedString const& value ) {
    return MakeSerializedBlob( value.GetProtectedData() );
}

std::string DataProtectionSerialization::MakeSerializedBlob( Range<std::uint8_t*> plain ) {
    return MakeSerializedBlob( ProtectedData( plain, DataProtection::GetDefaultProtectorType() ) );
}

std::string DataProtectionSerialization::MakeSerializedBlob( std::string& plain ) {
    return MakeSerializedBlob(
        ProtectedString( plain, DataProtection::GetDefaultProtectorType() ) );
}

ProtectedData DataProtectionSerialization::LoadSerializedBlob( std::string const& blob ) {
    std::vector<unsigned char> const decoded = Base64Decode( TrimWhiteSpace( blob ) );
    DataProtectionProto::ProtectedData message;
    // A parse failure is not reported by itself: the field checks decide.
    message.ParseFromArray( decoded.data(), Narrow<int>( decoded.size() ) );
    if ( !message.has_type() ) {
        throw DataProtection::UnknownDataProtectionType();
    }
    if ( message.type() > 3 ) {
        throw DataProtection::InvalidDataProtectionType();
    }
    auto const type = static_cast<DataProtection::ProtectorType>( message.type() );
    std::shared_ptr<DataProtection::DataProtector> protector =
        DataProtection::CreateDataProtector( type );
    std::unique_ptr<DataProtectionTransformer> transformer = NewDataProtectionTransformer( type );
    if ( transformer ) {
        ZeroingData const bytes = transformer->PostLoadTransform( Octets( message.data() ) );
        return ProtectedData( protector, type, AllAsArray( bytes ) );
    }
    return ProtectedData( protector, type, Octets( message.data() ) );
}

ProtectedString DataProtectionSerialization::LoadSerializedBlobAsString( std::string const& blob ) {
    return ProtectedString( LoadSerializedBlob( blob ) );
}
