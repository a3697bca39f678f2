// CommonMessagesTest.cpp - wire forms of times, socket addresses and delimited-stream headers.

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/delimited_message_util.h>

#include <string>

#include <gtest/gtest.h>

#include "Protobuf/AbsoluteTime.pb.h"
#include "Protobuf/Address.pb.h"
#include "Protobuf/DelimitedProtobufHeader.pb.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

TEST( AbsoluteTimeProtoTest, WritesNineBytesOfLittleEndianDouble ) {
    struct {
        double epochMillis;
        char const* bytes;
    } const cases[] = {
        { 1500, "09 00 00 00 00 00 70 97 40" },
        // 0.7 s after the epoch divided by 0.001, as the time conversion writes it.
        { 0.7 / 0.001, "09 ff ff ff ff ff df 85 40" },
        // Before the epoch.
        { -1500, "09 00 00 00 00 00 70 97 c0" },
        // Set to 0 still writes the field.
        { 0, "09 00 00 00 00 00 00 00 00" },
    };

    for ( auto const& c : cases ) {
        SCOPED_TRACE( c.bytes );
        AbsoluteTimeProto time;
        time.set_epoch_millis( c.epochMillis );
        EXPECT_EQ( Hex( time.SerializeAsString() ), c.bytes );
        AbsoluteTimeProto parsed;
        ASSERT_TRUE( parsed.ParseFromString( Bytes( c.bytes ) ) );
        EXPECT_TRUE( parsed.has_epoch_millis() );
        EXPECT_EQ( parsed.epoch_millis(), c.epochMillis );
    }
    EXPECT_EQ( 0.7 / 0.001, 699.9999999999999 );
}

TEST( AbsoluteTimeProtoTest, EmptyMessageHasNoTimeAndReadsZero ) {
    AbsoluteTimeProto time;
    ASSERT_TRUE( time.ParseFromString( "" ) );
    EXPECT_FALSE( time.has_epoch_millis() );
    EXPECT_EQ( time.epoch_millis(), 0 );
    EXPECT_EQ( time.SerializeAsString(), "" );
}

TEST( SocketAddressProtoTest, ExamplesOfBothFamilies ) {
    SocketAddressProto v4;
    v4.set_ipv4( 0xC000020A );  // 192.0.2.10
    v4.set_port( 443 );
    EXPECT_EQ( Hex( v4.SerializeAsString() ), "0d 0a 02 00 c0 18 bb 03" );

    SocketAddressProto v6;  // 2001:db8::1, last group first
    for ( unsigned group : { 0x1u, 0u, 0u, 0u, 0u, 0u, 0xdb8u, 0x2001u } ) {
        v6.add_ipv6( group );
    }
    v6.set_port( 443 );
    EXPECT_EQ( Hex( v6.SerializeAsString() ), "12 0a 01 00 00 00 00 00 b8 1b 81 40 18 bb 03" );

    SocketAddressProto parsed;
    ASSERT_TRUE( parsed.ParseFromString( Bytes( "0d 0a 02 00 c0 18 bb 03" ) ) );
    EXPECT_EQ( parsed.ipv4(), 0xC000020Au );
    EXPECT_EQ( parsed.port(), 443u );
    EXPECT_EQ( parsed.ipv6_size(), 0 );
}

TEST( SocketAddressProtoTest, Ipv6ReadsTheSameUnpacked ) {
    SocketAddressProto packed;
    ASSERT_TRUE(
        packed.ParseFromString( Bytes( "12 0a 01 00 00 00 00 00 b8 1b 81 40 18 bb 03" ) ) );
    SocketAddressProto unpacked;
    ASSERT_TRUE( unpacked.ParseFromString(
        Bytes( "10 01 10 00 10 00 10 00 10 00 10 00 10 b8 1b 10 81 40 18 bb 03" ) ) );
    EXPECT_EQ( unpacked.SerializeAsString(), packed.SerializeAsString() );
    ASSERT_EQ( unpacked.ipv6_size(), 8 );
    EXPECT_EQ( unpacked.ipv6( 7 ), 0x2001u );
}

TEST( SocketAddressProtoTest, ReadsWhatTheConversionMustRefuse ) {
    // Out-of-range values and both families parse; refusing them is the conversion's job.
    SocketAddressProto address;
    ASSERT_TRUE( address.ParseFromString( Bytes( "0d 0a 02 00 c0 10 01 18 80 80 04" ) ) );
    EXPECT_TRUE( address.has_ipv4() );
    EXPECT_EQ( address.ipv6_size(), 1 );
    EXPECT_EQ( address.port(), 65536u );

    SocketAddressProto noPort;
    ASSERT_TRUE( noPort.ParseFromString( Bytes( "0d 0a 02 00 c0" ) ) );
    EXPECT_FALSE( noPort.has_port() );

    SocketAddressProto empty;
    EXPECT_EQ( empty.SerializeAsString(), "" );
}

TEST( SocketAddressProtoTest, UnknownFieldIsWrittenBackAfterTheKnownOnes ) {
    SocketAddressProto address;
    ASSERT_TRUE( address.ParseFromString( Bytes( "48 07 18 bb 03" ) ) );  // field 9 first
    EXPECT_EQ( address.unknown_fields().field_count(), 1 );
    EXPECT_EQ( Hex( address.SerializeAsString() ), "18 bb 03 48 07" );
}

TEST( ClientAddressProtoTest, BothAddressesPresentEvenWhenEmpty ) {
    ClientAddressProto client;
    EXPECT_EQ( &client.address(), &SocketAddressProto::default_instance() );
    EXPECT_EQ( &client.nat_address(), &SocketAddressProto::default_instance() );
    client.mutable_address();
    client.mutable_nat_address()->set_port( 1 );
    EXPECT_EQ( Hex( client.SerializeAsString() ), "0a 00 12 02 18 01" );
}

TEST( DelimitedProtobufHeaderTest, StreamBeginsWithVersionOneRecord ) {
    DelimitedProtobufHeader header;
    header.set_version( 1 );
    std::string stream;
    {
        google::protobuf::io::StringOutputStream output( &stream );
        ASSERT_TRUE(
            google::protobuf::util::SerializeDelimitedToZeroCopyStream( header, &output ) );
    }
    EXPECT_EQ( Hex( stream ), "02 08 01" );

    google::protobuf::io::ArrayInputStream input( stream.data(),
                                                  static_cast<int>( stream.size() ) );
    DelimitedProtobufHeader read;
    ASSERT_TRUE(
        google::protobuf::util::ParseDelimitedFromZeroCopyStream( &read, &input, nullptr ) );
    EXPECT_EQ( read.version(), 1u );
}

TEST( DelimitedProtobufHeaderTest, VersionZeroIsWrittenUnsetIsNot ) {
    DelimitedProtobufHeader header;
    EXPECT_EQ( header.SerializeAsString(), "" );
    header.set_version( 0 );
    EXPECT_EQ( Hex( header.SerializeAsString() ), "08 00" );
}

}  // namespace
