// SchemaRegistrationTest.cpp - the schema files as registered at start-up, and the wire
// rules every message of them follows.

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/wire_format_lite.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/descriptor.pb.h>
#include <gtest/gtest.h>

#include "Protobuf/Proto3Parse.h"
#include "Protobuf/Tests/WireBytes.h"

// Deliberately none of our generated headers here, and no test anywhere names a
// ModuleServerProto class: finding "ModuleServer.proto" in the pool shows that every schema
// registers itself at start-up even when no code references it.

namespace {

using google::protobuf::Descriptor;
using google::protobuf::DescriptorPool;
using google::protobuf::DescriptorProto;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::FileDescriptorProto;
using google::protobuf::Message;
using google::protobuf::MessageFactory;
using google::protobuf::internal::WireFormatLite;

void ClearJsonNames( DescriptorProto& message ) {
    for ( auto& field : *message.mutable_field() ) {
        field.clear_json_name();
    }
    for ( auto& nested : *message.mutable_nested_type() ) {
        ClearJsonNames( nested );
    }
}

// The size of a schema as the reference compiler embedded it in the generated code: the
// FileDescriptorProto that CopyTo() gives (no source information), without json_name. That
// compiler never embedded json_name, and a runtime that records one would otherwise count it.
std::size_t EmbeddedDescriptorSize( FileDescriptor const& file ) {
    FileDescriptorProto proto;
    file.CopyTo( &proto );
    for ( auto& message : *proto.mutable_message_type() ) {
        ClearJsonNames( message );
    }
    return proto.ByteSizeLong();
}

struct SchemaFile {
    char const* name;
    char const* package;
    FileDescriptor::Syntax syntax;
    std::vector<std::string> imports;
    std::vector<std::string> messages;
    std::vector<std::string> enums;
    std::size_t descriptorBytes;
};

auto const PROTO2 = FileDescriptor::SYNTAX_PROTO2;
auto const PROTO3 = FileDescriptor::SYNTAX_PROTO3;

// In registration order.
std::vector<SchemaFile> const SCHEMA_FILES = {
    { "AbsoluteTime.proto", "", PROTO2, {}, { "AbsoluteTimeProto" }, {}, 63 },
    { "ActionMessage314.proto", "ActionMessage314", PROTO3, {}, { "Extensions" }, {}, 114 },
    { "Address.proto", "", PROTO2, {}, { "SocketAddressProto", "ClientAddressProto" }, {}, 185 },
    { "DataProtection.proto",
      "DataProtectionProto",
      PROTO2,
      {},
      { "ProtectedData", "SymmetricPlainKey", "SymmetricEncryptedData", "EncryptedDataWithKey" },
      {},
      376 },
    { "DelimitedProtobufHeader.proto", "", PROTO2, {}, { "DelimitedProtobufHeader" }, {}, 75 },
    { "Hub.proto",
      "Hub",
      PROTO2,
      { "AbsoluteTime.proto", "Address.proto" },
      { "SendZoneServerData" },
      {},
      225 },
    { "ModuleServer.proto",
      "ModuleServerProto",
      PROTO2,
      {},
      { "RegistrationRequest", "RegistrationResponse" },
      {},
      179 },
    { "ResultCacheSerialization.proto",
      "ResultCacheSerialization",
      PROTO2,
      {},
      { "SerializationData", "RecentSQIDEntry", "ReportMapEntry", "ResultCacheData",
        "ReportMapEntryContinuation", "SelectResultEntry", "SelectResultData",
        "MostRecentQIDAndTimeEntry", "ResultsVector", "HowHashCountEntry" },
      {},
      1657 },
    { "ProvidedURLChunk314.proto",
      "ProvidedURLChunk314",
      PROTO2,
      { "AbsoluteTime.proto" },
      { "Chunk" },
      {},
      177 },
    { "PythonAuth.proto", "PythonAuth", PROTO3, {}, { "Response" }, {}, 129 },
    { "SignedMessage.proto",
      "SignedMessage",
      PROTO2,
      { "Crypto.proto" },
      { "Signature", "SignatureBlock", "SerializedMessage", "SignedMessage" },
      {},
      421 },
    { "ScriptChild.proto", "ScriptChildProto", PROTO3, {}, { "Request", "Response" }, {}, 441 },
    { "WireMessage.proto", "", PROTO2, { "SignedMessage.proto" }, { "WireMessage" }, {}, 165 },
    { "QueryMessage314.proto",
      "QueryMessage314",
      PROTO2,
      {},
      { "SensorStats", "SensorStatsRequest", "SensorStatsResponse", "Request", "Response" },
      {},
      721 },
    { "Crypto.proto",
      "Crypto",
      PROTO2,
      {},
      {},
      { "SignatureAlgorithm", "HashAlgorithm", "KeyType", "EllipticCurveName" },
      287 },
    { "KorvelClientExtensionsController.proto",
      "korvel.client_extensions.controller",
      PROTO2,
      {},
      { "StartIn", "StartOut", "StopIn", "StopOut", "RestartIn", "RestartOut", "CommandIn",
        "CommandOut" },
      {},
      585 },
    { "KorvelClientExtensions.proto",
      "korvel.client_extensions.api",
      PROTO2,
      { "google/protobuf/any.proto" },
      { "InterrogateIn", "InterrogateOut", "RegisterProviderIn", "RegisterProviderOut",
        "GetProviderIn", "GetProviderOut", "CallProviderIn", "CallProviderOut", "StartExtensionIn",
        "StartExtensionOut", "StopExtensionIn", "StopExtensionOut", "CommandIn", "CommandOut",
        "CallbackContext", "CallbackInfo" },
      {},
      1567 },
    { "KorvelClientExtensions_Core.proto",
      "korvel.client_extensions.core",
      PROTO2,
      { "google/protobuf/any.proto" },
      { "LoggingGetLevelIn",       "LoggingGetLevelOut",     "LoggingEmitIn",
        "LoggingEmitOut",          "LoggingCommandIn",       "LoggingCommandOut",
        "CallbackContext",         "CallbackInfo",           "EventSubscribeIn",
        "EventSubscribeOut",       "EventPublishIn",         "EventPublishOut",
        "EventNotifyIn",           "EventNotifyOut",         "EventsCommandIn",
        "EventsCommandOut",        "MailboxRegisterIn",      "MailboxRegisterOut",
        "MailboxRespondIn",        "MailboxRespondOut",      "MailboxMessageIn",
        "MailboxMessageOut",       "MailboxCommandIn",       "MailboxCommandOut",
        "EventTypeExtensionAdded", "EventTypeProviderAddded" },
      { "LoggingLevel", "EventType" },
      2829 },
};

FileDescriptor const* FindSchema( std::string const& name ) {
    return DescriptorPool::generated_pool()->FindFileByName( name );
}

void ForEachMessage( Descriptor const& message,
                     std::function<void( Descriptor const& )> const& f ) {
    f( message );
    for ( int i = 0; i < message.nested_type_count(); ++i ) {
        ForEachMessage( *message.nested_type( i ), f );
    }
}

void ForEachMessage( std::function<void( Descriptor const& )> const& f ) {
    for ( auto const& schema : SCHEMA_FILES ) {
        FileDescriptor const* file = FindSchema( schema.name );
        ASSERT_NE( file, nullptr ) << schema.name;
        for ( int i = 0; i < file->message_type_count(); ++i ) {
            ForEachMessage( *file->message_type( i ), f );
        }
    }
}

std::unique_ptr<Message> NewMessage( Descriptor const& descriptor ) {
    Message const* prototype = MessageFactory::generated_factory()->GetPrototype( &descriptor );
    return std::unique_ptr<Message>( prototype->New() );
}

TEST( SchemaRegistrationTest, EveryFileIsRegisteredExactlyAsDeclared ) {
    for ( auto const& schema : SCHEMA_FILES ) {
        SCOPED_TRACE( schema.name );
        FileDescriptor const* file = FindSchema( schema.name );
        ASSERT_NE( file, nullptr );
        EXPECT_EQ( file->package(), schema.package );
        EXPECT_EQ( file->syntax(), schema.syntax );
        std::vector<std::string> imports;
        for ( int i = 0; i < file->dependency_count(); ++i ) {
            imports.push_back( file->dependency( i )->name() );
        }
        EXPECT_EQ( imports, schema.imports );
        std::vector<std::string> messages;
        for ( int i = 0; i < file->message_type_count(); ++i ) {
            messages.push_back( file->message_type( i )->name() );
        }
        EXPECT_EQ( messages, schema.messages );
        std::vector<std::string> enums;
        for ( int i = 0; i < file->enum_type_count(); ++i ) {
            enums.push_back( file->enum_type( i )->name() );
        }
        EXPECT_EQ( enums, schema.enums );
        // Same names, numbers, labels, types, imports and options give the same size.
        EXPECT_EQ( EmbeddedDescriptorSize( *file ), schema.descriptorBytes );
    }
}

TEST( SchemaRegistrationTest, EveryMessageHasAGeneratedPrototype ) {
    ForEachMessage( []( Descriptor const& descriptor ) {
        SCOPED_TRACE( descriptor.full_name() );
        Message const* prototype = MessageFactory::generated_factory()->GetPrototype( &descriptor );
        ASSERT_NE( prototype, nullptr );
        // A generated class, not a dynamic stand-in.
        EXPECT_EQ( prototype->GetDescriptor(), &descriptor );
        EXPECT_EQ( prototype->GetReflection()->GetMessageFactory(),
                   MessageFactory::generated_factory() );
    } );
}

struct EncodedList {
    std::string unpacked;
    std::string packed;
};

// Two elements of a repeated scalar field in both encodings; the second element needs more than
// one varint byte, so a packed length of 1 per element cannot pass by accident.
EncodedList EncodeTwoElements( FieldDescriptor const& field ) {
    std::string unpacked;
    std::string payload;
    {
        google::protobuf::io::StringOutputStream unpackedStream( &unpacked );
        google::protobuf::io::CodedOutputStream unpackedOut( &unpackedStream );
        google::protobuf::io::StringOutputStream payloadStream( &payload );
        google::protobuf::io::CodedOutputStream payloadOut( &payloadStream );
        int const number = field.number();
        switch ( field.type() ) {
        case FieldDescriptor::TYPE_UINT32:
            for ( std::uint32_t value : { 1u, 300u } ) {
                WireFormatLite::WriteUInt32( number, value, &unpackedOut );
                WireFormatLite::WriteUInt32NoTag( value, &payloadOut );
            }
            break;
        case FieldDescriptor::TYPE_DOUBLE:
            for ( double value : { 1.5, -2.25 } ) {
                WireFormatLite::WriteDouble( number, value, &unpackedOut );
                WireFormatLite::WriteDoubleNoTag( value, &payloadOut );
            }
            break;
        default:
            ADD_FAILURE() << "no test encoding for the type of " << field.full_name();
        }
    }
    std::string packed;
    {
        google::protobuf::io::StringOutputStream packedStream( &packed );
        google::protobuf::io::CodedOutputStream packedOut( &packedStream );
        WireFormatLite::WriteTag( field.number(), WireFormatLite::WIRETYPE_LENGTH_DELIMITED,
                                  &packedOut );
        packedOut.WriteVarint32( static_cast<std::uint32_t>( payload.size() ) );
        packedOut.WriteString( payload );
    }
    return { unpacked, packed };
}

TEST( SchemaRegistrationTest, RepeatedScalarFieldsReadEitherEncodingAndWriteTheirOwn ) {
    int checked = 0;
    ForEachMessage( [&]( Descriptor const& descriptor ) {
        for ( int i = 0; i < descriptor.field_count(); ++i ) {
            FieldDescriptor const& field = *descriptor.field( i );
            if ( !field.is_repeated() || field.cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE ||
                 field.cpp_type() == FieldDescriptor::CPPTYPE_STRING ) {
                continue;
            }
            SCOPED_TRACE( field.full_name() );
            ++checked;
            EncodedList const encoded = EncodeTwoElements( field );
            std::string const& written = field.is_packed() ? encoded.packed : encoded.unpacked;
            for ( std::string const& input : { encoded.unpacked, encoded.packed } ) {
                auto message = NewMessage( descriptor );
                ASSERT_TRUE( message->ParseFromString( input ) );
                EXPECT_EQ( message->GetReflection()->FieldSize( *message, &field ), 2 );
                EXPECT_TRUE( message->GetReflection()->GetUnknownFields( *message ).empty() );
                EXPECT_EQ( Hex( message->SerializeAsString() ), Hex( written ) );
            }
        }
    } );
    // ipv6, what_hashes and the six lists of the result-cache records.
    EXPECT_EQ( checked, 8 );
}

TEST( SchemaRegistrationTest, Proto2KeepsUnknownFieldsAndProto3DropsThem ) {
    ForEachMessage( []( Descriptor const& descriptor ) {
        SCOPED_TRACE( descriptor.full_name() );
        ASSERT_EQ( descriptor.FindFieldByNumber( 1000 ), nullptr );
        std::string const unknown = Bytes( "c0 3e 05" );  // field 1000, varint 5
        auto message = NewMessage( descriptor );
        if ( descriptor.file()->syntax() == FileDescriptor::SYNTAX_PROTO2 ) {
            ASSERT_TRUE( message->ParseFromString( unknown ) );
            EXPECT_EQ( Hex( message->SerializeAsString() ), Hex( unknown ) );
        } else {
            ASSERT_TRUE( ParseDiscardingUnknownFields( *message, unknown ) );
            EXPECT_EQ( message->SerializeAsString(), "" );
        }
    } );
}

}  // namespace
