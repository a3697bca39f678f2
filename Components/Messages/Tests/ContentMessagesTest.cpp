// ContentMessagesTest.cpp - sensor, setting, auto-update and computer-group messages as exact
// bytes, their reading rules and the update hash.

#include "Messages/ContentMessages.h"

#include <limits>
#include <memory>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "Foundation/NumericConversion.h"
#include "MessageTestSupport.h"
#include "Messages/Evidence.h"
#include "Messages/MessageIntents.h"
#include "Messages/PortableTypeNames.h"
#include "SigningKey.h"
#include "TestSupport/AssertionMatchers.h"

namespace {

using LostNaN = ConversionLostNaN<std::uint32_t, double>;

template <typename T>
Bytes Write( T const& value ) {
    Bytes buffer( 200000 );
    SplitRange<std::uint8_t*> out = FieldOperator<HypothesisProtocol_1, T>::Write(
        AllAsArray( buffer ), HypothesisProtocol_1(), value );
    buffer.resize( out.Fore().size() );
    return buffer;
}

template <typename T>
void ReadInto( Bytes const& bytes, T& value ) {
    SplitRange<std::uint8_t const*> in = FieldOperator<HypothesisProtocol_1, T>::Read(
        AllAsArray( bytes ), HypothesisProtocol_1(), value );
    EXPECT_EQ( in.Aft().size(), 0u );
}

template <typename T>
T Read( Bytes const& bytes ) {
    T value;
    ReadInto( bytes, value );
    return value;
}

Bytes Text( std::string const& text ) {
    return Bytes( text.begin(), text.end() );
}

TEST( ContentMessagesTest, SensorTravelsAsWeightNumbersFlagsAndTexts ) {
    AddSensorMessageSigned const sensor( "OS", "q", 60, 2, 3, true, false, true, 1.0, 0x11, 0x22,
                                         0x21, 0x23 );
    Bytes const expected = Concat( { { 0x3F, 0xF0, 0, 0, 0, 0, 0, 0 },
                                     { 0, 0, 0, 60, 0, 0, 0, 2, 0, 0, 0, 3 },
                                     { 0, 0, 0, 0x11, 0, 0, 0, 0x22, 0, 0, 0, 0x21, 0, 0, 0, 0x23 },
                                     { 0, 0, 0, 9 },
                                     { 0, 0, 0, 2, 'O', 'S' },
                                     { 0, 0, 0, 1, 'q' } } );
    EXPECT_EQ( Write( sensor ), expected );
    EXPECT_EQ( Read<AddSensorMessageSigned>( expected ), sensor );

    // Only the lowest byte of the flags word counts.
    Bytes odd = expected;
    odd[36] = 0;
    odd[37] = 0;
    odd[38] = 1;
    odd[39] = 2;
    AddSensorMessageSigned const flags = Read<AddSensorMessageSigned>( odd );
    EXPECT_FALSE( flags.eventFlag );
    EXPECT_TRUE( flags.ignoreCaseFlag );
    EXPECT_FALSE( flags.keepDuplicatesFlag );

    AddSensorMessageSigned const deletion( "", "", 0, 0, 0, false, false, false, 0, 0, 0, 0,
                                           0xFFFFFFFF );
    EXPECT_EQ( Read<AddSensorMessageSigned>( Write( deletion ) ), deletion );

    std::pair<AddSensorMessageClear, AddSensorMessageSigned> const pair( AddSensorMessageClear( 5 ),
                                                                         sensor );
    EXPECT_EQ( Write( pair ), Concat( { { 0, 0, 0, 5 }, expected } ) );
    EXPECT_EQ( Read<std::remove_cvref_t<decltype( pair )>>( Write( pair ) ), pair );
}

TEST( ContentMessagesTest, SettingsCarryTheirNumberOrTheirText ) {
    ClientSetting numeric;
    numeric.numericValue = 600;
    numeric.isOverride = true;
    ClientSettingMessageSigned const number( "Period", numeric );
    Bytes const numberBytes = Concat(
        { { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 2, 0x58, 0, 0, 0, 6, 0, 0, 0, 0 }, Text( "Period" ) } );
    EXPECT_EQ( Write( number ), numberBytes );
    EXPECT_EQ( Read<ClientSettingMessageSigned>( numberBytes ), number );

    ClientSetting text;
    text.textValue = "abc";
    text.numericValue = 7;
    text.isText = true;
    ClientSettingMessageSigned const words( "N", text );
    Bytes const textBytes = Concat(
        { { 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 3 }, Text( "Nabc" ) } );
    EXPECT_EQ( Write( words ), textBytes );
    ClientSettingMessageSigned const back = Read<ClientSettingMessageSigned>( textBytes );
    EXPECT_EQ( back.textValue, "abc" );
    EXPECT_EQ( back.numericValue, 0u );
    EXPECT_TRUE( back.isText );
    EXPECT_FALSE( back.override );

    // A numeric setting that also holds a text announces no text bytes, so a reader ends
    // exactly where the writer did.
    ClientSettingMessageSigned mixed = number;
    mixed.textValue = "stray";
    EXPECT_EQ( Write( mixed ), numberBytes );
    std::pair<ClientSettingMessageClear, ClientSettingMessageSigned> pair;
    pair.first.ttl = 1;
    pair.second = mixed;
    auto const pairBack = Read<std::remove_cvref_t<decltype( pair )>>( Write( pair ) );
    EXPECT_EQ( pairBack.second, number );

    // Flags read as true only when exactly 1.
    Bytes two = numberBytes;
    two[3] = 2;
    EXPECT_FALSE( Read<ClientSettingMessageSigned>( two ).override );
    Bytes textTwo = textBytes;
    textTwo[7] = 2;
    textTwo.resize( textTwo.size() - 3 );
    ClientSettingMessageSigned const notText = Read<ClientSettingMessageSigned>( textTwo );
    EXPECT_FALSE( notText.isText );
    EXPECT_EQ( notText.numericValue, 7u );

    EXPECT_EQ( DescribeReceivedSetting( pair.first, number ),
               "Recv ClientSetting  ttl=1 Name=Period NumericValue=600 Override=true" );
    EXPECT_EQ( DescribeReceivedSetting( pair.first, words ),
               "Recv ClientSetting  ttl=1 Name=N TextValue=abc Override=false" );
}

TEST( ContentMessagesTest, ShortSettingsThrowAndLeaveTheTarget ) {
    ClientSetting text;
    text.textValue = "abc";
    text.isText = true;
    Bytes const bytes = Write( ClientSettingMessageSigned( "N", text ) );
    for ( std::size_t cut : { 1u, 3u } ) {
        Bytes const shortBytes( bytes.begin(), bytes.end() - cut );
        ClientSettingMessageSigned target( "kept", ClientSetting{ "", 9, true, false } );
        ClientSettingMessageSigned const before = target;
        EXPECT_THROW( ReadInto( shortBytes, target ), InputRangeTooSmall );
        EXPECT_EQ( target, before );
    }
    Bytes const noName( bytes.begin(), bytes.begin() + 20 );
    ClientSettingMessageSigned target;
    EXPECT_THROW( ReadInto( noName, target ), InputRangeTooSmall );
}

TEST( ContentMessagesTest, AutoUpdateListsItsFilesAfterTheScript ) {
    AutoUpdateMessageSigned const none( {}, "run" );
    EXPECT_EQ( Write( none ), ( Bytes{ 0, 0, 0, 3, 'r', 'u', 'n', 0, 0, 0, 0 } ) );

    AutoUpdateMessageSigned const update( { { "a", 5, "AB" }, { "bc", 0x01020304, "" } }, "" );
    Bytes const expected = Concat( { { 0, 0, 0, 0, 0, 0, 0, 2 },
                                     { 0, 0, 0, 5, 0, 0, 0, 2, 'A', 'B', 0, 0, 0, 1, 'a' },
                                     { 1, 2, 3, 4, 0, 0, 0, 0, 0, 0, 0, 2, 'b', 'c' } } );
    EXPECT_EQ( Write( update ), expected );
    EXPECT_EQ( Read<AutoUpdateMessageSigned>( expected ), update );

    // A file count the input cannot hold fails before anything is set aside for it.
    Bytes huge = { 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF };
    huge.resize( 8 + 12 * 4, 0 );
    AutoUpdateMessageSigned target = update;
    EXPECT_THROW( ReadInto( huge, target ), InputRangeTooSmall );
    EXPECT_EQ( target, update );
}

TEST( ContentMessagesTest, UpdateHashIsUpperCaseSHA512 ) {
    static bool const started = InitializeCryptosystemNoFIPS();
    (void)started;
    std::istringstream empty( "" );
    EXPECT_EQ( AutoUpdateMessageSigned::HashFileContent( empty, 0, 0 ),
               "CF83E1357EEFB8BDF1542850D66D8007D620E4050B5715DC83F4A921D36CE9CE"
               "47D0D13C5D85F2B0FF8318D2877EEC2F63B931BD47417A81A538327AF927DA3E" );
    // "abc" found after a prefix, through more than one buffer's worth of input.
    std::string content( 2 * 63530 + 7, 'x' );
    std::istringstream prefixed( "--abc" );
    EXPECT_EQ( AutoUpdateMessageSigned::HashFileContent( prefixed, 2, 3 ),
               "DDAF35A193617ABACC417349AE20413112E6FA4E89A97EA20A9EEEE64B55D39A"
               "2192992A274FC1A836BA3C23A3FEEBBD454D4423643CE80E2A9AC94FA54CA49F" );
    std::istringstream large( content );
    std::istringstream largeAgain( "yy" + content );
    EXPECT_EQ(
        AutoUpdateMessageSigned::HashFileContent( large, 0, std::uint32_t( content.size() ) ),
        AutoUpdateMessageSigned::HashFileContent( largeAgain, 2,
                                                  std::uint32_t( content.size() ) ) );
    unsigned char const bytes[] = { 0, 171, 255 };
    EXPECT_EQ( AutoUpdateMessageSigned::MakeHexString( bytes, 3 ), "00ABFF" );
}

TEST( ContentMessagesTest, GroupTimesAreWholeSecondsSince2001 ) {
    EXPECT_EQ( GroupTimeCount( AbsoluteTime( 10.9 ) ), 10u );
    EXPECT_EQ( GroupTimeCount( AbsoluteTime( -5 ) ), 0u );
    EXPECT_EQ( GroupTimeCount( AbsoluteTime( 5e9 ) ), 0xFFFFFFFFu );
    EXPECT_EQ( GroupTimeCount( AbsoluteTime( std::numeric_limits<double>::infinity() ) ),
               0xFFFFFFFFu );
    EXPECT_THROW( GroupTimeCount( AbsoluteTime( std::numeric_limits<double>::quiet_NaN() ) ),
                  LostNaN );
    EXPECT_EQ( GroupTimeFromCount( 10 ), AbsoluteTime( 10 ) );
}

TEST( ContentMessagesTest, GroupEntriesCarryALowerCaseNameOrAnAddress ) {
    ComputerGroupMessageEntrySigned const named( 4, 1, "Host-A.Example", AbsoluteTime( 10.5 ) );
    EXPECT_EQ( named.name, "host-a.example" );
    Bytes const namedBytes = Concat(
        { { 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 0, 0, 0, 10, 0, 0, 0, 14 }, Text( "host-a.example" ) } );
    EXPECT_EQ( Write( named ), namedBytes );

    SocketAddress const address = Posix::MakeIP4SocketAddress( 10, 1, 2, 3, 0 );
    ComputerGroupMessageEntrySigned const addressed( 4, 2, address, AbsoluteTime( 10 ) );
    ComputerGroupMessageEntrySigned const back =
        Read<ComputerGroupMessageEntrySigned>( Write( addressed ) );
    EXPECT_TRUE( back.address == address );
    EXPECT_EQ( back.name, "" );
    EXPECT_EQ( back.index, 2u );

    // A name and an address on the wire: the name wins, lowered, and the address is dropped.
    ComputerGroupMessageEntrySigned both = addressed;
    both.name = "MiXed";
    ComputerGroupMessageEntrySigned const nameOnly =
        Read<ComputerGroupMessageEntrySigned>( Write( both ) );
    EXPECT_EQ( nameOnly.name, "mixed" );
    EXPECT_TRUE( nameOnly.address == SocketAddress() );
    EXPECT_EQ( nameOnly.timestamp, AbsoluteTime( 10 ) );

    Bytes const cut( namedBytes.begin(), namedBytes.end() - 1 );
    ComputerGroupMessageEntrySigned target;
    EXPECT_THROW( ReadInto( cut, target ), InputRangeTooSmall );
}

TEST( ContentMessagesTest, GroupsCarryTheirBlocksUnchanged ) {
    SigningKey key;
    EventValueMessageSigned value;
    value.event = { 1, 2 };
    value.value = 3;
    auto const eventBlock = std::make_unique<AuthenticatedBlock>(
        key.Signer(), HypothesisProtocol_1(), IntendedForClientControl(), value );
    value.value = 4;
    auto const thresholdBlock = std::make_unique<AuthenticatedBlock>(
        key.Signer(), HypothesisProtocol_1(), IntendedForClientControl(), value );
    auto const group = std::make_unique<ComputerGroupMessageSigned>(
        7, 3, *eventBlock, AbsoluteTime( 100 ), AbsoluteTime( 200.5 ), *thresholdBlock );
    Bytes const bytes = Write( *group );
    EXPECT_EQ( Bytes( bytes.begin(), bytes.begin() + 16 ),
               ( Bytes{ 0, 0, 0, 7, 0, 0, 0, 3, 0, 0, 0, 100, 0, 0, 0, 200 } ) );
    auto const back = std::make_unique<ComputerGroupMessageSigned>();
    ReadInto( bytes, *back );
    EXPECT_EQ( back->groupId, 7u );
    EXPECT_EQ( back->entryCount, 3u );
    EXPECT_EQ( back->expiration, AbsoluteTime( 200 ) );
    Range<std::uint8_t const*> const data = back->eventValueBlock.Block().Data();
    Range<std::uint8_t const*> const original = eventBlock->Block().Data();
    EXPECT_EQ( Bytes( data.begin(), data.end() ), Bytes( original.begin(), original.end() ) );
    EXPECT_EQ( Bytes( back->eventValueBlock.Token().begin(), back->eventValueBlock.Token().end() ),
               Bytes( eventBlock->Token().begin(), eventBlock->Token().end() ) );
    EXPECT_EQ( back->thresholdBlock.Block().Data().size(), thresholdBlock->Block().Data().size() );

    auto nan = std::make_unique<ComputerGroupMessageSigned>( *group );
    nan->timestamp = AbsoluteTime( std::numeric_limits<double>::quiet_NaN() );
    EXPECT_THROW( Write( *nan ), LostNaN );
}

}  // namespace
