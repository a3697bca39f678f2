// RingMessagesTest.cpp - activity counters and the ring maintenance messages as exact bytes.

#include "Messages/RingMessages.h"

#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CodecTestSupport.h"
#include "Messages/PortableTypeNames.h"
#include "Messages/ReflectionFlag.h"
#include "TestSupport/AssertionMatchers.h"
#include "XML/JSONWriter.h"
#include "XML/XMLWriter.h"

namespace {

ClientAddress const kAgent( Posix::MakeIP4SocketAddress( 10, 0, 0, 5, 17472 ),
                            Posix::MakeIP4SocketAddress( 192, 0, 2, 7, 0 ) );
Bytes const kAgentBytes = { 0, 2, 0, 2, 0x40, 0x44, 5, 0, 0, 10, 0, 2, 0, 2, 0, 0, 7, 2, 0, 192 };

}  // namespace

TEST( ActivityCountersWireTest, IdentityBlockComesFirst ) {
    ActivityCounters counters;
    Bytes zero( 164 );
    SplitRange<std::uint8_t*> out = SplitRange<std::uint8_t*>( AllAsArray( zero ) ) << counters;
    EXPECT_EQ( out.Fore().size(), 164u );
    EXPECT_EQ( zero, Bytes( 164, 0 ) );

    counters.Set( ActivityCounters::HypothesesReceived, 1 );
    counters.Set( 31, 2 );
    counters.Set( ActivityCounters::computerID, 0x01020304 );
    Bytes bytes( 164 );
    SplitRange<std::uint8_t*>( AllAsArray( bytes ) ) << counters;
    EXPECT_EQ( Bytes( bytes.begin(), bytes.begin() + 4 ), ( Bytes{ 0, 0, 0, 2 } ) );
    EXPECT_EQ( Bytes( bytes.begin() + 20, bytes.begin() + 24 ), ( Bytes{ 1, 2, 3, 4 } ) );
    EXPECT_EQ( Bytes( bytes.begin() + 40, bytes.begin() + 44 ), ( Bytes{ 0, 0, 0, 1 } ) );

    ActivityCounters read;
    SplitRange<std::uint8_t const*>( AllAsArray( std::as_const( bytes ) ) ) >> read;
    for ( unsigned word = 0; word < ActivityCounters::kWordCount; ++word ) {
        EXPECT_EQ( read.Get( word ), counters.Get( word ) ) << word;
    }
    // 163 octets are not enough, and the target stays as it was.
    Bytes const cut( bytes.begin(), bytes.end() - 1 );
    EXPECT_ASSERTION_FAILURE( SplitRange<std::uint8_t const*>( AllAsArray( cut ) ) >> read,
                              "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    EXPECT_EQ( read.Get( 31 ), 2u );
}

TEST( RingMessagesTest, ExactBytesOfEachMessage ) {
    EXPECT_EQ( Write( AddNetConfigMessage( 1, ClientAddress(), 7, 2 ) ),
               ( Bytes{ 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 2, 0, 0, 0, 0 } ) );
    EXPECT_EQ( Write( AddNetConfigMessage( 1, kAgent, 0, 0 ) ),
               Concat( { { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0 }, kAgentBytes } ) );

    EndNetConfigMessage const end( 3, SocketAddress(), StartOfGregorianYear( 1970 ) );
    EXPECT_EQ( Write( end ), ( Bytes{ 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } ) );

    KeepAliveMessage alive;
    alive.ttl = 1;
    alive.initialTTL = 2;
    alive.hopsPerReport = 3;
    alive.hopsFromLeader = 4;
    alive.reverseFlag = true;
    alive.address = kAgent;
    Bytes const aliveBytes =
        Concat( { { 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 1 }, kAgentBytes } );
    EXPECT_EQ( Write( alive ), aliveBytes );

    // Every message reads back equal.
    EXPECT_EQ( Read<AddNetConfigMessage>( Write( AddNetConfigMessage( 9, kAgent, 8, 7 ) ) ),
               AddNetConfigMessage( 9, kAgent, 8, 7 ) );
    EXPECT_EQ( Read<EndNetConfigMessage>( Write( end ) ), end );
    EXPECT_EQ( Read<KeepAliveMessage>( aliveBytes ), alive );
    // A flag word of 2 reads as true.
    Bytes two = aliveBytes;
    two[19] = 2;
    EXPECT_TRUE( Read<KeepAliveMessage>( two ).reverseFlag );
}

TEST( RingMessagesTest, LastReportWithAndWithoutTheTLSFlag ) {
    ActivityCounters counters;
    counters.Set( ActivityCounters::computerID, 77 );
    LastReportMessage const report( StartOfGregorianYear( 1970 ), kAgent, counters,
                                    Text<UTF8>( "h" ), 5, 0x01000314, true );
    Bytes const bytes = Write( report );
    Bytes const expectedHead = Concat( { kAgentBytes, Bytes( 8, 0 ) } );
    ASSERT_EQ( bytes.size(), 20u + 8 + 164 + 4 + 4 + 4 + 1 + 4 );
    EXPECT_EQ( Bytes( bytes.begin(), bytes.begin() + 28 ), expectedHead );
    EXPECT_EQ( Bytes( bytes.end() - 13, bytes.end() ),
               ( Bytes{ 1, 0, 3, 0x14, 0, 0, 0, 1, 'h', 0, 0, 0, 1 } ) );

    LastReportMessage read = Read<LastReportMessage>( bytes );
    EXPECT_EQ( read.hostName, "h" );
    EXPECT_EQ( read.counters.Get( ActivityCounters::computerID ), 77u );
    EXPECT_EQ( read.clientVersion, 0x01000314u );
    EXPECT_TRUE( read.registeredWithTLS );

    Bytes const older( bytes.begin(), bytes.end() - 4 );
    EXPECT_FALSE( Read<LastReportMessage>( older ).registeredWithTLS );
    Bytes const partial( bytes.begin(), bytes.end() - 2 );
    EXPECT_ASSERTION_FAILURE( Read<LastReportMessage>( partial ),
                              "Narrow<unsigned>( buffer.Aft().size() ) >= octetsLeft" );
    Bytes longName = older;
    longName[longName.size() - 2] = 9;  // count 9, one name octet
    EXPECT_THROW( Read<LastReportMessage>( longName ), InputRangeTooSmall );
}

TEST( RingMessagesTest, TypeNumbers ) {
    EXPECT_EQ( NameOf<AddNetConfigMessage>().Number(), 0x90000u );
    EXPECT_EQ( NameOf<EndNetConfigMessage>().Number(), 0xA0000u );
    EXPECT_EQ( NameOf<KeepAliveMessage>().Number(), 0x160000u );
    EXPECT_EQ( NameOf<LastReportMessage>().Number(), HashOfRegisteredName( "LastReportMessage" ) );
}

TEST( ReflectionFlagTest, AccessorsAndTexts ) {
    struct Case {
        std::uint32_t value;
        char const* send;
        char const* receive;
        char const* status;
    };

    Case const cases[] = {
        { 0x00, "", "", "" },
        { 0x3F, "None", "", "Leader, Blocked, Slow Link Ahead, Slow Link Behind" },
        { 0x81, "Backward Only", "Previous Only", "" },
        { 0x28, "", "", "Blocked, Slow Link Ahead" },
        { 0x42, "Forward Only", "Next Only", "" },
        { 0x100, "", "", "" },  // bits above 7 carry nothing
    };
    for ( Case const& c : cases ) {
        SCOPED_TRACE( c.value );
        ReflectionFlag const flag( c.value );
        EXPECT_EQ( flag.SendState(), c.send );
        EXPECT_EQ( flag.ReceiveState(), c.receive );
        EXPECT_EQ( flag.Status(), c.status );
    }
    EXPECT_TRUE( ReflectionFlag( 0 ).SendBoth() );
    EXPECT_TRUE( ReflectionFlag( 0 ).RecvBoth() );
    EXPECT_TRUE( ReflectionFlag( 0xC3 ).RecvNone() );
}

TEST( ReflectionFlagTest, SerialisesItsTextsAsJSONAndXML ) {
    JSONWriter json;
    SeralizeReflectionFlag( json, ReflectionFlag( 0x42 ) );
    EXPECT_EQ(
        json.GetString( false ),
        "{\"receive_state\":\"Next Only\",\"send_state\":\"Forward Only\",\"status\":\"\"}\n" );

    std::string xml;
    {
        XMLWriter writer( xml, XMLWriter::NO_SIZE_LIMIT );
        SeralizeReflectionFlag( writer, ReflectionFlag( 0x3D ) );
    }
    EXPECT_EQ( xml,
               "<send_state>Backward Only</send_state>\n<receive_state></receive_state>\n"
               "<status>Leader, Blocked, Slow Link Ahead, Slow Link Behind</status>\n" );
}
