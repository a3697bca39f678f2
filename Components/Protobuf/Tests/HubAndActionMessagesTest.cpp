// HubAndActionMessagesTest.cpp - wire forms of the hub's report and of action extensions.

#include <google/protobuf/io/coded_stream.h>

#include <string>

#include <gtest/gtest.h>

#include "Protobuf/ActionMessage314.pb.h"
#include "Protobuf/Hub.pb.h"
#include "Protobuf/Proto3Parse.h"
#include "Protobuf/Tests/WireBytes.h"

namespace {

TEST( HubMessagesTest, ReportOfOneZoneServer ) {
    Hub::SendZoneServerData report;
    Hub::SendZoneServerData_Data& server = *report.add_servers();
    server.mutable_address()->set_ipv4( 0xC000020A );
    server.mutable_address()->set_port( 443 );
    server.set_using_tls( true );
    server.mutable_timestamp()->set_epoch_millis( 1500 );
    EXPECT_EQ( Hex( report.SerializeAsString() ),
               "0a 17 0a 08 0d 0a 02 00 c0 18 bb 03 10 01 1a 09 09 00 00 00 00 00 70 97 40" );
}

TEST( HubMessagesTest, EntriesKeepTheirPresence ) {
    // Second entry has no using_tls, third no timestamp.
    Hub::SendZoneServerData report;
    ASSERT_TRUE(
        report.ParseFromString( Bytes( "0a 04 0a 00 1a 00"
                                       "0a 04 0a 00 1a 00"
                                       "0a 04 0a 00 10 00" ) ) );
    ASSERT_EQ( report.servers_size(), 3 );
    EXPECT_FALSE( report.servers( 1 ).has_using_tls() );
    EXPECT_FALSE( report.servers( 2 ).has_timestamp() );
    EXPECT_TRUE( report.servers( 2 ).has_using_tls() );
    EXPECT_FALSE( report.servers( 2 ).using_tls() );

    Hub::SendZoneServerData empty;
    ASSERT_TRUE( empty.ParseFromString( "" ) );
    EXPECT_EQ( empty.servers_size(), 0 );
}

TEST( ActionExtensionsTest, OnlyFieldsOffTheirDefaultsAreWritten ) {
    ActionMessage314::Extensions extensions;
    EXPECT_EQ( extensions.SerializeAsString(), "" );
    extensions.set_package_name( "" );
    extensions.set_process_group_flag( false );
    EXPECT_EQ( extensions.SerializeAsString(), "" );
    extensions.set_process_group_flag( true );
    extensions.set_package_name( "Deploy" );
    EXPECT_EQ( Hex( extensions.SerializeAsString() ), "08 01 12 06 44 65 70 6c 6f 79" );
}

TEST( ActionExtensionsTest, ParseDropsUnknownFieldsAndRefusesDamage ) {
    ActionMessage314::Extensions extensions;
    ASSERT_TRUE( ParseDiscardingUnknownFields( extensions, Bytes( "08 01 18 05 22 01 78" ) ) );
    EXPECT_TRUE( extensions.process_group_flag() );
    EXPECT_EQ( Hex( extensions.SerializeAsString() ), "08 01" );

    // A length running past the end.
    EXPECT_FALSE( ParseDiscardingUnknownFields( extensions, Bytes( "12 06 44" ) ) );
}

}  // namespace
